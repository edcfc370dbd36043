/*
 * Drives the replay callback and the re-arming of late subscribes against a test downstream server
 * whose sessions are published one after another. A typical test publishes a session, tracks a URI
 * on it, publishes the next one and then calls the callback by hand, since publishing here does
 * not run it. The server's middleware and the tracker's update hook write to one shared timeline,
 * so a single list comparison shows which session got which subscribe, and in what order. Log
 * records are found by their exact message text, so rewording a message in the replay code breaks
 * these tests.
 */
#include "proxy/replay.h"

#include <gtest/gtest.h>

#include <mutex>

#include "mcp/client.h"
#include "mcp/jsonrpc.h"
#include "mcp/transport.h"
#include "testing/proxy.h"
#include "testing/telemetry.h"

namespace qov::proxy {
namespace {

using telemetry::testing::AttrText;
using telemetry::testing::CaptureHandler;
using testing::Patience;

// Serves both as the server's own capabilities and as those handed to the callback, which replays
// nothing unless resources are announced.
mcp::ServerCapabilities Subscribable() {
  mcp::ServerCapabilities c;
  c.resources = true;
  c.resources_subscribe = true;
  return c;
}

// UINT64_MAX stands for a missing key or a value of another type, so a test expecting 0 cannot
// pass merely because the attribute is absent.
uint64_t UintAttr(const logging::Record& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key)
      if (auto* u = a.value.If<uint64_t>()) return *u;
  return UINT64_MAX;
}

// One timeline of what the downstream server received and what the tracker told the
// client: "subscribe <uri> @<session number>" and "updated <alias> <uri>".
struct Timeline {
  std::vector<std::string> Lines() {
    // The caller gets a copy made under the lock, so it can compare the lines while later events
    // are still being added.
    std::lock_guard lock(mu);
    return lines;
  }
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

struct ReplayTest : ::testing::Test {
  ReplayTest() {
    // Subscribes are answered right here and never reach the server's own handler; other methods
    // pass through to it.
    down.server.AddReceivingMiddleware([this](mcp::MethodHandler next) -> mcp::MethodHandler {
      return [this, next = std::move(next)](
                 const base::Context& ctx,
                 mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
        if (req.method != "resources/subscribe") return next(ctx, req);
        std::string uri = base::json::AsString(*base::json::Member(req.params, "uri")).value_or("");
        // Recorded before the refusal is decided, so a refused subscribe shows up in the timeline
        // too. The session lookup and the timeline have each released their own lock by the time
        // mu is taken, so no two locks nest.
        timeline.Add("subscribe " + uri + " @" + std::to_string(sessionNumber(req.session)));
        std::lock_guard lock(mu);
        // A JSON-RPC error is the one kind of failure that counts as the server declining.
        if (refuse) return base::Fail(mcp::NewJsonRpcError(-32002, "resource gone"));
        return base::json::RawJson("{}");
      };
    });
  }
  // 1 for the first session the server accepted, and so on.
  int sessionNumber(const mcp::ServerSession* s) {
    std::lock_guard lock(down.mu);
    for (size_t i = 0; i < down.sessions.size(); ++i)
      if (down.sessions[i].get() == s) return static_cast<int>(i) + 1;
    // Zero marks a session the server does not list; real numbers start at 1, so "@0" in a
    // timeline would stand out.
    return 0;
  }
  // Tracks `uri` through an establishment on the current session.
  void Track(std::string uri) {
    struct Peer final : EstablishmentPeer {
      explicit Peer(ReplayTest& t, std::string u) : test(t), uri(std::move(u)) {}
      SampleOutcome SampleSession(const base::Context& ctx) override {
        auto got = test.provided.provider->AcquireClientSession(ctx);
        return got ? SampleOutcome{*got, {}} : SampleOutcome{{}, got.error()};
      }
      SampleOutcome Subscribe(const base::Context& ctx) override {
        // The sample is returned even when the subscribe fails, so the tracker gets the error
        // together with the session it came from.
        SampleOutcome out = SampleSession(ctx);
        if (!out.err)
          if (base::Error err = out.sample.session->Subscribe(ctx, uri)) out.err = err;
        return out;
      }
      ReplayTest& test;
      std::string uri;
    } peer(*this, uri);
    // A failed assertion here returns only from this helper; the calling test carries on with its
    // next line.
    ASSERT_FALSE(tracker->Establish(Patience(), "alpha", uri, peer).err);
  }
  void Refuse(bool on) {
    std::lock_guard lock(mu);
    refuse = on;
  }
  lifecycle::PostInitCallback Callback(admission::Admit admit = {}) {
    // Every callback built here bumps the same counter, so refreshes adds up over all passes of
    // one test.
    return BuildPostInitCallback("alpha", tracker, provided.provider, std::move(admit),
                                 logging::Logger(capture), [this] { ++refreshes; });
  }
  lifecycle::SessionSample Current() { return provided.provider->PeekClientSession(); }

