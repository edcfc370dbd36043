#include "base/signal.h"

#include <condition_variable>
#include <mutex>

namespace qov::base {

Signal::Signal() : closed_(WithCancel(Context())) {}

void Signal::Close() { closed_.cancel(); }

bool Signal::Closed() const { return closed_.ctx.Done(); }

DoneCallback Signal::OnClosed(std::function<void()> fn) const {
  return closed_.ctx.OnDone(std::move(fn));
}

Error Signal::Wait(const Context& ctx) const {
  if (Closed()) return {};
  // Woken by whichever ends first. The registrations are released before the locals
  // they point to, and a released registration no longer runs.
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_one();
  };
  {
    DoneCallback on_close = OnClosed(wake);
    DoneCallback on_ctx = ctx.OnDone(wake);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
  }
  if (Closed()) return {};
  return ctx.Err();
}

}  // namespace qov::base
