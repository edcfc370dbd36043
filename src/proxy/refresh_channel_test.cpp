#include "proxy/refresh_channel.h"

#include <gtest/gtest.h>

namespace qov::proxy {
namespace {

using K = AttemptKind;

TEST(RefreshQueue, RequestsForOneAliasMergeInEitherOrder) {
  RefreshRequest a{"gh", false, K::kEstablishing, true};
  RefreshRequest b{"gh", true, K::kRefreshing, false};
  for (auto order : {std::pair{a, b}, std::pair{b, a}}) {
    auto queue = std::make_shared<RefreshQueue>();
    RefreshChannel channel(queue, logging::Logger::Discard());
    channel.Add(order.first);
    channel.Add(order.second);
    auto drained = channel.DrainPending();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_TRUE(drained[0].forced);
    EXPECT_EQ(drained[0].kind, K::kEstablishing);
    EXPECT_FALSE(drained[0].retry);
    // Two additions, one wake-up.
    EXPECT_TRUE(channel.Signal()->TryReceive().has_value());
    EXPECT_FALSE(channel.Signal()->TryReceive().has_value());
    EXPECT_TRUE(channel.DrainPending().empty());
  }
}

TEST(RefreshQueue, RetryStaysOnlyWhenBothAreRetries) {
  RefreshRequest pending{"gh", true, K::kRefreshing, true};
  MergeRefresh(pending, {"gh", true, K::kRefreshing, true});
  EXPECT_TRUE(pending.retry);
  EXPECT_EQ(pending.kind, K::kRefreshing);
}

TEST(RefreshQueue, AHandleWithoutAQueueOnlyLogs) {
  RefreshChannel channel(nullptr, logging::Logger::Discard());
  channel.Add({"gh", true, K::kRefreshing, false});
  EXPECT_EQ(channel.Signal(), nullptr);
  EXPECT_TRUE(channel.DrainPending().empty());
}

}  // namespace
}  // namespace qov::proxy
