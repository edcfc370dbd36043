#include "lifecycle/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "testing/lifecycle.h"

namespace qov::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::CountingRestarter;
using testing::InMemoryServer;
using testing::Patience;

struct ProviderTest : ::testing::Test {
  SessionProviderViews Make(ShutdownSignal shutdown = {}) {
    return NewSessionProvider("github", restarter, std::move(shutdown));
  }
  // Acquires on a thread of its own; the result arrives on `results`.
  void AcquireLater(SessionProvider& provider, base::Context ctx = Patience()) {
    threads.emplace_back(
        [&provider, ctx, this] { (void)results.TryOffer(provider.AcquireClientSession(ctx)); });
  }
  base::Result<SessionSample> NextResult() {
    auto r = results.Receive(Patience());
    if (!r) return base::Fail(base::Error::New("no result"));
    return *r;
  }
  void TearDown() override {
    for (auto& t : threads) t.join();
  }

  std::shared_ptr<CountingRestarter> restarter = std::make_shared<CountingRestarter>();
  InMemoryServer server;
  base::Channel<base::Result<SessionSample>> results{16};
  std::vector<std::thread> threads;
};

TEST_F(ProviderTest, ANewProviderWaitsForTheFirstPublish) {
  auto [provider, issuer] = Make();
  SessionSample peek = provider->PeekClientSession();
  EXPECT_EQ(peek.session, nullptr);
  EXPECT_EQ(peek.generation, 0u);
  EXPECT_EQ(peek.description, "");

  AcquireLater(*provider);
  auto writer = issuer->IssueWriter("GitHub tools");
  auto session = server.Connect();
  EXPECT_EQ(writer->Publish(session), 1u);
  auto got = NextResult();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->session, session);
  EXPECT_EQ(got->generation, 1u);
  EXPECT_EQ(got->description, "GitHub tools");
  EXPECT_EQ(provider->PeekClientSession().session, session);
}

TEST_F(ProviderTest, AnOlderWriterCannotOverwriteANewerOne) {
  auto [provider, issuer] = Make();
  auto a = issuer->IssueWriter("a");
  auto b = issuer->IssueWriter("b");
  auto session_b = server.Connect();
  EXPECT_EQ(b->Publish(session_b), 1u);
  a->Invalidate("error");  // ignored: b has written
  EXPECT_EQ(a->Publish(server.Connect()), 0u);
  EXPECT_EQ(provider->PeekClientSession().session, session_b);
  EXPECT_EQ(restarter->count, 0);

  // Before the newer one has written anything, the older one's write counts.
  auto [provider2, issuer2] = Make();
  auto c = issuer2->IssueWriter("c");
  auto d = issuer2->IssueWriter("d");
  auto session_c = server.Connect();
  EXPECT_EQ(c->Publish(session_c), 1u);
  EXPECT_EQ(provider2->PeekClientSession().session, session_c);
  EXPECT_EQ(d->Publish(server.Connect()), 2u);  // and the newer one still may
}

TEST_F(ProviderTest, AStructuralStopFailsAtOnceWithoutARestart) {
  for (std::string_view reason :
       {kReasonInitTimeout, kReasonIncompatible, kReasonSourceUnavailable}) {
    auto [provider, issuer] = Make();
    auto w = issuer->IssueWriter("");
    ASSERT_NE(w->Publish(server.Connect()), 0u);
    w->Invalidate(reason);
    auto got = provider->AcquireClientSession(Patience());
    ASSERT_FALSE(got) << reason;
    EXPECT_TRUE(base::Is(got.error(), kErrServerUnavailable)) << reason;
  }
  EXPECT_EQ(restarter->count, 0);
}

