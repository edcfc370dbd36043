#include "base/task_group.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal.h"

namespace qov::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, AllSucceedAndWaitCancelsTheContext) {
  TaskGroup group{Context()};
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i)
    group.Go([&](const Context& ctx) {
      ++ran;
      return ctx.Err();
    });
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(ran, 5);
  EXPECT_TRUE(Is(group.Ctx().Err(), kErrCanceled));
  EXPECT_TRUE(group.Ctx().Cause().SameAs(kErrCanceled));
}

TEST(TaskGroupTest, FirstErrorCancelsSiblings) {
  TaskGroup group{Context()};
  Error failure = Error::New("disk full");
  std::vector<Error> causes(3);
  for (auto& cause : causes)
    group.Go([&](const Context& ctx) {
      ctx.WaitFor(5s);
      cause = ctx.Cause();
      return ctx.Err();  // later errors do not replace the first
    });
  group.Go([&](const Context&) { return failure; });
  Error err = group.Wait();
  EXPECT_TRUE(err.SameAs(failure)) << err.Message();
  EXPECT_TRUE(group.Ctx().Cause().SameAs(failure));
  for (const Error& cause : causes) EXPECT_TRUE(cause.SameAs(failure)) << cause.Message();
}

TEST(TaskGroupTest, ThrowingTaskFailsTheGroup) {
  struct Case {
    const char* name;
    std::function<Error(const Context&)> task;
    const char* want;
  };
  std::vector<Case> cases = {
      {"std exception", [](const Context&) -> Error { throw std::runtime_error("boom"); },
       "task panicked: boom"},
      {"other", [](const Context&) -> Error { throw 7; }, "task panicked: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup group{Context()};
    group.Go(c.task);
    Error err = group.Wait();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(group.Ctx().Cause().SameAs(err));
  }
}

TEST(TaskGroupTest, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Context());
  TaskGroup group(parent);
  Signal started;
  group.Go([&](const Context& ctx) {
    started.Close();
    ctx.WaitFor(5s);
    return ctx.Err();
  });
  ASSERT_FALSE(started.Wait(Context()));
  cancel();
  EXPECT_TRUE(Is(group.Wait(), kErrCanceled));
}

TEST(TaskGroupTest, LimitBoundsRunningTasks) {
  constexpr int kTasks = 5;
  TaskGroup group{Context()};
  group.SetLimit(2);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, started = 0, peak = 0;
  Signal gate;
  std::thread launcher([&] {
    for (int i = 0; i < kTasks; ++i)
      group.Go([&](const Context& ctx) {
        {
          std::lock_guard lock(mu);
          ++started;
          peak = std::max(peak, ++running);
          cv.notify_all();
        }
        Error err = gate.Wait(ctx);
        std::lock_guard lock(mu);
        --running;
        return err;
      });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running >= 2; }));
  }
  // Give a launcher that ignored the limit the chance to start more.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started, 2);
  }
  gate.Close();
  launcher.join();
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(started, kTasks);
  EXPECT_EQ(peak, 2);
}

// Tasks started by tasks are joined too, also by the destructor.
TEST(TaskGroupTest, DestructorJoinsNestedTasks) {
  std::atomic<bool> inner_done{false};
  {
    TaskGroup group{Context()};
    group.Go([&](const Context&) {
      group.Go([&](const Context& ctx) {
        (void)Sleep(ctx, 10ms);
        inner_done = true;
        return Error{};
      });
      return Error{};
    });
  }
  EXPECT_TRUE(inner_done);
}

}  // namespace
}  // namespace qov::base
