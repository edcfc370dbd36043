#include "base/semaphore.h"

#include <condition_variable>

#include <fmt/core.h>

#include "base/check.h"
#include "base/wait.h"

namespace qov::base {

struct Semaphore::Waiter {
  explicit Waiter(int64_t w) : n(w) {}
  const int64_t n;
  // All guarded by the semaphore's mu_.
  std::condition_variable cv;
  bool granted = false;
  bool queued = false;
  std::list<Waiter*>::iterator pos;
};

Semaphore::Semaphore(int64_t size) : size_(size) {
  QOV_CHECK(size >= 0, fmt::format("qov::base::Semaphore: negative size ({})", size));
}

Error Semaphore::Acquire(const Context& ctx, int64_t n) {
  QOV_CHECK(n >= 0, fmt::format("qov::base::Semaphore: negative weight ({})", n));
  if (Error err = ctx.Err()) return err;
  Waiter w(n);
  std::unique_lock lock(mu_);
  if (size_ - held_ >= n && waiters_.empty()) {
    held_ += n;
    return {};
  }
  // A request that can never fit is not queued, so it holds back nobody.
  if (n <= size_) {
    w.pos = waiters_.insert(waiters_.end(), &w);
    w.queued = true;
  }
  // The grant is decided under mu_, so a waiter is either granted or still queued.
  if (WaitOrDone(ctx, lock, w.cv, [&] { return w.granted; })) return {};
  if (w.queued) {
    bool was_head = waiters_.front() == &w;
    waiters_.erase(w.pos);
    // Leaving the head may let the next one in.
    if (was_head && size_ > held_) grantLocked();
  }
  return ctx.Err();
}

bool Semaphore::TryAcquire(int64_t n) {
  QOV_CHECK(n >= 0, fmt::format("qov::base::Semaphore: negative weight ({})", n));
  std::lock_guard lock(mu_);
  if (size_ - held_ < n || !waiters_.empty()) return false;
  held_ += n;
  return true;
}

void Semaphore::Release(int64_t n) {
  QOV_CHECK(n >= 0, fmt::format("qov::base::Semaphore: negative weight ({})", n));
  std::lock_guard lock(mu_);
  QOV_CHECK(n <= held_,
            fmt::format("qov::base::Semaphore: released more than held ({})", n - held_));
  held_ -= n;
  grantLocked();
}

size_t Semaphore::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void Semaphore::grantLocked() {
  while (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    if (size_ - held_ < w->n) break;
    held_ += w->n;
    waiters_.pop_front();
    w->queued = false;
    w->granted = true;
    w->cv.notify_one();
  }
}

}  // namespace qov::base
