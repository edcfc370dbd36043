// The ScriptEngine of the interpreter module: each run is an Instance (instance.h) on a
// loop thread of a vm::Engine. The module's entry point makes one that owns its
// engine; the sandbox's tests make one over the engine of the test process.
#pragma once

#include <memory>

#include "base/error.h"
#include "sandbox/script_engine.h"

namespace qov::sandbox {

namespace vm {
class Engine;
}

// The process's interpreter (vm::Engine::Create) and runs on it.
base::Result<std::unique_ptr<ScriptEngine>> NewJsScriptEngine(const ScriptEngineOptions& options);
// Runs on `engine`, which must outlive what is returned.
std::unique_ptr<ScriptEngine> NewJsScriptEngine(vm::Engine& engine);

}  // namespace qov::sandbox