  // Stays ahead of the server and the tracker, whose callbacks write to it: members are destroyed
  // in reverse order, so it goes last.
  Timeline timeline;
  testing::Downstream down{"alpha", Subscribable()};
  std::shared_ptr<testing::ChannelRestarter> restarter =
      std::make_shared<testing::ChannelRestarter>();
  // Must follow restarter, because members are initialised in the order they are declared.
  testing::Provided provided = testing::NewProvided("alpha", restarter);
  std::shared_ptr<SubscriptionTracker> tracker =
      std::make_shared<SubscriptionTracker>([this](std::string_view alias, std::string_view uri) {
        timeline.Add("updated " + std::string(alias) + " " + std::string(uri));
      });
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  mcp::ServerCapabilities caps = Subscribable();
  int refreshes = 0;
  std::mutex mu;
  bool refuse = false;  // guarded by mu
};

// Tracks b before a, so the expected a-then-b replay can only come from sorting and not from the
// order of tracking. Each update must directly follow its own subscribe; two subscribes followed
// by two updates would fail.
TEST_F(ReplayTest, ANewSessionGetsEveryTrackedURIInOrderEachFollowedByAnUpdate) {
  ASSERT_EQ(provided.Publish(down), 1u);
  Track("file:///b");
  Track("file:///a");
  ASSERT_EQ(provided.Publish(down), 2u);
  EXPECT_FALSE(Callback()(Patience(), Current().session, &caps));
  EXPECT_EQ(timeline.Lines(),
            (std::vector<std::string>{"subscribe file:///b @1", "subscribe file:///a @1",
                                      "subscribe file:///a @2", "updated alpha file:///a",
                                      "subscribe file:///b @2", "updated alpha file:///b"}));
  EXPECT_EQ(refreshes, 1);
  // Replay renews the existing subscription and must not count as another subscriber.
  EXPECT_EQ(tracker->Entry("alpha", "file:///a")->count, 1);
}

// Null capabilities are treated like capabilities without resources: no subscribe is sent, yet the
// refresh runs, giving two refreshes for the two calls.
TEST_F(ReplayTest, AServerWithoutResourcesGetsNoReplayButStillARefresh) {
  ASSERT_EQ(provided.Publish(down), 1u);
  Track("file:///a");
  ASSERT_EQ(provided.Publish(down), 2u);
  mcp::ServerCapabilities tools_only;
  tools_only.tools = true;
  EXPECT_FALSE(Callback()(Patience(), Current().session, &tools_only));
  EXPECT_FALSE(Callback()(Patience(), Current().session, nullptr));
  EXPECT_EQ(timeline.Lines(), std::vector<std::string>{"subscribe file:///a @1"});
  EXPECT_EQ(refreshes, 2);
}

// Runs the same refusal twice, first from replaced session 2 and then from current session 3; only
// the second may remove the entry.
TEST_F(ReplayTest, OnlyTheCurrentSessionsRefusalDropsTheEntry) {
  ASSERT_EQ(provided.Publish(down), 1u);
  Track("file:///a");
  ASSERT_EQ(provided.Publish(down), 2u);
  auto replaced = Current().session;
  ASSERT_EQ(provided.Publish(down), 3u);
  Refuse(true);

  // Session 2 is no longer the alias's session: its answer does not count.
  EXPECT_FALSE(Callback()(Patience(), replaced, &caps));
  ASSERT_TRUE(tracker->Entry("alpha", "file:///a"));
  auto kept = capture->WithMessage(
      "a session the server has replaced declined a replayed subscription; tracking entry kept "
      "for the next session");
  ASSERT_EQ(kept.size(), 1u);
  // The replaced session is armed with generation 0 and not with its old 2, which is how an arm is
  // kept from ever counting as standing.
  EXPECT_EQ(UintAttr(kept[0], "armed_generation"), 0u);

  EXPECT_FALSE(Callback()(Patience(), Current().session, &caps));
  EXPECT_FALSE(tracker->Entry("alpha", "file:///a"));
  auto dropped =
      capture->WithMessage("downstream declined a replayed subscription; dropped from tracking");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(AttrText(dropped[0], "server"), "alpha");
  EXPECT_EQ(AttrText(dropped[0], "uri"), "file:///a");
  // A refusal, whether it counts or not, is no error of the pass, so both calls reached the
  // refresh.
  EXPECT_EQ(refreshes, 2);
}

// The closed session is still the provider's current one, so the entry survives because of the
// kind of error and not because the session was replaced.
TEST_F(ReplayTest, AClosedConnectionKeepsTheEntry) {
  ASSERT_EQ(provided.Publish(down), 1u);
  Track("file:///a");
  ASSERT_EQ(provided.Publish(down), 2u);
  auto session = Current().session;
  (void)session->Close();
  EXPECT_FALSE(Callback()(Patience(), session, &caps));
  EXPECT_TRUE(tracker->Entry("alpha", "file:///a"));
  EXPECT_EQ(capture
                ->WithMessage("replayed subscription reached no session; tracking entry kept for "
                              "the next session")
                .size(),
            1u);
  EXPECT_EQ(refreshes, 1);
}

// Admission is asked before the subscribe is sent, and its failure ends the pass with an error
// that names the URI and the alias.
TEST_F(ReplayTest, ARefusedAdmissionFailsThePassWithoutARefresh) {
  ASSERT_EQ(provided.Publish(down), 1u);
  Track("file:///a");
  base::Error busy = base::Error::New("busy");
  base::Error err =
      Callback([&](const base::Context&, std::string_view) -> base::Result<admission::Admitted> {
        return base::Fail(busy);
      })(Patience(), Current().session, &caps);
  EXPECT_TRUE(base::Is(err, busy));
  EXPECT_EQ(err.Message(), "admission for replaying subscription \"file:///a\" on \"alpha\": busy");
  EXPECT_EQ(refreshes, 0);

  // With the context already ended, the cancellation becomes the error's cause and the admission's
  // own answer is kept only in the text.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  err = Callback([&](const base::Context&, std::string_view) -> base::Result<admission::Admitted> {
    return base::Fail(busy);
  })(ended, Current().session, &caps);
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  EXPECT_EQ(err.Message(),
            "admission for replaying subscription \"file:///a\" on \"alpha\": context canceled "
            "(the admission's own answer: busy)");
}

