#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"

namespace qov::base {

const Error kErrLockBusy = Error::New("lock held by another process");
const Error kErrLockNotAcquired = Error::New("lock not acquired");

namespace {

// A FIFO or device in place of the lock file must not hold the open (and with it the
// caller) for good: the open does not wait, and only a regular file is locked.
Result<UniqueFd> openLockFile(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) {
    int e = errno;
    struct stat st;
    if (e == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return Fail(Error::WithCause(fmt::format("open {}: {}", path, kErrNotRegularFile.Message()),
                                   kErrNotRegularFile));
    return Fail(PathError("open", path, e));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return Fail(Error::WithCause(fmt::format("open {}: {}", path, kErrNotRegularFile.Message()),
                                 kErrNotRegularFile));
  return fd;
}

Result<UniqueFd> lockOpened(Result<UniqueFd> fd, const std::string& path) {
  if (!fd) return fd;
  while (::flock(fd->Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(kErrLockBusy);
    return Fail(PathError("flock", path, errno));
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::TryLockExisting(const std::string& path) {
  Result<UniqueFd> fd = lockOpened(openLockFile(path, O_RDWR), path);
  if (!fd) return Fail(fd.error());
  return FileLock(std::move(*fd), path);
}

Result<FileLock> FileLock::TryLock(const std::string& path) {
  Result<UniqueFd> fd = lockOpened(openLockFile(path, O_RDONLY | O_CREAT), path);
  if (!fd) return Fail(fd.error());
  return FileLock(std::move(*fd), path);
}

Result<FileLock> FileLock::Acquire(const Context& ctx, const std::string& path,
                                   std::chrono::milliseconds interval) {
  // A zero or negative interval would turn the wait into a spin.
  if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  for (;;) {
    Result<FileLock> lock = TryLock(path);
    if (lock || !Is(lock.error(), kErrLockBusy)) return lock;
    if (ctx.WaitFor(interval)) break;
  }
  // The context's own error: callers say what they were locking.
  if (Error err = ctx.Err()) return Fail(err);
  return Fail(kErrLockNotAcquired);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error FileLock::Release() {
  if (!fd_) return {};
  Error err;
  if (::flock(fd_.Get(), LOCK_UN) != 0) err = PathError("flock", path_, errno);
  if (::close(fd_.Release()) != 0 && !err) err = PathError("close", path_, errno);
  return err;
}

void FileLock::Unlock() {
  if (!fd_) return;
  // Explicitly, not only by closing: a child forked without exec may share the
  // open file description, and the lock would otherwise live on in it.
  ::flock(fd_.Get(), LOCK_UN);
  fd_.Reset();
}

}  // namespace qov::base
