#include "sandbox/quiescence.h"

#include <gtest/gtest.h>

#include <thread>

#include "sandbox/testing.h"
#include "sandbox/vm/loop.h"

namespace qov::sandbox {
namespace {

using testing::Bounded;
using testing::TestEngine;

TEST(QuiescenceTest, CountsCallsAndFiresZeroWhenTheLastLeaves) {
  quiescence gate;
  EXPECT_EQ(gate.zeroChan(), nullptr);
  ASSERT_TRUE(gate.enter());
  ASSERT_TRUE(gate.enter());
  auto zero = gate.zeroChan();
  ASSERT_NE(zero, nullptr);
  gate.leave();
  EXPECT_FALSE(zero->Closed());
  gate.leave();
  EXPECT_TRUE(zero->Closed());
  EXPECT_EQ(gate.zeroChan(), nullptr);
  // Leaving zero makes a fresh signal.
  ASSERT_TRUE(gate.enter());
  EXPECT_FALSE(gate.zeroChan()->Closed());
  gate.leave();
}

TEST(QuiescenceTest, WaitZeroWaitsForCallsAdmittedMeanwhile) {
  quiescence gate;
  ASSERT_TRUE(gate.enter());
  std::thread calls([&] {
    ASSERT_TRUE(gate.enter());  // admitted before the first one leaves
    gate.leave();
    gate.leave();
  });
  gate.waitZero(Bounded());
  EXPECT_EQ(gate.zeroChan(), nullptr);
  calls.join();
}

TEST(QuiescenceTest, CloseGateOnLoopWaitsForTheJobsQueuedBeforeIt) {
  auto loop = TestEngine().NewLoop(base::Context(), {});
  ASSERT_TRUE(loop);
  quiescence gate;
  gate.SetLoop(loop->get());
  base::Signal release;
  bool admitted_on_loop = false;
  ASSERT_TRUE((*loop)->Post([&](vm::Vm&) {
    (void)release.Wait(Bounded());
    // A job queued before the close still gets in.
    admitted_on_loop = gate.enter();
    if (admitted_on_loop) gate.leave();
  }));
  std::thread closer([&] { gate.closeGateOnLoop(Bounded()); });
  ASSERT_TRUE(gate.enter());  // not closed while the earlier job holds the loop
  gate.leave();
  release.Close();
  closer.join();
  EXPECT_TRUE(admitted_on_loop);
  EXPECT_FALSE(gate.enter());
  (*loop)->Terminate();
}

TEST(QuiescenceTest, CloseGateOnLoopClosesDirectlyWhenTheLoopHasStopped) {
  auto loop = TestEngine().NewLoop(base::Context(), {});
  ASSERT_TRUE(loop);
  (*loop)->Terminate();
  quiescence gate;
  gate.SetLoop(loop->get());
  gate.closeGateOnLoop(Bounded());
  EXPECT_FALSE(gate.enter());
}

TEST(QuiescenceTest, QuiesceNowClosesAndAwaitsTheAdmittedCalls) {
  quiescence gate;
  ASSERT_TRUE(gate.enter());
  base::Signal release;
  std::thread call([&] {
    (void)release.Wait(Bounded());
    gate.leave();
  });
  std::thread quiesce([&] { gate.quiesceNow(Bounded()); });
  release.Close();
  quiesce.join();  // returns only once the admitted call has left
  call.join();
  EXPECT_EQ(gate.zeroChan(), nullptr);
  EXPECT_FALSE(gate.enter());
}

TEST(QuiescenceDeathTest, LeavingWithoutEnteringStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        quiescence gate;
        gate.leave();
      },
      "sandbox: quiescence.leave without a matching successful enter");
}

}  // namespace
}  // namespace qov::sandbox
