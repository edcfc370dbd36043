// Helpers shared by the unit tests (header only; production code does not include it).
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// The user and group a test drops to for what the owner of a file may do and others may
// not (nobody on Debian). CI runs as root, which passes every permission check itself.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// Hands `path` and everything below it to `uid`:`gid` (links themselves, not their
// targets). Only root may; for anyone else it is a no-op that reports success.
inline bool ChownTree(const std::string& path, uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return true;
  static thread_local uid_t to_uid;
  static thread_local gid_t to_gid;
  to_uid = uid;
  to_gid = gid;
  return nftw(
             path.c_str(),
             [](const char* p, const struct stat*, int, struct FTW*) {
               return ::lchown(p, to_uid, to_gid) == 0 ? 0 : 1;
             },
             16, FTW_PHYS) == 0;
}

// Runs `body` in a forked child that, when this process runs as root, first drops to
// kUnprivilegedUid and kUnprivilegedGid (without supplementary groups); otherwise it
// runs as the current user, who holds no privilege to drop. Returns what `body`
// returned ("" meaning it held), or how the child failed. The child leaves through
// _exit, so nothing of the parent's (destructors, atexit, gtest) runs twice. `body`
// runs on the child's only thread: give it objects built before the fork and keep it
// to the operation under test.
inline std::string RunUnprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGid) != 0 ||
                             ::setuid(kUnprivilegedUid) != 0))
      out = "cannot drop to the unprivileged user";
    else
      out = body();
    size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child ended abnormally: status " + std::to_string(status) +
           (out.empty() ? "" : ", after: " + out);
  return out;
}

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
