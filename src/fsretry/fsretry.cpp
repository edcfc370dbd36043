/*
 * Runs a file operation again for as long as its error counts as blocked, up to a fixed number of
 * attempts. ReadFile and Rename wrap their system calls in a closure for `Do` and hand it
 * `Blocked` as the test.
 */
#include "fsretry/fsretry.h"

#include <cerrno>
#include <cstdio>

#include "base/files.h"

namespace qov::fsretry {

using base::Error;

Error Do(const base::Context& ctx, const std::function<Error()>& op,
         const std::function<bool(const Error&)>& blocked) {
  for (int attempt = 1;; ++attempt) {
    Error err = op();
    if (!err) return {};
    // The last attempt returns without waiting, so ten attempts wait at most nine times, 180 ms in
    // all.
    if (!blocked(err) || attempt == kAttempts) return err;
    if (ctx.WaitFor(kWait)) return base::Join({err, ctx.Err()});
  }
}

base::Result<std::string> ReadFile(const base::Context& ctx, const std::string& path) {
  std::string content;
  Error err = Do(
      ctx,
      [&]() -> Error {
        auto r = base::ReadWholeFile(path);
        if (!r) return r.error();
        // Filled only by a successful attempt.
        content = std::move(*r);
        return {};
      },
      Blocked);
  if (err) return base::Fail(err);
  return content;
}

Error Rename(const base::Context& ctx, const std::string& from, const std::string& to) {
  return Do(
      ctx,
      [&]() -> Error {
        if (std::rename(from.c_str(), to.c_str()) == 0) return {};
        return base::Errorf("rename {} {}: {}", from, to, base::FromErrno(errno).Message());
      },
      Blocked);
}

bool Blocked(const Error&) { return false; }

}  // namespace qov::fsretry
