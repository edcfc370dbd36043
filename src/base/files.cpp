#include "base/files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <vector>

#include <fmt/format.h>

namespace qov::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdot_floor = 0;  // leading ".." of a relative path cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        dotdot_floor = parts.size();
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? "" : CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return Fail(Wrap(FromErrno(errno), "getwd"));
  return JoinPath({buf, path});
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, e);
  }
  return {};
}

// kErrNotRegularFile is the one RootedDir refuses with (rooted_dir.cpp).
const Error kErrFileTooLarge = Error::New("file too large");

namespace {

// What the file is instead, for the refusal's text.
std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown kind";
}

Error notRegular(const std::string& path, mode_t mode) {
  return Error::WithCause(
      fmt::format("open {}: {} ({})", path, kErrNotRegularFile.Message(), kindOf(mode)),
      kErrNotRegularFile);
}

std::string sizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::string& path, int extra_flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags));
  if (!fd) {
    int e = errno;
    struct stat st;
    // A socket cannot be opened at all; say what it is rather than "no such device".
    if (e == ENXIO && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return Fail(notRegular(path, st.st_mode));
    // O_NOFOLLOW met a symbolic link.
    if (e == ELOOP && (extra_flags & O_NOFOLLOW) && lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode))
      return Fail(notRegular(path, st.st_mode));
    return Fail(PathError("open", path, e));
  }
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(path, st.st_mode));
  int fl = fcntl(fd.Get(), F_GETFL);
  if (fl < 0 || fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return Fail(PathError("fcntl", path, errno));
  return fd;
}

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes, int extra_flags) {
  Result<UniqueFd> fd = OpenRegularFile(path, extra_flags);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file of exactly `max_bytes` from a longer one.
    size_t left = max_bytes - out.size();
    size_t want = left >= sizeof buf ? sizeof buf : left + 1;
    ssize_t n = read(fd->Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > max_bytes)
      return Fail(Error::WithCause(
          fmt::format("read {}: larger than {}", path, sizeText(max_bytes)), kErrFileTooLarge));
    out.append(buf, size_t(n));
  }
  return out;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(size_t(n));
  }
  return 0;
}

Error SyncDir(const std::string& path) {
  std::string cleaned = CleanPath(path);
  int fd = open(cleaned.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrapf(FromErrno(errno), "fsync dir {}: open", path);
  if (fsync(fd) != 0) {
    int e = errno;
    close(fd);
    return Wrapf(FromErrno(e), "fsync dir {}: sync", path);
  }
  if (close(fd) != 0) return Wrapf(FromErrno(errno), "fsync dir {}: close", path);
  return {};
}

namespace {

// Creates the file of `tmpl` (ending in XXXXXX) with `mode`, writes, flushes and closes
// it; `tmpl` then names it. On failure it is removed again.
Error writeTemp(std::string& tmpl, std::string_view content, mode_t mode) {
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Wrap(PathError("open", tmpl, errno), "creating temporary file");
  auto fail = [&](Error err) {
    if (fd >= 0) close(fd);
    unlink(tmpl.c_str());
    return err;
  };
  if (fchmod(fd, mode) != 0) return fail(PathError("chmod", tmpl, errno));
  if (int e = WriteAll(fd, content)) return fail(PathError("write", tmpl, e));
  if (fsync(fd) != 0) return fail(PathError("sync", tmpl, errno));
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail(PathError("close", tmpl, errno));
  return {};
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string dir = DirName(path);
  std::string tmp = JoinPath({dir, "." + BaseName(path) + ".tmp-XXXXXX"});
  if (Error err = writeTemp(tmp, content, mode)) return err;
  if (Error err = Rename(tmp, path)) {
    unlink(tmp.c_str());
    return err;
  }
  return SyncDir(dir);
}

Result<std::string> WriteTempBeside(const std::string& path, std::string_view content,
                                    mode_t mode) {
  std::string tmp = JoinPath({DirName(path), BaseName(path) + ".tmp.XXXXXX"});
  if (Error err = writeTemp(tmp, content, mode)) return Fail(std::move(err));
  return tmp;
}

Error Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  // The code travels as the payload, so callers can tell a move across file systems or
  // an occupied target from other failures.
  return Wrapf(FromErrno(errno), "rename {} {}", from, to);
}

namespace {
// nftw passes no user data: the first failure of the walk in progress lands here.
thread_local int remove_all_errno = 0;
thread_local std::string* remove_all_failed = nullptr;
}  // namespace

Error RemoveAll(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return PathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("unlink", path, errno);
    return {};
  }
  std::string failed;
  remove_all_errno = 0;
  remove_all_failed = &failed;
  int rc = nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        int r = (type == FTW_DP || type == FTW_D) ? rmdir(p) : unlink(p);
        if (r != 0 && errno != ENOENT) {
          remove_all_errno = errno;
          *remove_all_failed = p;
          return 1;
        }
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
  remove_all_failed = nullptr;
  if (rc == 0) return {};
  if (rc == 1) return PathError("remove", failed, remove_all_errno);
  return PathError("remove", path, errno);
}

}  // namespace qov::base
