// WorkerPool: a bounded, elastic set of threads that run queued tasks.
//
// A thread is made only when a task arrives and no idle thread can take it, and never
// more than `max_threads`; tasks beyond that wait in arrival order. A thread that has
// found no work for `idle_timeout` ends, so a pool that has nothing to do holds no
// threads at all. That makes a pool cheap to keep for work that comes in bursts: an
// HTTP server's connections, an engine's background jobs.
//
//   WorkerPool pool({.max_threads = 4});
//   if (Error err = pool.Submit([&] { Compress(file); })) return err;
//   ...
//   pool.Shutdown();  // runs what is queued, then joins
//
// Ownership: the pool owns its threads and the tasks it holds; a task owns what it
// captured, and whatever it refers to must outlive the task (at the latest, the pool's
// Shutdown). No thread outlives the pool: Shutdown, also run by the destructor, joins
// every thread the pool made.
//
// Locking: tasks run with no lock of the pool held, so a task may Submit further tasks
// (they queue like any other) and may block. A task must not call Shutdown or destroy
// its own pool. A task must not throw: an exception that escapes it ends the program.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace qov::base {

// Returned by Submit once Shutdown has begun.
inline const Error kErrPoolShutDown = Error::New("worker pool: shut down");

struct WorkerPoolOptions {
  // At most this many threads at once; below 1 counts as 1.
  int max_threads = 1;
  // How long a thread waits for a task before it ends.
  std::chrono::milliseconds idle_timeout{2000};
  // Stack size of each thread in bytes, for tasks that need a given stack; 0 keeps the
  // system's default.
  size_t stack_bytes = 0;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options);
  // Shuts down like Shutdown.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn` and makes a thread for it when no idle one can take it and the bound
  // allows. Returns kErrPoolShutDown once Shutdown has begun, or the error of making a
  // thread when the pool has none left to run the task; `fn` is then dropped, unrun.
  Error Submit(std::function<void()> fn);

  // Refuses new tasks, lets running and queued tasks finish, and joins every thread.
  // Later calls return at once; callers on several threads all wait for the end.
  void Shutdown();

  // Threads alive now, and those of them waiting for a task; for metrics and tests.
  int Threads() const;
  int IdleThreads() const;

 private:
  static void* entry(void* self);
  void work();

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;       // with mu_: queue_, shutting_down_
  std::condition_variable all_ended_;        // with mu_: live_
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int live_ = 0;                             // guarded by mu_: threads made, not yet ended
  int idle_ = 0;                             // guarded by mu_: threads waiting for a task
  int starting_ = 0;                         // guarded by mu_: threads made, not yet waiting
  bool shutting_down_ = false;               // guarded by mu_
  bool joining_ = false;                     // guarded by mu_: a Shutdown joins the threads
  bool last_ended_valid_ = false;            // guarded by mu_
  pthread_t last_ended_{};                   // guarded by mu_: the last thread to end, unjoined
};

}  // namespace qov::base
