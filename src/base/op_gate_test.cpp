#include "base/op_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qov::base {
namespace {

TEST(OpGate, CloseRefusesNewOperationsAndWaitsForRunningOnes) {
  OpGate gate;
  std::atomic<bool> inside{false}, finished{false};
  std::atomic<bool> release{false};
  std::thread worker([&] {
    OpGate::Op op(gate);
    ASSERT_TRUE(op);
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(gate.Close());
  EXPECT_FALSE(gate.Close());  // only the first close counts
  EXPECT_TRUE(gate.Closed());
  EXPECT_FALSE(OpGate::Op(gate));  // refused after close
  std::thread closer([&] {
    gate.WaitIdle();
    EXPECT_TRUE(finished);  // the running operation ended first
  });
  release = true;
  closer.join();
  worker.join();
}

}  // namespace
}  // namespace qov::base
