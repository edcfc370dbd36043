// Condition-variable waits that end with a context.
//
// The context's end is noticed through an OnDone callback that takes the waiter's
// mutex before notifying, so a wake-up cannot slip in between the predicate check
// and the wait. The callback is registered without the mutex held (on an ended
// context it runs at once, on this thread) and released without it too (releasing
// waits for a running callback, which needs the mutex).
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace qov::base {

// Waits on `cv` until `ready()` holds or `ctx` ends. `lock` is held on entry and on
// return; `ready` is evaluated under it. Returns true when `ready()` holds (even if
// the context has ended too), false when the context ended first.
template <class Pred>
bool WaitOrDone(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                Pred ready) {
  std::mutex& mu = *lock.mutex();
  while (!ready()) {
    if (ctx.Done()) return false;
    bool ended = false;
    lock.unlock();
    {
      DoneCallback wake = ctx.OnDone([&] {
        std::lock_guard relock(mu);
        ended = true;
        cv.notify_all();
      });
      lock.lock();
      cv.wait(lock, [&] { return ended || ready(); });
      lock.unlock();
    }
    // Unlocked meanwhile: the loop looks at the state afresh.
    lock.lock();
  }
  return true;
}

}  // namespace qov::base
