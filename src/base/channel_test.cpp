/*
 * Checks Channel first on one thread, for order, capacity, move-only items and closing, then with
 * threads that wait on a full or an empty channel. Waits are ended by Close, by a cancelled or
 * expired context, or by another thread making room or adding an item. Threads are joined before
 * their results are read, so the plain variables they write need no lock.
 */
#include "base/channel.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/base.h"

namespace qov::base {
namespace {

using namespace std::chrono_literals;

// A context that ends a wait a broken channel would never end.
Context Bounded() { return WithTimeout(Context(), 5s).ctx; }

TEST(ChannelTest, BoundedFifo) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_FALSE(ch.TryReceive());
  EXPECT_TRUE(ch.TryOffer(1));
  // An Error tests true when it holds a failure, so EXPECT_FALSE on Send means that the item was
  // queued.
  EXPECT_FALSE(ch.Send(Context(), 2));
  EXPECT_FALSE(ch.TryOffer(3));  // full
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), 1);
  auto second = ch.Receive(Context());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, MoveOnlyItems) {
  Channel<std::unique_ptr<int>> ch(2);
  EXPECT_TRUE(ch.TryOffer(std::make_unique<int>(1)));
  EXPECT_FALSE(ch.Send(Context(), std::make_unique<int>(2)));
  std::optional<std::unique_ptr<int>> first = ch.TryReceive();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);
  Result<std::unique_ptr<int>> second = ch.Receive(Context());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, 2);
}

TEST(ChannelTest, CloseDrainsThenFails) {
  Channel<int> ch(3);
  ASSERT_TRUE(ch.TryOffer(1));
  ASSERT_TRUE(ch.TryOffer(2));
  ch.Close();
  // The second Close must return quietly, as closing is idempotent.
  ch.Close();
  EXPECT_TRUE(Is(ch.Send(Context(), 3), kErrChannelClosed));
  EXPECT_FALSE(ch.TryOffer(3));
  EXPECT_EQ(ch.Receive(Context()).value_or(0), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  auto end = ch.Receive(Context());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), kErrChannelClosed));
  EXPECT_EQ(end.error().Message(), "channel closed");
}

TEST(ChannelTest, CloseWakesWaitingSenderAndReceiver) {
  // One channel is full and the other empty, so neither thread can finish before Close. The result
  // is therefore the same whether a thread is already waiting or only starts afterwards.
  Channel<int> full(1), empty(1);
  ASSERT_TRUE(full.TryOffer(0));
  Error send_err;
  Result<int> received = 0;
  std::thread sender([&] { send_err = full.Send(Bounded(), 1); });
  std::thread receiver([&] { received = empty.Receive(Bounded()); });
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
  EXPECT_TRUE(Is(send_err, kErrChannelClosed)) << send_err.Message();
  ASSERT_FALSE(received);
  EXPECT_TRUE(Is(received.error(), kErrChannelClosed));
  EXPECT_EQ(full.TryReceive(), 0);  // what was queued stays
}

TEST(ChannelTest, EndedContextEndsWaits) {
  for (const auto& c : testing::EndedContextCases()) {
    SCOPED_TRACE(c.name);
    Channel<int> full(1), empty(1);
    ASSERT_TRUE(full.TryOffer(0));
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context(), 20ms) : WithCancel(Context());
    Error send_err;
    Result<int> received = 0;
    // `ctx = ctx` copies the context out of the structured binding, so each thread holds its own.
    std::thread sender([&, ctx = ctx] { send_err = full.Send(ctx, 1); });
    std::thread receiver([&, ctx = ctx] { received = empty.Receive(ctx); });
    if (!c.deadline) cancel();
    sender.join();
    receiver.join();
    EXPECT_TRUE(Is(send_err, c.want)) << send_err.Message();
    ASSERT_FALSE(received);
    EXPECT_TRUE(Is(received.error(), c.want)) << received.error().Message();
    // The sender that gave up must not have queued its item: only the first 0 is left.
    EXPECT_EQ(full.Size(), 1u);
    // Ends the deadline case's context too; after the earlier cancel it changes nothing.
    cancel();
  }
}

TEST(ChannelTest, AvailableWorkCompletesUnderEndedContext) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  Channel<int> ch(1);
  // There is room, so Send succeeds although the context has ended. The first Receive likewise
  // finds an item; only the second would have to wait, and so reports the cancellation.
  EXPECT_FALSE(ch.Send(ctx, 1));
  EXPECT_EQ(ch.Receive(ctx).value_or(0), 1);
  EXPECT_TRUE(Is(ch.Receive(ctx).error(), kErrCanceled));
}

// Producers and consumers that keep meeting a full or an empty queue: every item
// arrives once, and each producer's items in the order sent.
TEST(ChannelTest, WaitingSendersAndReceiversHandOverEverything) {
  constexpr int kProducers = 3, kPerProducer = 300;
  Channel<int> ch(1);
  std::vector<std::vector<int>> got(2);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      // The value carries its producer: item 5 of producer 2 is 605, and 605 / 300 gives 2 again.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_FALSE(ch.Send(Bounded(), p * kPerProducer + i));
    });
  for (auto& mine : got)
    threads.emplace_back([&] {
      while (auto v = ch.Receive(Bounded())) mine.push_back(*v);
    });
  // Close has to wait until the producers are done, or their remaining sends would fail. It then
  // ends the consumers' loops, which drain what is queued first.
  for (int p = 0; p < kProducers; ++p) threads[p].join();
  ch.Close();
  for (size_t i = kProducers; i < threads.size(); ++i) threads[i].join();

  std::vector<int> all;
  for (const auto& mine : got) {
    // Starts below the smallest item, 0. Each consumer sees only some of a producer's items, but
    // those must still rise.
    std::vector<int> seen(kProducers, -1);
    for (int v : mine) {
      int p = v / kPerProducer;
      EXPECT_LT(seen[p], v) << "out of order";
      seen[p] = v;
    }
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  // Equality with 0 to 899 rules out both lost and duplicated items.
  EXPECT_EQ(all, want);
}

TEST(ChannelDeathTest, ZeroCapacityAborts) {
  // This style runs the death test in a freshly executed process instead of just forking, which
  // suits a test binary that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Channel<int>(0), "capacity must be at least 1");
}

}  // namespace
}  // namespace qov::base
