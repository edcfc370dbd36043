// quiescence: the gate that counts a run's async host calls in flight.
//
// Each admitted call enters and leaves once. Waiting for zero uses a one-shot signal
// made afresh whenever the count leaves zero, so waiters hold no lock. Once closed, the
// gate admits no call again: a host function called after that returns a promise that
// never settles, and its body never runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/signal.h"

namespace qov::sandbox {

namespace vm {
class Loop;
}

class quiescence {
 public:
  // The run's loop, for closeGateOnLoop.
  void SetLoop(vm::Loop* loop) { loop_ = loop; }

  // Admits a call (true) unless the gate is closed.
  bool enter();
  // Ends an admitted call; without one the process stops (a programming fault).
  void leave();
  // The signal that fires when the count is next zero; none when it is zero now.
  std::shared_ptr<base::Signal> zeroChan();
  // Until no call is in flight, or `ctx` ends. Host calls are expected to honour the
  // cancellation of their context; nothing else bounds the wait.
  void waitZero(const base::Context& ctx);
  void closeGate();
  // The calls admitted and not yet ended.
  int64_t inFlight();
  // Closes the gate when no call is in flight (true); else leaves it open (false).
  bool closeIfIdle();
  // Closes the gate from a job on the loop, so every job queued before it (settle
  // jobs, and the continuations they schedule) has run first; directly when the loop
  // refuses the job.
  void closeGateOnLoop(const base::Context& ctx);
  // For a run that settled with a value: calls started by code still queued on the
  // loop are admitted and awaited.
  void quiesceViaLoop(const base::Context& ctx);
  // For a run that failed: closed at once, then the admitted calls are awaited.
  void quiesceNow(const base::Context& ctx);

 private:
  vm::Loop* loop_ = nullptr;
  std::mutex mu_;
  int64_t in_flight_ = 0;               // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  std::shared_ptr<base::Signal> zero_;  // guarded by mu_
};

}  // namespace qov::sandbox