TEST_F(ProviderTest, ATransientStopRequestsOneRestartForAllWaiters) {
  for (std::string_view reason : {kReasonError, kReasonCompleted, kReasonSetupFailed}) {
    restarter->count = 0;
    auto [provider, issuer] = Make();
    auto first = issuer->IssueWriter("");
    ASSERT_EQ(first->Publish(server.Connect()), 1u);
    first->Invalidate(reason);
    for (int i = 0; i < 3; ++i) AcquireLater(*provider);
    ASSERT_TRUE(restarter->requests.Receive(Patience())) << reason;  // the restart was asked for
    auto next = issuer->IssueWriter("");
    auto session = server.Connect();
    EXPECT_EQ(next->Publish(session), 2u);
    for (int i = 0; i < 3; ++i) {
      auto got = NextResult();
      ASSERT_TRUE(got) << reason << ": " << got.error().Message();
      EXPECT_EQ(got->session, session);
      EXPECT_EQ(got->generation, 2u);
    }
    EXPECT_EQ(restarter->count, 1) << reason;
    EXPECT_EQ(restarter->requests.TryReceive().value_or(""), "");
  }
}

// Start-up discovery acquires with kAcquireStartedOnlyKey: a start that has already
// failed is reported at once and never restarted, while a start still under way (the
// first one, or a writer issued after the failed one) is waited for.
TEST_F(ProviderTest, AStartedOnlyAcquireWaitsOnlyForAStartUnderWay) {
  base::Context started_only = Patience().WithValue(kAcquireStartedOnlyKey, true);
  for (std::string_view reason : {kReasonError, kReasonCompleted, kReasonSetupFailed}) {
    restarter->count = 0;
    auto [provider, issuer] = Make();
    // The first start is under way when the acquire begins; it fails while it waits.
    auto first = issuer->IssueWriter("");
    AcquireLater(*provider, started_only);
    std::this_thread::sleep_for(50ms);
    first->Invalidate(reason);
    auto failed = NextResult();
    ASSERT_FALSE(failed) << reason;
    EXPECT_TRUE(base::Is(failed.error(), kErrServerUnavailable)) << reason;

    // Stopped with no newer start: fails at once, the alias stays stopped.
    auto again = provider->AcquireClientSession(started_only);
    ASSERT_FALSE(again) << reason;
    EXPECT_TRUE(base::Is(again.error(), kErrServerUnavailable)) << reason;
    EXPECT_EQ(restarter->count, 0) << reason;

    // A newer start is under way: it is waited for and its session handed out.
    auto next = issuer->IssueWriter("");
    AcquireLater(*provider, started_only);
    std::this_thread::sleep_for(50ms);
    auto session = server.Connect();
    ASSERT_EQ(next->Publish(session), 1u);
    auto got = NextResult();
    ASSERT_TRUE(got) << reason << ": " << got.error().Message();
    EXPECT_EQ(got->session, session);
    EXPECT_EQ(restarter->count, 0) << reason;

    // Without the key the same stop still asks for a restart.
    next->Invalidate(reason);
    AcquireLater(*provider);
    ASSERT_TRUE(restarter->requests.Receive(Patience())) << reason;
    ASSERT_EQ(issuer->IssueWriter("")->Publish(server.Connect()), 2u);
    ASSERT_TRUE(NextResult()) << reason;
  }
}

// A restarter that restarts at once, in miniature: on another thread it issues a writer
// and publishes `session`, and waits (boundedly) for that to finish.
class PublishingRestarter final : public RestartRequester {
 public:
  void RestartServer(std::string_view) override {
    auto done = std::make_shared<base::Signal>();
    restarting = std::thread([this, done] {
      (void)issuer->IssueWriter("again")->Publish(session);
      done->Close();
    });
    published_meanwhile = !done->Wait(Patience(10s));
  }

  SessionWriterIssuer* issuer = nullptr;
  ClientSessionPtr session;
  std::thread restarting;
  bool published_meanwhile = false;
};

// The restart after a transient stop is asked for with the provider free: a restarter
// may publish the new session before it returns, and the waiter gets that session.
TEST_F(ProviderTest, ARestartIsAskedForWithTheProviderFree) {
  auto restarting = std::make_shared<PublishingRestarter>();
  auto [provider, issuer] = NewSessionProvider("github", restarting, {});
  restarting->issuer = issuer.get();
  restarting->session = server.Connect();
  auto first = issuer->IssueWriter("");
  ASSERT_EQ(first->Publish(server.Connect()), 1u);
  first->Invalidate(kReasonError);

  auto got = provider->AcquireClientSession(Patience());
  ASSERT_TRUE(restarting->restarting.joinable()) << "no restart was asked for";
  restarting->restarting.join();
  EXPECT_TRUE(restarting->published_meanwhile) << "the publish waited for the request";
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->session, restarting->session);
  EXPECT_EQ(got->generation, 2u);
}

