// TaskGroup: a set of threads working on parts of one job, failing as one.
//
// Each task runs on its own thread with the group's context. The first task to return
// an error cancels that context with the error as cause, so its siblings can stop
// early; `Wait` joins every thread and returns that first error. A limit bounds how
// many tasks run at once: `Go` then blocks until a running task finishes.
//
//   TaskGroup group(ctx);
//   for (auto& file : files) group.Go([&](const Context& ctx) { return Upload(ctx, file); });
//   if (Error err = group.Wait()) return err;
//
// A task that throws fails the group with "task panicked: <what>".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qov::base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  // Waits like `Wait` (it does not cancel first: cancel the parent to stop the tasks).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Derived from the parent; cancelled by the first failing task (cause: its error)
  // or when Wait returns.
  const Context& Ctx() const { return ctx_; }

  // At most `n` tasks at once; a negative `n` removes the limit. Set it while no task
  // is running: changing it under running tasks, or a limit of 0, aborts the program.
  void SetLimit(int n);

  // Starts `fn` on a new thread, first waiting for a free slot under a limit. Tasks may
  // start further tasks.
  void Go(std::function<Error(const Context&)> fn);

  // Joins every task, also those started meanwhile, cancels Ctx() and returns the first
  // error. Not to be called from a task of the same group.
  Error Wait();

 private:
  void run(uint64_t id, const std::function<Error(const Context&)>& fn);
  void fail(Error err);
  std::vector<std::thread> takeFinishedLocked();

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable slot_free_;                  // with mu_
  int limit_ = -1;                                     // guarded by mu_
  int active_ = 0;                                     // guarded by mu_
  Error first_err_;                                    // guarded by mu_
  uint64_t next_id_ = 0;                               // guarded by mu_
  std::unordered_map<uint64_t, std::thread> threads_;  // guarded by mu_; not yet joined
  std::vector<uint64_t> finished_;                     // guarded by mu_; ids done running
};

}  // namespace qov::base
