#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qov::base {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kNameKey{"name"};
const ContextKey<int> kNumberKey{"number"};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelSpreadsToChildrenWithCause) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, child_cancel] = WithCancel(parent.WithValue(kNumberKey, 4));
  Error why = Error::New("shutting down");
  cancel(why);
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), kErrCanceled));
  EXPECT_TRUE(child.Cause().SameAs(why));
  EXPECT_TRUE(parent.Cause().SameAs(why));
  cancel(Error::New("later"));  // the first cancel wins
  EXPECT_TRUE(parent.Cause().SameAs(why));
  child_cancel();
}

TEST(ContextTest, ChildCancelLeavesParent) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Cause().SameAs(kErrCanceled));
  cancel();
}

TEST(ContextTest, DeadlineEndsContextAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.Cause(), kErrDeadlineExceeded));
  cancel();  // after the end: no effect
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Context(), 1h);
  auto [child, child_cancel] = WithTimeout(parent, 10h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [past, past_cancel] = WithDeadline(parent, Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(past.Err(), kErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(child.Err(), kErrCanceled));
}

TEST(ContextTest, DeadlinesFireInTheirOrderWhateverOrderTheyCameIn) {
  // The timer sleeps until the earliest deadline it knows; one that comes in earlier
  // must still end on time, also after the one waited for has gone unfired, and a later
  // one must not be ended early.
  // The pauses only let the timer thread go to sleep in between; nothing is timed.
  auto [late, late_cancel] = WithTimeout(Context(), 1h);
  std::this_thread::sleep_for(20ms);
  {
    auto [gone, gone_cancel] = WithTimeout(Context(), 10min);
    std::this_thread::sleep_for(20ms);
    gone_cancel();
  }
  std::this_thread::sleep_for(20ms);
  // Watched through their callbacks, which only the timer runs (a wait on the context
  // itself would see its deadline pass without the timer).
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  std::vector<CancelableContext> soon;
  std::vector<DoneCallback> watches;
  for (auto d : {200ms, 40ms, 120ms}) {
    soon.push_back(WithTimeout(Context(), d));
    watches.push_back(soon.back().ctx.OnDone([&] {
      std::lock_guard lock(mu);
      ++ended;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ended == 3; })) << ended << " of 3 ended";
  }
  for (auto& c : soon) EXPECT_TRUE(Is(c.ctx.Err(), kErrDeadlineExceeded));
  EXPECT_FALSE(late.Done());
  for (auto& w : watches) w.Stop();
  for (auto& c : soon) c.cancel();
  late_cancel();
}

TEST(ContextTest, ValuesAreScopedAndSurviveWithoutCancel) {
  Context base = Context().WithValue(kNameKey, std::string("qov"));
  auto [ctx, cancel] = WithCancel(base.WithValue(kNumberKey, 7));
  ASSERT_NE(ctx.Value(kNameKey), nullptr);
  EXPECT_EQ(*ctx.Value(kNameKey), "qov");
  EXPECT_EQ(*ctx.Value(kNumberKey), 7);
  EXPECT_EQ(base.Value(kNumberKey), nullptr);
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kNumberKey), 7);
  // Shadowing: the nearest value wins.
  EXPECT_EQ(*ctx.WithValue(kNumberKey, 8).Value(kNumberKey), 8);
}

TEST(ContextTest, OnDoneRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> ran{0}, stopped_ran{0};
  DoneCallback a = ctx.OnDone([&] { ++ran; });
  DoneCallback b = ctx.OnDone([&] { ++stopped_ran; });
  EXPECT_TRUE(b.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  EXPECT_FALSE(a.Stop());  // already ran
  // Registering on an ended context runs at once.
  int late = 0;
  DoneCallback c = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> entered{false}, finished{false};
  DoneCallback cb = ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  cb.Stop();
  EXPECT_TRUE(finished);  // Stop returned only after the callback ended
  t.join();
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = WithCancel(Context());
    std::thread canceller([c = cancel] { c(); });
    std::vector<Context> children;
    for (int i = 0; i < 20; ++i) children.push_back(WithCancel(parent).ctx);
    canceller.join();
    for (auto& c : children) EXPECT_TRUE(c.Done());
  }
}

TEST(ContextTest, SleepReturnsContextError) {
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_TRUE(Is(Sleep(ctx, 10s), kErrDeadlineExceeded));
  EXPECT_FALSE(Sleep(Context(), 1ms));
}

}  // namespace
}  // namespace qov::base
