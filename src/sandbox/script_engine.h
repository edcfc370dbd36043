// ScriptEngine: what the code-mode tools run client code on, as the program sees it.
//
// The interpreter (SpiderMonkey) lives in a module of its own, qov-js.so beside the
// program (js_module.h), opened by the first run: a process that never runs a script
// never loads it. Everything here is free of the interpreter's API; the sandbox's
// interpreter-side sources (runner.h, instance.h, vm/) build on these declarations.
//
//   std::shared_ptr<ScriptEngine> engine = NewScriptEngine({.loop_threads = 4});
//   ScriptRun run = engine->Run(ctx, kModeExecute, "return 1", invocation);
//
// A module that cannot be opened, or an interpreter that cannot be made, fails that
// run and every later one with the reason ("sandbox engine: loading module ...");
// nothing else of the process depends on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/args.h"

namespace qov::sandbox {

// Errors of a run, compared by identity (runner.h says when each occurs), and
// vm::kErrMemoryLimitExceeded (vm/memory_limit.h).
extern const base::Error kErrExecutionTimedOut;     // "execution timed out after 120 seconds"
extern const base::Error kErrExecutionCancelled;    // "execution cancelled"
extern const base::Error kErrUncaughtException;     // "uncaught exception"
extern const base::Error kErrExecutionInterrupted;  // "execution interrupted"
extern const base::Error kErrNoErrorConstructor;    // "sandbox runtime has no error constructor"
// "sandbox engine": the interpreter module could not be opened or made no interpreter;
// the run's error wraps it with the reason.
extern const base::Error kErrEngineUnavailable;

inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr size_t kDefaultHeapLimit = size_t(256) << 20;

// The error of a failed tool call made through a host function. The rejection the
// script sees carries `server` and `tool` as properties. Its text is the cause's text,
// prefixed with "<tool>: " when `tool` is set.
struct ToolCallError {
  std::string server;
  std::string tool;
  base::Error err;
  std::string Message() const;
};
// The error value for `e` (unwraps to e.err).
base::Error NewToolCallError(ToolCallError e);

// What an async host function resolves its promise with: the JSON text (parsed by the
// interpreter, so keys such as "__proto__" stay properties), or undefined without one.
// `properties` are defined on the parsed value as enumerable own properties, each from
// its JSON text, for values JSON cannot express (an array with an extra member); they
// need an object or array `json`.
struct AsyncValue {
  std::optional<std::string> json;
  std::vector<std::pair<std::string, std::string>> properties;
};

// A host function offered as a global async function: runs on a thread of its own
// with the run's per-call context (cancelled once the run's outcome is fixed) and the
// checked copies of its arguments. An error rejects the script's promise with a
// HostError whose message is the error's text.
using asyncFunc =
    std::function<base::Result<AsyncValue>(const base::Context& ctx, const AsyncArgs& args)>;

enum Mode : int {
  kModeExecute = 0,  // qov__execute: `callTool`
  kModeExplore = 1,  // qov__explore: `catalog` and `fuzzy`
};

// What a tool call hands to a run.
struct Invocation {
  // The `callTool` host function; execute mode.
  asyncFunc call_tool;
  // The catalog as a JSON text, offered as the global `catalog` (parsed by the
  // interpreter; absent means an empty object); explore mode, which also offers
  // `fuzzy` (fuzzy.h).
  std::optional<std::string> catalog;
  // Called once on the loop thread at the moment the outcome is fixed (not when the
  // run fails before starting).
  std::function<void()> on_settle;
  // The run's limit; zero or negative means 120 seconds.
  std::chrono::nanoseconds timeout{0};
};

// The outcome of one run: the JSON text of the script's value (empty when it produced
// none) or its error, and its console entries (one per console.log call), kept also
// when it failed.
struct ScriptRun {
  base::Result<std::string> result;
  std::vector<std::string> console;
};

class ScriptEngine {
 public:
  virtual ~ScriptEngine() = default;
  // Runs client `code` in a fresh, hardened global of `mode` (instance.h). Safe to call
  // from several threads at once; `ctx` bounds the run.
  virtual ScriptRun Run(const base::Context& ctx, Mode mode, std::string_view code,
                        const Invocation& invocation) = 0;
};

struct ScriptEngineOptions {
  // Runs that can execute at once (each holds an interpreter thread, made on demand).
  int loop_threads = 4;
};

// The program's engine: opens qov-js.so and makes the interpreter on the first run.
// The interpreter can be made once per process, so make one of these per process.
std::shared_ptr<ScriptEngine> NewScriptEngine(ScriptEngineOptions options);
// As above, with the module looked for in `module_dirs` only.
std::shared_ptr<ScriptEngine> NewScriptEngine(ScriptEngineOptions options,
                                              std::vector<std::string> module_dirs);

}  // namespace qov::sandbox
