#include "proxy/subscriptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "testing/proxy.h"

namespace qov::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Patience;

// A peer that records which downstream step ran and answers with a set outcome; with a
// gate it stays inside its step until the gate opens.
struct FakePeer final : EstablishmentPeer, WithdrawalPeer {
  SampleOutcome SampleSession(const base::Context&) override { return step("sample"); }
  SampleOutcome Subscribe(const base::Context&) override { return step("subscribe"); }
  SampleOutcome Unsubscribe(const base::Context&) override { return step("unsubscribe"); }

  SampleOutcome step(std::string name) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(name));
    }
    entered.Close();
    if (gate) (void)gate->Wait(Patience());
    return {sample, fail_with};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  lifecycle::SessionSample sample;
  base::Error fail_with;
  std::shared_ptr<base::Signal> gate;
  base::Signal entered;
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
};

// The notifications the tracker sent, as "alias uri".
struct Notes {
  ResourceUpdateNotifier Notifier() {
    return [this](std::string_view alias, std::string_view uri) {
      std::lock_guard lock(mu);
      seen.push_back(std::string(alias) + " " + std::string(uri));
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// The tracker reads a sample's generation only when it carries a session.
struct SubscriptionTrackerTest : ::testing::Test {
  lifecycle::SessionSample SampleAt(uint64_t generation) { return {session, generation, ""}; }
  testing::Downstream down{"alpha"};
  lifecycle::ClientSessionPtr session = down.Connect();
};

TEST_F(SubscriptionTrackerTest, CountsEstablishmentsAndTalksDownstreamOnlyAtTheEdges) {
  SubscriptionTracker tracker;
  FakePeer peer;
  peer.sample = SampleAt(3);
  EXPECT_FALSE(tracker.Establish(Patience(), "alpha", "file:///a", peer).err);
  EXPECT_FALSE(tracker.Establish(Patience(), "alpha", "file:///a", peer).err);
  EXPECT_EQ(peer.Calls(), (std::vector<std::string>{"subscribe", "sample"}));
  ASSERT_TRUE(tracker.Entry("alpha", "file:///a"));
  EXPECT_EQ(tracker.Entry("alpha", "file:///a")->count, 2);
  EXPECT_EQ(tracker.Entry("alpha", "file:///a")->generation, 3u);

  EXPECT_FALSE(tracker.Withdraw(Patience(), "alpha", "file:///a", peer));
  EXPECT_EQ(tracker.Entry("alpha", "file:///a")->count, 1);
  EXPECT_FALSE(tracker.Withdraw(Patience(), "alpha", "file:///a", peer));
  EXPECT_EQ(peer.Calls(),
            (std::vector<std::string>{"subscribe", "sample", "sample", "unsubscribe"}));
  EXPECT_FALSE(tracker.Entry("alpha", "file:///a"));
  EXPECT_EQ(tracker.TrackedURIs("alpha"), 0u);
}

TEST_F(SubscriptionTrackerTest, AFailedFirstSubscribeIsNotCountedAndTheNextOneTriesAgain) {
  SubscriptionTracker tracker;
  FakePeer failing;
  failing.sample = SampleAt(1);
  failing.fail_with = base::Error::New("refused");
  SampleOutcome first = tracker.Establish(Patience(), "alpha", "file:///a", failing);
  EXPECT_TRUE(base::Is(first.err, failing.fail_with));
  EXPECT_FALSE(tracker.Entry("alpha", "file:///a"));

  FakePeer ok;
  ok.sample = SampleAt(1);
  EXPECT_FALSE(tracker.Establish(Patience(), "alpha", "file:///a", ok).err);
  EXPECT_EQ(ok.Calls(), std::vector<std::string>{"subscribe"});
  EXPECT_EQ(tracker.Entry("alpha", "file:///a")->count, 1);
}

TEST_F(SubscriptionTrackerTest, LaterFailuresStillMoveTheCount) {
  SubscriptionTracker tracker;
  FakePeer peer;
  peer.sample = SampleAt(2);
  ASSERT_FALSE(tracker.Establish(Patience(), "alpha", "file:///a", peer).err);

  // A standing subscription counts the client's request even when no session answers;
  // the entry keeps the generation it had.
  FakePeer no_session;
  no_session.fail_with = lifecycle::kErrServerUnavailable;
  EXPECT_TRUE(tracker.Establish(Patience(), "alpha", "file:///a", no_session).err);
  EXPECT_EQ(tracker.Entry("alpha", "file:///a")->count, 2);
  EXPECT_EQ(tracker.Entry("alpha", "file:///a")->generation, 2u);

  EXPECT_TRUE(tracker.Withdraw(Patience(), "alpha", "file:///a", no_session));
  EXPECT_TRUE(tracker.Withdraw(Patience(), "alpha", "file:///a", no_session));
  EXPECT_FALSE(tracker.Entry("alpha", "file:///a"));
  EXPECT_EQ(no_session.Calls(), (std::vector<std::string>{"sample", "sample", "unsubscribe"}));
}

TEST_F(SubscriptionTrackerTest, WithdrawingAnUntrackedURISendsNothing) {
  SubscriptionTracker tracker;
  FakePeer peer;
  base::Error err = tracker.Withdraw(Patience(), "alpha", "file:///a", peer);
  EXPECT_TRUE(base::Is(err, kErrNoTrackedEstablishment));
  EXPECT_EQ(err.Message(), "no tracked establishment to withdraw: alpha file:///a");
  EXPECT_TRUE(peer.Calls().empty());
}

TEST_F(SubscriptionTrackerTest, OnlyASuccessfulReEstablishmentAfterAWithdrawalNotifies) {
  Notes notes;
  SubscriptionTracker tracker(notes.Notifier());
  FakePeer ok;
  ok.sample = SampleAt(1);
  ASSERT_FALSE(tracker.Establish(Patience(), "alpha", "file:///a", ok).err);
  EXPECT_TRUE(notes.Seen().empty());
  ASSERT_FALSE(tracker.Withdraw(Patience(), "alpha", "file:///a", ok));

  FakePeer failing;
  failing.fail_with = base::Error::New("refused");
  EXPECT_TRUE(tracker.Establish(Patience(), "alpha", "file:///a", failing).err);
  EXPECT_TRUE(notes.Seen().empty());

  ASSERT_FALSE(tracker.Establish(Patience(), "alpha", "file:///a", ok).err);
  EXPECT_EQ(notes.Seen(), std::vector<std::string>{"alpha file:///a"});
  ASSERT_FALSE(tracker.Establish(Patience(), "alpha", "file:///a", ok).err);
  EXPECT_EQ(notes.Seen().size(), 1u);
}

TEST_F(SubscriptionTrackerTest, ReplayKeepsNotifiesOrEvictsAsTheSendDecides) {
  Notes notes;
  SubscriptionTracker tracker(notes.Notifier());
  FakePeer ok;
  ok.sample = SampleAt(1);

  int sends = 0;
  ReplaySend keep = [&](const base::Context&) -> ReplayOutcome {
    ++sends;
    return {ReplayVerdict::kKeep, {}};
  };
  // Untracked: the send never runs.
  EXPECT_FALSE(tracker.ReplaySubscription(Patience(), "alpha", "file:///a", keep));
  EXPECT_EQ(sends, 0);

  ASSERT_FALSE(tracker.Establish(Patience(), "alpha", "file:///a", ok).err);
  EXPECT_FALSE(tracker.ReplaySubscription(Patience(), "alpha", "file:///a", keep));
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(notes.Seen(), std::vector<std::string>{"alpha file:///a"});

  base::Error unreachable = base::Error::New("no session");
  EXPECT_TRUE(base::Is(tracker.ReplaySubscription(Patience(), "alpha", "file:///a",
                                                  [&](const base::Context&) -> ReplayOutcome {
                                                    return {ReplayVerdict::kKeep, unreachable};
                                                  }),
                       unreachable));
  EXPECT_EQ(notes.Seen().size(), 1u);
  EXPECT_EQ(tracker.Entry("alpha", "file:///a")->count, 1);

  base::Error declined = base::Error::New("declined");
  EXPECT_TRUE(base::Is(tracker.ReplaySubscription(Patience(), "alpha", "file:///a",
                                                  [&](const base::Context&) -> ReplayOutcome {
                                                    return {ReplayVerdict::kEvict, declined};
                                                  }),
                       declined));
  EXPECT_FALSE(tracker.Entry("alpha", "file:///a"));
  // An eviction leaves no gap: subscribing again is a plain first subscription.
  ASSERT_FALSE(tracker.Establish(Patience(), "alpha", "file:///a", ok).err);
  EXPECT_EQ(notes.Seen().size(), 1u);
}

TEST_F(SubscriptionTrackerTest, ActiveSubscriptionsAreSortedPerAlias) {
  SubscriptionTracker tracker;
  FakePeer ok;
  for (const char* uri : {"file:///b", "file:///a"})
    ASSERT_FALSE(tracker.Establish(Patience(), "alpha", uri, ok).err);
  ASSERT_FALSE(tracker.Establish(Patience(), "beta", "file:///c", ok).err);
  EXPECT_EQ(tracker.ActiveSubscriptions("alpha"),
            (std::vector<std::string>{"file:///a", "file:///b"}));
  EXPECT_EQ(tracker.TrackedURIs("alpha"), 2u);
  EXPECT_TRUE(tracker.ActiveSubscriptions("gamma").empty());
}

TEST_F(SubscriptionTrackerTest, SectionsSerialiseOnePairAndNotTwoPairs) {
  SubscriptionTracker tracker;
  FakePeer blocked;
  blocked.gate = std::make_shared<base::Signal>();
  std::thread holder([&] { (void)tracker.Establish(Patience(), "alpha", "file:///a", blocked); });
  ASSERT_FALSE(blocked.entered.Wait(Patience()));

  // Another pair is not held up by the one inside its section.
  FakePeer other;
  EXPECT_FALSE(tracker.Establish(Patience(), "alpha", "file:///b", other).err);
  EXPECT_EQ(other.Calls(), std::vector<std::string>{"subscribe"});

  // The same pair waits; a waiter whose context ends gives up and changes nothing.
  FakePeer waiter;
  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  SampleOutcome out = tracker.Establish(short_ctx, "alpha", "file:///a", waiter);
  cancel();
  EXPECT_TRUE(base::Is(out.err, base::kErrDeadlineExceeded));
  EXPECT_EQ(out.err.Message(),
            "subscription section for alpha file:///a: context deadline exceeded");
  EXPECT_TRUE(waiter.Calls().empty());
  EXPECT_EQ(tracker.OpenSections(), 1u);

  blocked.gate->Close();
  holder.join();
  EXPECT_EQ(tracker.Entry("alpha", "file:///a")->count, 1);
  EXPECT_EQ(tracker.OpenSections(), 0u);
}

TEST_F(SubscriptionTrackerTest, WaitersOfOnePairEachGetTheirTurn) {
  SubscriptionTracker tracker;
  FakePeer blocked;
  blocked.gate = std::make_shared<base::Signal>();
  std::thread holder([&] { (void)tracker.Establish(Patience(), "alpha", "file:///a", blocked); });
  ASSERT_FALSE(blocked.entered.Wait(Patience()));

  constexpr int kWaiters = 8;
  std::vector<std::thread> waiters;
  FakePeer counted;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back(
        [&] { (void)tracker.Establish(Patience(), "alpha", "file:///a", counted); });
  blocked.gate->Close();
  holder.join();
  for (auto& t : waiters) t.join();
  // Inside the section each saw the count the one before it left: one subscribe in all.
  EXPECT_EQ(tracker.Entry("alpha", "file:///a")->count, kWaiters + 1);
  EXPECT_EQ(counted.Calls(), std::vector<std::string>(kWaiters, "sample"));
  EXPECT_EQ(tracker.OpenSections(), 0u);
}

TEST_F(SubscriptionTrackerTest, SurfaceEventNotifierOffersAResourceUpdate) {
  auto events = std::make_shared<SurfaceEventChannel>(1);
  auto out = std::make_shared<base::StringWriter>();
  logging::Logger logger(
      std::make_shared<logging::LineHandler>(logging::NewTextFormatter(), logging::Level::kDebug,
                                             std::vector<std::shared_ptr<base::Writer>>{out}));
  ResourceUpdateNotifier notify = NewSurfaceEventNotifier(events, logger);
  notify("alpha", "file:///a");
  EXPECT_EQ(out->Text(), "");
  notify("alpha", "file:///b");  // full: dropped, not waited for
  EXPECT_NE(out->Text().find("level=WARN msg=\"surface event channel full; a resource-updated "
                             "notification was dropped\" component=proxy server=alpha "
                             "uri=file:///b"),
            std::string::npos)
      << out->Text();
  auto got = events->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->variant, SurfaceEventVariant::kResourceUpdated);
  EXPECT_EQ(got->alias, "alpha");
  EXPECT_EQ(got->uri, "file:///a");
  EXPECT_FALSE(events->TryReceive());
  EXPECT_FALSE(NewSurfaceEventNotifier(nullptr));
}

}  // namespace
}  // namespace qov::proxy
