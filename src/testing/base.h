// Helpers shared by the unit tests (header only; production code does not include it).
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/files.h"
#include "base/wait.h"

namespace qov::base::testing {

// The threads this process has now.
inline int ProcessThreads() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/qov-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) {
          return ::remove(p) == 0 ? 0 : 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// How many entries `dir` holds ("." and ".." aside); -1 when it cannot be read.
inline int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    n += name != "." && name != "..";
  }
  closedir(d);
  return n;
}

// The two ways a context ends, for tables of waits that must end with it.
struct EndedContextCase {
  const char* name;
  bool deadline;  // ended by a deadline rather than a cancel
  const Error& want;
};
inline std::array<EndedContextCase, 2> EndedContextCases() {
  return {EndedContextCase{"cancel", false, kErrCanceled},
          EndedContextCase{"deadline", true, kErrDeadlineExceeded}};
}

// Holds every caller of Arrive until `parties` have arrived, or until the context given
// to Arrive ends. It shows that calls overlap: calls made one after another never all
// arrive, so give every caller the same deadline and the fault costs that one deadline.
class Rendezvous {
 public:
  explicit Rendezvous(size_t parties) : parties_(parties) {}
  // True when all parties arrived, false when `ctx` ended first.
  bool Arrive(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return WaitOrDone(ctx, lock, cv_, [&] { return arrived_ >= parties_; });
  }
  size_t Arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  const size_t parties_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t arrived_ = 0;  // guarded by mu_
};

#ifdef QOV_SOURCE_DIR
// The text of a file of the source tree (`path` relative to its root), or a marker text
// naming the file when it cannot be read, so that a comparison with it fails clearly.
inline std::string SourceText(std::string_view path) {
  const std::string full = std::string(QOV_SOURCE_DIR) + "/" + std::string(path);
  Result<std::string> text = ReadWholeFile(full);
  return text ? *text : "<cannot read " + full + ": " + text.error().Message() + ">";
}
#endif

}  // namespace qov::base::testing
