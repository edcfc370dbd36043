// Semaphore: a weighted semaphore that serves waiters strictly in arrival order.
//
// An acquirer asks for a weight `n`. Waiters are served first come, first served: a
// large request at the head of the queue holds back smaller ones behind it even when
// they would fit, so a large request is never starved by a stream of small ones.
//
//   Semaphore downloads(4);
//   if (Error err = downloads.Acquire(ctx, 1)) return err;
//   ...
//   downloads.Release(1);
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace qov::base {

class Semaphore {
 public:
  // The total weight; must not be negative.
  explicit Semaphore(int64_t size);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes `n` at once when it is free and nobody is queued; otherwise queues until
  // it is granted or `ctx` ends. On failure (ctx.Err(), also when the context had
  // already ended) nothing is held. A request larger than the size can never be
  // granted: it waits for the context to end.
  Error Acquire(const Context& ctx, int64_t n);

  // Takes `n` only when it is free and nobody is queued.
  bool TryAcquire(int64_t n);

  // Gives back `n` and grants queued requests, in order, while the head one fits.
  // Releasing more than is held aborts the program.
  void Release(int64_t n);

  // The number of callers queued in Acquire, for metrics and tests.
  size_t Waiters() const;

 private:
  struct Waiter;
  void grantLocked();

  const int64_t size_;
  mutable std::mutex mu_;
  int64_t held_ = 0;            // guarded by mu_
  std::list<Waiter*> waiters_;  // guarded by mu_; each lives on its Acquire's stack
};

}  // namespace qov::base
