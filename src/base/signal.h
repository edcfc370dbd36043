// Signal: a one-shot event, closed exactly once and observed by any number of waiters.
//
// It plays the part of a Go channel that is only ever closed: one side calls `Close`,
// the others `Wait` for it under their own context. A signal is backed by a context of
// its own, so `OnClosed` has exactly the guarantees of `Context::OnDone`.
//
// Non-copyable and non-movable: waiters hold on to it, so share it with a shared_ptr.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace qov::base {

class Signal {
 public:
  Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal and wakes every waiter. Later calls do nothing. Any thread.
  void Close();
  bool Closed() const;

  // Blocks until the signal is closed (no error) or `ctx` ends (ctx.Err()). A signal
  // already closed wins over a context already ended.
  Error Wait(const Context& ctx) const;

  // Runs `fn` once when the signal closes, on the closing thread (at once on this
  // thread when already closed). Keep the handle for as long as `fn` may run.
  [[nodiscard]] DoneCallback OnClosed(std::function<void()> fn) const;

 private:
  CancelableContext closed_;
};

}  // namespace qov::base