TEST_F(ProviderTest, DisableFailsEveryWaiterAndOnlyWritersIssuedAfterReenableCanPublish) {
  auto [provider, issuer] = Make();
  auto current = issuer->IssueWriter("");
  for (int i = 0; i < 2; ++i) AcquireLater(*provider);
  // Let both reach their wait; a late one fails the same way, so the test holds either way.
  std::this_thread::sleep_for(20ms);
  current->Disable();
  EXPECT_TRUE(issuer->Disabled());
  for (int i = 0; i < 2; ++i) {
    auto got = NextResult();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kErrServerDisabled));
  }
  EXPECT_EQ(current->Publish(server.Connect()), 0u);  // superseded by the disable
  auto while_disabled = issuer->IssueWriter("");
  EXPECT_EQ(while_disabled->Publish(server.Connect()), 0u);
  auto got = provider->AcquireClientSession(Patience());
  EXPECT_TRUE(base::Is(got.error(), kErrServerDisabled));

  current->Reenable();
  EXPECT_FALSE(issuer->Disabled());
  EXPECT_EQ(while_disabled->Publish(server.Connect()), 0u);  // issued before the re-enable
  auto after = issuer->IssueWriter("");
  EXPECT_EQ(after->Publish(server.Connect()), 1u);
  EXPECT_EQ(restarter->count, 0);
}

TEST_F(ProviderTest, ReenableOfAnEnabledProviderChangesNothing) {
  auto [provider, issuer] = Make();
  auto w = issuer->IssueWriter("");
  w->Reenable();                                // not disabled: no ordinal consumed
  EXPECT_EQ(w->Publish(server.Connect()), 1u);  // so w is not superseded
  w->Disable();
  w->Disable();  // already disabled
  EXPECT_TRUE(issuer->Disabled());
}

TEST_F(ProviderTest, AWaiterWhoseContextEndsGetsServerUnavailable) {
  auto [provider, issuer] = Make();
  auto got = provider->AcquireClientSession(base::WithTimeout(base::Context(), 50ms).ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrServerUnavailable));
  EXPECT_FALSE(base::Is(got.error(), base::kErrDeadlineExceeded));
}

TEST_F(ProviderTest, ShutdownFailsWaitersButStillHandsOutAPublishedSession) {
  auto root = base::WithCancel(base::Context());
  auto [waiting, waiting_issuer] = Make(ShutdownSignal(root.ctx));
  auto [published, published_issuer] = Make(ShutdownSignal(root.ctx));
  auto session = server.Connect();
  ASSERT_EQ(published_issuer->IssueWriter("")->Publish(session), 1u);
  auto stopped_writer = waiting_issuer->IssueWriter("");

  AcquireLater(*waiting);  // waits until shutdown begins
  root.cancel();
  auto got = NextResult();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrServerUnavailable));
  EXPECT_EQ(published->AcquireClientSession(Patience())->session, session);

  // A transient stop during shutdown asks for no restart.
  stopped_writer->Invalidate(kReasonError);
  EXPECT_TRUE(base::Is(waiting->AcquireClientSession(Patience()).error(), kErrServerUnavailable));
  EXPECT_EQ(restarter->count, 0);
}

TEST_F(ProviderTest, PublishedFollowsTheWritersOwnPublishAndInvalidate) {
  auto [provider, issuer] = Make();
  auto a = issuer->IssueWriter("");
  EXPECT_FALSE(a->Published());
  ASSERT_EQ(a->Publish(server.Connect()), 1u);
  EXPECT_TRUE(a->Published());
  auto b = issuer->IssueWriter("");
  ASSERT_EQ(b->Publish(server.Connect()), 2u);
  a->Invalidate(kReasonError);  // superseded and ignored, yet a is no longer published
  EXPECT_FALSE(a->Published());
  EXPECT_TRUE(b->Published());
  EXPECT_NE(provider->PeekClientSession().session, nullptr);

  NopSessionWriter nop;
  EXPECT_EQ(nop.Publish(server.Connect()), 0u);
  EXPECT_FALSE(nop.Published());
}

}  // namespace
}  // namespace qov::lifecycle
