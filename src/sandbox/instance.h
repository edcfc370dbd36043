// Instance: one sandboxed execution of client code for one tool call. Part of the
// interpreter module (js_module.h); the program runs instances through ScriptEngine.
//
// It fixes the flavour of the run (the execute tool or the explore tool), the global
// names the script may see and the capture of console.log output. Exec turns an
// Invocation (script_engine.h: the host functions and data of the tool call) into a
// configured Runner, in explore mode with `fuzzy` (fuzzy.h), puts the console shim
// before the client's code, runs it and writes the script's result as JSON text in the
// sandbox JSON form.
//
// Before the client's code runs, the global scope is stripped to an allowlist, and the
// Function constructor, with its async, generator and async-generator siblings, is
// replaced by one that always compiles strict-mode code: a function built from text
// never sees the global object through `this`.
//
// Line numbers in error texts: line 1 is the async wrapper, lines 2 to 7 the console
// shim, line 8 the catalog line in explore mode; the client's first line is line 8 in
// execute mode and line 9 in explore mode.
//
//   Instance instance(engine, kModeExecute);
//   auto result = instance.Exec(ctx, "return await callTool('srv__t', {});", invocation);
//   std::vector<std::string> console = instance.ConsoleOutput();
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/runner.h"
#include "sandbox/script_engine.h"

namespace qov::sandbox {

struct InstanceLimits {
  // The memory the run's objects may use.
  size_t heap_limit_bytes = kDefaultHeapLimit;
  // Console output kept per run; what is cut ends with kConsoleTruncated.
  size_t console_limit_bytes = size_t(1) << 20;
};

// The entry that ends console output cut at the limit.
inline constexpr std::string_view kConsoleTruncated = "[console output truncated]";

class Instance {
 public:
  Instance(vm::Engine& engine, Mode mode, InstanceLimits limits = {});

  // The JSON text of the script's value, or empty when it produced none. Errors of Run
  // pass through; "marshal catalog for injection: %w" and "marshal return value: %w".
  base::Result<std::string> Exec(const base::Context& ctx, std::string_view code,
                                 const Invocation& invocation);

  // A copy of the console entries (one per console.log call); also after a failed Exec.
  std::vector<std::string> ConsoleOutput() const;

 private:
  bool consoleLog(vm::Vm& vm, unsigned argc, JS::Value* vp);
  void appendConsole(std::string entry);

  Runner runner_;
  const Mode mode_;
  const InstanceLimits limits_;
  mutable std::mutex console_mu_;
  std::vector<std::string> console_buf_;  // guarded by console_mu_
  size_t console_bytes_ = 0;              // guarded by console_mu_
  bool console_truncated_ = false;        // guarded by console_mu_
};

// The global names that survive hardening in `mode` (a fresh set).
std::set<std::string> allowedGlobalsForType(Mode mode);

// Deletes every own property of the global object that is not in `allowlist`; a
// property that cannot be deleted stays.
void hardenGlobalScope(vm::Vm& vm, const std::set<std::string>& allowlist);

// Replaces Function and the async, generator and async-generator function
// constructors by ones that compile strict-mode code only.
base::Error hardenFunctionConstructor(vm::Vm& vm);

}  // namespace qov::sandbox
