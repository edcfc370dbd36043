// Loop: the event loop of one sandbox run.
//
// Each run has a loop of its own that runs posted jobs one at a time, in order, on one
// thread of the engine. After every job the loop also runs the interpreter's promise
// jobs (microtasks) until none is left, so the continuations a job schedules have run
// before the next posted job starts. A job receives the run's interpreter (`Vm`) and is
// the only place where the interpreter may be touched.
//
//   auto loop = engine.NewLoop(ctx, {});
//   (*loop)->Post([](Vm& vm) { ... });
//   (*loop)->Terminate();
//
// Terminate refuses later posts, lets the jobs already queued run (unless the run was
// interrupted) and returns once the loop thread has left the run: the run's interpreter
// objects are gone by then. A run whose owner knows, on the loop thread, that nothing
// is left for it there ends itself with Finish, and the owner's Terminate then only
// waits for the loop thread to leave.
//
// A run may name a preparation: what every run of its kind does to its fresh global
// before its first job, the same each time (hardening the scope, fixed shims). A loop
// thread that served a run with a preparation readies its next global with it once the
// run is over, while no run waits, and the next run with that preparation starts on
// that global; any other run gets a global made and prepared as it starts.
//
// Interrupt, from any thread, stops the script that is running with an interruption
// that carries a value; from then on no script of the run runs any more (promise jobs
// are dropped, and a script that is entered stops at its first check).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace qov::sandbox::vm {

class Vm;
class LoopThread;

using Job = std::function<void(Vm&)>;
// Readies a fresh global; no error, or why the global cannot serve a run. It runs before
// the run it serves exists, possibly after everyone who asked for it is gone:
// Vm::loop() is not there yet, and it must own whatever it uses (nothing of a run).
// Compared by identity: keep one for all runs of a kind.
using Preparation = std::function<base::Error(Vm&)>;

struct LoopOptions {
  // The memory the run may use: its objects with the buffers behind arrays, strings
  // and typed arrays (engine.h says how it is enforced).
  size_t heap_limit_bytes = size_t(256) << 20;
  // Called once, on the loop thread, when the run is ended for exceeding the limit
  // (it is interrupted with that error just before), by the engine's measurements or by
  // host code through Vm::LimitExceeded. It must not block: it is meant to post a job.
  std::function<void(base::Error)> on_limit;
  // Done to the run's global before its first job (see above); none when null.
  std::shared_ptr<const Preparation> prepare;
  // Called on the loop thread after each job and the promise jobs it scheduled have
  // run; it must not block. For an owner that settles the run's outcome there (and may
  // end the run with Finish).
  std::function<void()> after_job;
  // Called by the engine's sampler, from its thread, about every 10 ms while the run's
  // jobs are under way (also while a job runs), never after they are over; it must be
  // quick and must not call the loop. For an owner that bounds what it left to the
  // loop thread's next pause.
  std::function<void()> on_tick;
};

class Loop {
 public:
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Queues `job`; false once Terminate has begun (the job is dropped). Any thread,
  // the loop thread included.
  bool Post(Job job);

  // Refuses later posts, runs the jobs still queued (none once interrupted) and returns
  // when the loop thread has left the run. Idempotent. Never from the loop thread.
  void Terminate();

  // From the loop thread, inside a job or after_job: refuses later posts and leaves the
  // run once the current job is over, running the jobs still queued as Terminate would.
  // Terminate then only waits for the loop thread to leave.
  void Finish();
  // Whether a job is queued and not yet started. Any thread.
  bool Queued() const;

  // Any thread: interrupts the running script with `value` and keeps every later
  // script of the run from running. The first value stays.
  void Interrupt(base::Error value);

  bool Interrupted() const { return interrupted_.load(std::memory_order_acquire); }
  // The value of the first Interrupt (empty before).
  base::Error InterruptValue() const;

  const LoopOptions& Options() const { return options_; }

 private:
  friend class Engine;
  friend class LoopThread;
  Loop(LoopThread& thread, LoopOptions options);

  LoopThread& thread_;
  const LoopOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;   // with mu_: jobs, terminating_, ready_, finished_
  std::deque<Job> jobs_;         // guarded by mu_
  bool terminating_ = false;     // guarded by mu_
  bool ready_ = false;           // guarded by mu_: the interpreter exists (or failed)
  base::Error ready_error_;      // guarded by mu_
  bool finished_ = false;        // guarded by mu_: the loop thread has left the run
  base::Error interrupt_value_;  // guarded by mu_
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> memory_check_due_{false};
  std::atomic<bool> resident_exceeded_{false};
  bool limit_reported_ = false;   // loop thread only
  size_t resident_at_start_ = 0;  // set before the loop thread sees the loop
};

}  // namespace qov::sandbox::vm
