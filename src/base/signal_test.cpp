#include "base/signal.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/base.h"

namespace qov::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, CloseWakesEveryWaiter) {
  Signal signal;
  EXPECT_FALSE(signal.Closed());
  std::vector<Error> results(4, Error::New("not returned"));
  std::vector<std::thread> waiters;
  for (auto& result : results)
    waiters.emplace_back([&] { result = signal.Wait(WithTimeout(Context(), 5s).ctx); });
  signal.Close();
  signal.Close();  // a second close is harmless
  for (auto& t : waiters) t.join();
  for (const Error& result : results) EXPECT_FALSE(result) << result.Message();
  EXPECT_TRUE(signal.Closed());
  EXPECT_FALSE(signal.Wait(Context()));
}

// A waiter may free the signal as soon as its wait returns, while the closing thread
// is still inside Close (a sanitizer build sees any touch of the freed state).
TEST(SignalTest, AWaiterMayFreeTheSignalOnceWoken) {
  for (int i = 0; i < 200; i++) {
    auto* signal = new Signal;
    std::thread closer([signal] { signal->Close(); });
    EXPECT_FALSE(signal->Wait(Context()));
    delete signal;
    closer.join();
  }
}

TEST(SignalTest, WaitEndsWithTheContextsError) {
  for (const auto& c : testing::EndedContextCases()) {
    SCOPED_TRACE(c.name);
    Signal signal;
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context(), 20ms) : WithCancel(Context());
    Error got;
    std::thread waiter([&, ctx = ctx] { got = signal.Wait(ctx); });
    if (!c.deadline) cancel();
    waiter.join();
    EXPECT_TRUE(Is(got, c.want)) << got.Message();
    EXPECT_FALSE(signal.Closed());
    cancel();
  }
}

TEST(SignalTest, ClosedWinsOverEndedContext) {
  Signal signal;
  signal.Close();
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(signal.Wait(ctx));
}

TEST(SignalTest, OnClosedRunsOnceAndCanBeStopped) {
  Signal signal;
  std::atomic<int> ran{0}, stopped_ran{0};
  DoneCallback hook = signal.OnClosed([&] { ++ran; });
  DoneCallback stopped = signal.OnClosed([&] { ++stopped_ran; });
  EXPECT_TRUE(stopped.Stop());
  signal.Close();
  signal.Close();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  // Registered after closing: runs at once, on this thread.
  std::thread::id where;
  DoneCallback late = signal.OnClosed([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

}  // namespace
}  // namespace qov::base
