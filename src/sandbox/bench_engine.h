// The one interpreter of a benchmark binary (header only; production code does not
// include it). The engine can be created once per process, so every benchmark file of
// a binary shares this one.
#pragma once

#include <memory>

#include "base/check.h"
#include "sandbox/js_engine.h"
#include "sandbox/script_engine.h"
#include "sandbox/vm/engine.h"

namespace qov::sandbox {

inline vm::Engine& BenchEngine() {
  static std::unique_ptr<vm::Engine> engine = [] {
    auto created = vm::Engine::Create();
    QOV_CHECK(created, created.error().Message());
    return std::move(*created);
  }();
  return *engine;
}

// Runs on that interpreter, as the interpreter module's engine runs them.
inline ScriptEngine& BenchScriptEngine() {
  static const std::unique_ptr<ScriptEngine> engine = NewJsScriptEngine(BenchEngine());
  return *engine;
}

}  // namespace qov::sandbox
