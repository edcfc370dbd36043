#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace qov::base {

const Error kErrLockBusy = Error::New("lock held by another process");
const Error kErrLockNotAcquired = Error::New("lock not acquired");

namespace {

Result<UniqueFd> lockOpened(UniqueFd fd, const std::string& path) {
  if (!fd) return Fail(PathError("open", path, errno));
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(kErrLockBusy);
    return Fail(PathError("flock", path, errno));
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::TryLockExisting(const std::string& path) {
  Result<UniqueFd> fd = lockOpened(UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)), path);
  if (!fd) return Fail(fd.error());
  return FileLock(std::move(*fd), path);
}

Result<FileLock> FileLock::TryLock(const std::string& path) {
  Result<UniqueFd> fd =
      lockOpened(UniqueFd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)), path);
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
