// Helpers shared by the sandbox's unit tests (header only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/signal.h"
#include "sandbox/js_engine.h"
#include "sandbox/script_engine.h"
#include "sandbox/vm/engine.h"
#include "sandbox/vm/vm.h"
#include "testing/sandbox_vm.h"

namespace qov::sandbox::testing {

using vm::testing::TestEngine;

// Runs on the test process's engine, as the interpreter module's engine runs them.
inline ScriptEngine& TestScriptEngine() {
  static const std::unique_ptr<ScriptEngine> engine = NewJsScriptEngine(TestEngine());
  return *engine;
}

// Bounds the waits of a test, so a fault shows as a failure rather than a hang.
inline base::Context Bounded() {
  return base::WithTimeout(base::Context(), std::chrono::seconds(60)).ctx;
}

// Runs `fn` on a fresh loop and waits until it has run.
template <class F>
void OnFreshLoop(F fn) {
  auto loop = TestEngine().NewLoop(base::Context(), {});
  ASSERT_TRUE(loop) << loop.error().Message();
  base::Signal ran;
  ASSERT_TRUE((*loop)->Post([&](vm::Vm& vm) {
    fn(vm);
    ran.Close();
  }));
  ASSERT_FALSE(ran.Wait(Bounded()));
  (*loop)->Terminate();
}

// The exported completion value of `source`.
inline vm::Exported ExportScript(std::string_view source) {
  vm::Exported out;
  OnFreshLoop([&](vm::Vm& vm) {
    JS::RootedValue value(vm.cx());
    base::Error err = vm.Evaluate(source, &value);
    ASSERT_FALSE(err) << source << ": " << err.Message();
    auto exported = vm.Export(value);
    ASSERT_TRUE(exported) << exported.error().Message();
    out = std::move(*exported);
  });
  return out;
}

}  // namespace qov::sandbox::testing
