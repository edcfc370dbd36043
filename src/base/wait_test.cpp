#include "base/wait.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/base.h"

namespace qov::base {
namespace {

using namespace std::chrono_literals;

struct Box {
  std::mutex mu;
  std::condition_variable cv;
  int items = 0;  // guarded by mu
};

TEST(WaitOrDoneTest, ReadyStateWinsEvenOverAnEndedContext) {
  Box box;
  box.items = 1;
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  std::unique_lock lock(box.mu);
  EXPECT_TRUE(WaitOrDone(ctx, lock, box.cv, [&] { return box.items > 0; }));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(WaitOrDoneTest, EndsWithTheContext) {
  for (const auto& c : testing::EndedContextCases()) {
    SCOPED_TRACE(c.name);
    Box box;
    auto ended = c.deadline ? WithTimeout(Context(), 20ms) : WithCancel(Context());
    std::thread canceller;
    if (!c.deadline) canceller = std::thread([cancel = ended.cancel] { cancel(); });
    std::unique_lock lock(box.mu);
    EXPECT_FALSE(WaitOrDone(ended.ctx, lock, box.cv, [&] { return box.items > 0; }));
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(ended.ctx.Err().SameAs(c.want));
    lock.unlock();
    if (canceller.joinable()) canceller.join();
  }
}

TEST(WaitOrDoneTest, ReturnsOnlyWithTheStateReadyUnderTheLock) {
  // Two consumers race for items; on every return the predicate must still hold, even
  // when the other consumer took the item while the waiter was between locks.
  Box box;
  auto [ctx, cancel] = WithTimeout(Context(), 10s);
  int taken = 0;
  bool finished = false;
  auto consumer = [&] {
    std::unique_lock lock(box.mu);
    while (WaitOrDone(ctx, lock, box.cv, [&] { return box.items > 0 || finished; })) {
      if (finished) return;
      ASSERT_GT(box.items, 0);
      --box.items;
      if (++taken == 200) {
        finished = true;
        box.cv.notify_all();
      }
    }
  };
  std::thread a(consumer), b(consumer);
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(box.mu);
    ++box.items;
    box.cv.notify_all();
  }
  a.join();
  b.join();
  EXPECT_EQ(taken, 200);
  EXPECT_FALSE(ctx.Done());  // ended by the work, not by the time limit
}

}  // namespace
}  // namespace qov::base