// No admission is involved here, so the cancellation comes from the subscribe itself. It must fail
// the pass, unlike a refusal or a closed connection, while the entry stays for a later session.
TEST_F(ReplayTest, AReplayCutShortByItsContextFailsThePass) {
  ASSERT_EQ(provided.Publish(down), 1u);
  Track("file:///a");
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error err = Callback()(ended, Current().session, &caps);
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  EXPECT_TRUE(
      err.Message().starts_with("replaying subscription \"file:///a\" on \"alpha\": "
                                "context canceled"))
      << err.Message();
  EXPECT_TRUE(tracker->Entry("alpha", "file:///a"));
  EXPECT_EQ(refreshes, 0);
}

// Three sessions are published first so that the logged generations, 3 and 4, cannot be mistaken
// for a default or a first value.
TEST_F(ReplayTest, ASubscribeThatSettledOnAReplacedSessionIsReArmedOnTheCurrentOne) {
  ASSERT_EQ(provided.Publish(down), 1u);
  ASSERT_EQ(provided.Publish(down), 2u);
  ASSERT_EQ(provided.Publish(down), 3u);
  // Taken before tracking, while session 3 is current, so it names the same session the subscribe
  // is about to settle on.
  lifecycle::SessionSample settled = Current();
  Track("file:///a");
  ASSERT_EQ(provided.Publish(down), 4u);

  rearmSupersededEstablishment(Patience(), *tracker, provided.provider, logging::Logger(capture),
                               "alpha", "file:///a", settled);
  auto records = capture->WithMessage(
      "subscribe settled on a session the server has replaced; re-arming replay for the URI");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(UintAttr(records[0], "settled_generation"), 3u);
  EXPECT_EQ(UintAttr(records[0], "current_generation"), 4u);
  EXPECT_EQ(timeline.Lines(),
            (std::vector<std::string>{"subscribe file:///a @3", "subscribe file:///a @4",
                                      "updated alpha file:///a"}));

  // Standing and empty samples are left alone.
  rearmSupersededEstablishment(Patience(), *tracker, provided.provider, logging::Logger(capture),
                               "alpha", "file:///a", Current());
  rearmSupersededEstablishment(Patience(), *tracker, provided.provider, logging::Logger(capture),
                               "alpha", "file:///a", {});
  // Still the three lines and the one record from the first call, so neither of the last two calls
  // sent or logged anything.
  EXPECT_EQ(timeline.Lines().size(), 3u);
  EXPECT_EQ(capture->Records().size(), 1u);
}

