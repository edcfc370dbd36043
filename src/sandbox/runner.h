// Runner: runs one JavaScript program to completion on a fresh interpreter. Part of the
// interpreter module (js_module.h): the program itself reaches it only through
// ScriptEngine.
//
// `Run` wraps the program in an async function, offers the host functions to it as
// globals, lets async host functions run their bodies on threads of their own and
// settle their promises back on the loop, enforces the time limit by interrupting the
// interpreter, waits until every host call the script started has returned, and hands
// back the script's settled value (exported to host form) or a classified error.
// Nothing survives a run: each one gets its own global object and loop.
//
//   Runner runner(engine);
//   runner.SetAsyncFunc("fetch", [](const base::Context& ctx, const AsyncArgs& args)
//                                    -> base::Result<AsyncValue> { ... });
//   auto value = runner.Run(ctx, "return await fetch('x');");
//
// Errors of a run, compared by identity (script_engine.h): kErrExecutionTimedOut (also
// when the script was waiting on host calls), kErrExecutionCancelled,
// kErrUncaughtException ("uncaught exception: <text>"), kErrExecutionInterrupted,
// kErrNoErrorConstructor, and vm::kErrMemoryLimitExceeded. Their texts say 120 seconds
// whatever the configured limit, because both code-mode tools run with that limit.
//
// A host call still in flight when the outcome is fixed keeps running with a cancelled
// context; Run waits for it (host functions must honour cancellation) and its result
// no longer changes the outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/args.h"
#include "sandbox/script_engine.h"
#include "sandbox/vm/host_value.h"

namespace JS {
class Value;
}  // namespace JS

namespace qov::sandbox {

namespace vm {
class Engine;
class Vm;
}  // namespace vm

// A host function offered as a global plain function, called on the loop thread inside
// the script's call, in the engine's native form (JS::CallArgsFromVp(argc, vp)):
// false with a pending exception throws.
using syncFunc = std::function<bool(vm::Vm& vm, unsigned argc, JS::Value* vp)>;

// Extra set-up on the loop thread, after the host functions are installed and before
// the program runs.
using vmSetupFunc = std::function<base::Error(vm::Vm& vm)>;

// What every run of a kind does to its fresh global first, the same each time and with
// nothing of the run (vm/loop.h): the engine may do it before the run is asked for.
// Runs after the global exists and before the host functions are installed. Compared
// by identity: share one among the runners of a kind.
using vmPreparation = std::function<base::Error(vm::Vm& vm)>;

class Runner {
 public:
  explicit Runner(vm::Engine& engine);

  void SetAsyncFunc(const std::string& name, asyncFunc fn);
  void RemoveAsyncFunc(const std::string& name);
  void SetSyncFunc(const std::string& name, syncFunc fn);
  void RemoveSyncFunc(const std::string& name);
  void SetVmSetup(vmSetupFunc fn);
  void SetPreparation(std::shared_ptr<const vmPreparation> prepare);
  void SetTimeout(std::chrono::nanoseconds timeout);
  // The memory the run's objects may use (default 256 MiB).
  void SetHeapLimit(size_t bytes);
  size_t HeapLimit() const { return heap_limit_; }

  // Runs "(async function() { 'use strict';\n" + program + "\n})()" and returns the
  // value it resolved with. `on_settle` is called once on the loop thread at the moment
  // the outcome is fixed (not when Run fails before starting). `ctx` bounds the run.
  base::Result<vm::Exported> Run(const base::Context& ctx, std::string_view program,
                                 std::function<void()> on_settle = {});

 private:
  vm::Engine& engine_;
  std::map<std::string, asyncFunc> async_funcs_;
  std::map<std::string, syncFunc> sync_funcs_;
  vmSetupFunc vm_setup_;
  std::shared_ptr<const vmPreparation> prepare_;
  std::chrono::nanoseconds timeout_ = kDefaultTimeout;
  size_t heap_limit_ = kDefaultHeapLimit;
};

// kErrExecutionCancelled when `ctx` was cancelled, kErrExecutionTimedOut when its
// deadline passed, none while it is live.
base::Error contextFailure(const base::Context& ctx);

// The run's error for a failure of the interpreter: an interruption by the time limit
// is kErrExecutionTimedOut, one by the memory limit that error, any other
// "execution interrupted: <value>"; a script exception "uncaught exception: <text>";
// anything else "execution error: <error>".
base::Error classifyError(const base::Error& err);

}  // namespace qov::sandbox
