// Advisory whole-file locks between processes (flock).
//
// A `FileLock` holds an exclusive flock on a lock file for as long as it lives. flock
// locks belong to the open file description, so a second `TryLock` of the same path
// from this process is refused just as one from another process is; and the kernel
// drops the lock when the holder dies, so a crashed holder never leaves it stuck.
//
//   Result<FileLock> lock = FileLock::Acquire(ctx, dir + "/.lock", 100ms);
//   if (!lock) return lock.error();   // Is(err, kErrDeadlineExceeded) when ctx timed out
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace qov::base {

// The lock is held by another open file description ("lock held by another process").
extern const Error kErrLockBusy;
// "lock not acquired": a wait for the lock ended without it and without an error of
// its context. Callers test it by identity through their wrapping.
extern const Error kErrLockNotAcquired;

class FileLock {
 public:
  // Holds nothing.
  FileLock() = default;

  // Opens (creating it, mode 0600) and locks `path` without waiting. Returns
  // kErrLockBusy itself when another holder has it; any other failure is the errno
  // error wrapped with the operation and path ("open /run/x.lock: permission denied").
  static Result<FileLock> TryLock(const std::string& path);

  // The same on a lock file that must already exist (opened for reading and writing,
  // never created): a missing file is the ENOENT path error, not a new lock.
  static Result<FileLock> TryLockExisting(const std::string& path);

  // Tries at once, then every `interval` until the lock is held or `ctx` ends; the
  // wait between tries is a context wait. A failure other than kErrLockBusy ends it at
  // once. When `ctx` ends the error is ctx.Err() itself (the caller names the lock), or
  // kErrLockNotAcquired should the context report none.
  static Result<FileLock> Acquire(const Context& ctx, const std::string& path,
                                  std::chrono::milliseconds interval);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { Unlock(); }

  // Releases the lock and closes the file; nothing when not held. A failure is ignored:
  // callers that must report one (a WARN naming the lock) use Release.
  void Unlock();
  // The same, returning a failure to let go ("flock|close <path>: ..."). The descriptor
  // is closed either way, so the lock is gone afterwards.
  Error Release();
  bool Held() const { return fd_.Valid(); }
  const std::string& Path() const { return path_; }

 private:
  FileLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

}  // namespace qov::base