// With nothing to replay on, the entry must simply stay tracked; the next session's callback then
// picks it up.
TEST_F(ReplayTest, ReArmingWithNoCurrentSessionLeavesItToTheNextOne) {
  ASSERT_EQ(provided.Publish(down), 1u);
  lifecycle::SessionSample settled = Current();
  Track("file:///a");
  // Takes the current session away without publishing another, unlike the tests above, where a
  // newer one stands in its place.
  provided.writer->Invalidate("init_timeout");
  rearmSupersededEstablishment(Patience(), *tracker, provided.provider, logging::Logger(capture),
                               "alpha", "file:///a", settled);
  auto records = capture->WithMessage(
      "subscribe settled on a session the server has replaced and the alias holds none now; the "
      "next session replays the entry");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(UintAttr(records[0], "settled_generation"), 1u);
  EXPECT_TRUE(tracker->Entry("alpha", "file:///a"));
}

// Wrapping must not hide a refusal, but a closed connection anywhere among the causes overrides
// it, even beside a genuine JSON-RPC error. A deadline and an empty error are no refusals either.
TEST(ServerDeclinedTest, OnlyAPeersJsonRpcErrorIsARefusal) {
  base::Error rpc = mcp::NewJsonRpcError(-32602, "bad uri");
  EXPECT_TRUE(serverDeclined(rpc));
  EXPECT_TRUE(serverDeclined(base::Wrap(rpc, "subscribing")));
  EXPECT_FALSE(serverDeclined(mcp::kErrConnectionClosed));
  EXPECT_FALSE(serverDeclined(base::Error::WithCauses("both", {rpc, mcp::kErrConnectionClosed})));
  EXPECT_FALSE(serverDeclined(base::kErrDeadlineExceeded));
  EXPECT_FALSE(serverDeclined({}));
}

}  // namespace
}  // namespace qov::proxy
