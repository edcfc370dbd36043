#include "proxy/surface_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "testing/proxy.h"

namespace qov::proxy {
namespace {

using testing::Patience;

SurfaceEvent Changed(std::string alias) { return CapabilitiesChangedEvent(std::move(alias)); }

// A full subscriber misses events without holding up the other one, and every event
// reaches the subscribers with room in the order it was sent.
TEST(SurfaceEventBrokerTest, AFullSubscriberMissesEventsTheOtherStillGets) {
  auto source = std::make_shared<SurfaceEventChannel>(kSurfaceEventChannelCapacity);
  auto small = std::make_shared<SurfaceEventChannel>(1);
  auto roomy = std::make_shared<SurfaceEventChannel>(kSurfaceEventSubscriberCapacity);
  SurfaceEventBroker broker(source, {small, nullptr, roomy});

  ASSERT_TRUE(source->TryOffer(Changed("a")));
  ASSERT_TRUE(source->TryOffer(Changed("b")));
  ASSERT_TRUE(source->TryOffer(ResourceUpdatedEvent("c", "file:///x")));
  source->Close();
  // The source drained and closed: the broker ends on its own, with no error.
  EXPECT_FALSE(broker.Serve(Patience())) << "the broker returned an error";

  std::vector<std::string> got;
  while (auto e = roomy->TryReceive()) got.push_back(e->alias + e->uri);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "cfile:///x"}));
  auto first = small->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->alias, "a");
  EXPECT_FALSE(small->TryReceive());
}

// Events sent while the broker waits are copied at once, and a cancelled context ends
// the broker without an error.
TEST(SurfaceEventBrokerTest, CopiesWhileServingAndEndsWithItsContext) {
  auto source = std::make_shared<SurfaceEventChannel>(kSurfaceEventChannelCapacity);
  auto sub = std::make_shared<SurfaceEventChannel>(kSurfaceEventSubscriberCapacity);
  SurfaceEventBroker broker(source, {sub});
  auto run = base::WithCancel(base::Context::Background());
  base::Error served = base::Error::New("not returned");
  std::thread serving([&] { served = broker.Serve(run.ctx); });

  ASSERT_TRUE(source->TryOffer(Changed("late")));
  auto copied = sub->Receive(Patience());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->alias, "late");
  run.cancel();
  serving.join();
  EXPECT_FALSE(served);
}

}  // namespace
}  // namespace qov::proxy
