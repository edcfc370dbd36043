// Engine: the JavaScript interpreter of the process and the threads its runs use.
//
// The interpreter (SpiderMonkey) is initialised once per process and shut down once;
// the engine owns both ends, so exactly one Engine may ever be created in a process
// (a second `Create`, also after the first engine is gone, fails). It keeps a small pool
// of loop threads, each with an interpreter context of its own, made when a run first
// needs it: the first context costs some 20 ms, later ones some 2 ms (they decode the
// self-hosted code the first compiled), while a fresh global object on a warm context,
// its standard classes made on first use, costs some 0.2 ms. A run therefore gets a fresh global
// (its own realm and heap zone, nothing shared with earlier runs) on a thread that keeps its
// context, and each thread serves one run at a time. A thread that served a run with a
// preparation (loop.h) readies the next such global as soon as the run is over, so a run
// that finds it ready neither waits for the global nor for the thread to answer.
//
//   auto engine = Engine::Create({.loop_threads = 4});
//   auto loop = (*engine)->NewLoop(ctx, {});        // waits for a free thread
//
// Memory. A run may use `LoopOptions::heap_limit_bytes`, and is interrupted with an
// error that is `kErrMemoryLimitExceeded` once it is found above it:
//   - the interpreter's own heap refuses to grow past 1.25 times the limit, and running
//     out of memory ends the run;
//   - the run is measured (its objects with the buffers they own) when a collection
//     leaves the heap above half the limit or was caused by malloc'd memory, and when
//     the process's resident memory has grown by half the smallest active limit
//     (sampled every 10 ms while runs are active);
//   - while a run is the only one, resident growth beyond its limit since it started
//     ends it too: the interpreter's measurement does not see the data of typed arrays
//     made from a length, so this is what bounds them.
// A single operation (filling a 2 GiB typed array, say) can still overshoot before the
// next check; the check comes right after it.
//
// The engine must outlive every loop it made.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "sandbox/vm/loop.h"
#include "sandbox/vm/memory_limit.h"

namespace qov::sandbox::vm {

// "sandbox engine: the interpreter can be initialised only once per process"
extern const base::Error kErrEngineExists;

struct EngineOptions {
  // Runs that can execute at once (each holds a thread and a context, made on demand).
  int loop_threads = 4;
};

class Engine {
 public:
  static base::Result<std::unique_ptr<Engine>> Create(const EngineOptions& options = {});
  // Stops the loop threads (every loop must have been terminated) and shuts the
  // interpreter down.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A fresh interpreter with its loop, started, on the first free thread. Waits for a
  // free thread until `ctx` ends (then ctx.Err()).
  base::Result<std::unique_ptr<Loop>> NewLoop(const base::Context& ctx, LoopOptions options);

 private:
  friend class LoopThread;
  Engine() = default;
  void finishing();
  void release(LoopThread* thread);
  void sample();
  size_t residentBytes() const;

  base::Result<LoopThread*> startThread();
  // Initialises the interpreter on the first call; under create_mu_.
  base::Error initialise();

  int max_threads_ = 1;
  std::mutex create_mu_;      // held while a thread makes its context
  bool initialised_ = false;  // guarded by create_mu_: the interpreter is up
  base::Error init_error_;    // guarded by create_mu_: why it could not be
  std::mutex mu_;
  std::condition_variable cv_;                        // with mu_: idle_, stopping_
  std::condition_variable sampler_cv_;                // with mu_: active_, stopping_
  std::vector<std::unique_ptr<LoopThread>> threads_;  // guarded by mu_
  std::vector<LoopThread*> idle_;                     // guarded by mu_
  int started_ = 0;                                   // guarded by mu_: threads made or being made
  int finishing_ = 0;             // guarded by mu_: threads past their run's end, not yet idle
  int active_ = 0;                // guarded by mu_: runs under way
  size_t resident_at_start_ = 0;  // guarded by mu_: resident memory as the last run began
  bool stopping_ = false;         // guarded by mu_
  std::thread sampler_;           // started with the first thread, under mu_
  base::UniqueFd statm_;          // /proc/self/statm, opened once; read from any thread
};

}  // namespace qov::sandbox::vm
