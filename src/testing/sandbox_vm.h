// Test helper: the one engine of a test process.
//
// The interpreter can be initialised once per process, so every test of a binary shares
// one engine, made before the first test and shut down after the last. Header only;
// production code does not include it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sandbox/vm/engine.h"

namespace qov::sandbox::vm::testing {

class EngineEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    auto engine = Engine::Create({.loop_threads = 2});
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
  }
  void TearDown() override { engine_.reset(); }
  Engine& Get() { return *engine_; }

 private:
  std::unique_ptr<Engine> engine_;
};

inline EngineEnvironment* const kEngineEnvironment =
    static_cast<EngineEnvironment*>(::testing::AddGlobalTestEnvironment(new EngineEnvironment));

inline Engine& TestEngine() { return kEngineEnvironment->Get(); }

}  // namespace qov::sandbox::vm::testing
