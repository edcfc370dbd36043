/*
 * Runs the subscribe, unsubscribe and completion handlers against a recording downstream server.
 * Most tests compare the error a handler returned, the requests the server saw and the count left
 * in the tracker. The fixture files two aliases in the side index but gives a session provider to
 * one, so a name can be routable, unroutable or known without a server. Both subscription handlers
 * share one tracker, which lets a test establish through one and withdraw through the other.
 * Server refusals are switched on under the recorder's mutex, and a missing session is produced by
 * invalidating the provider's writer.
 */
#include "proxy/subscription_handlers.h"

#include <gtest/gtest.h>

#include <mutex>

#include "admission/admission.h"
#include "lifecycle/health.h"
#include "mcp/jsonrpc.h"
#include "proxy/errors.h"
#include "proxy/names.h"
#include "testing/proxy.h"
#include "testing/telemetry.h"

namespace qov::proxy {
namespace {

using namespace std::chrono_literals;
using telemetry::testing::AttrText;
using telemetry::testing::CaptureHandler;
using testing::Patience;

mcp::ServerCapabilities Subscribable() {
  mcp::ServerCapabilities c;
  c.resources = true;
  c.resources_subscribe = true;
  c.completions = true;
  return c;
}

// A downstream server that records the subscribe, unsubscribe and completion requests
// it receives ("subscribe file:///a", or the completion's params) and answers them, or
// refuses them with a JSON-RPC error while `refuse` is set.
struct Recorded {
  // The middleware captures `this`, so the object must stay at its address while `down` serves
  // requests. The mutex member already rules out copying and moving it.
  explicit Recorded(std::string name) : down(std::move(name), Subscribable()) {
    down.server.AddReceivingMiddleware([this](mcp::MethodHandler next) -> mcp::MethodHandler {
      return [this, next = std::move(next)](
                 const base::Context& ctx,
                 mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
        bool subscription =
            req.method == "resources/subscribe" || req.method == "resources/unsubscribe";
        // Other methods pass through unrecorded, so `seen` holds only what the handlers under test
        // sent.
        if (!subscription && req.method != "completion/complete") return next(ctx, req);
        std::lock_guard lock(mu);
        if (subscription) {
          std::string uri =
              base::json::AsString(*base::json::Member(req.params, "uri")).value_or("");
          seen.push_back(req.method.substr(req.method.find('/') + 1) + " " + uri);
        } else {
          // The raw params text is kept, so the completion tests compare the forwarded JSON
          // exactly, member order included.
          seen.push_back(req.params);
        }
        // The request is already in `seen` at this point, so a refused attempt still counts as one
        // that reached the server.
        if (refuse) return base::Fail(mcp::NewJsonRpcError(-32001, "refused here"));
        if (subscription) return base::json::RawJson("{}");
        return base::json::RawJson(R"({"completion":{"values":["python"]}})");
      };
    });
  }
  // Returns a copy made under the lock, so a test can inspect it without racing the middleware's
  // appends.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  testing::Downstream down;
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  bool refuse = false;            // guarded by mu
};

mcp::JsonObject Resource(std::string_view uri) {
  mcp::JsonObject r;
  r.SetString("uri", uri).SetString("name", "r");
  return r;
}

ServerCapabilities Record(std::vector<mcp::JsonObject> resources) {
  ServerCapabilities r;
  r.resources = std::move(resources);
  return r;
}

// Leaves the tracer provider and the server-meta lookup at their defaults; the completion handler
// accepts null for either.
SurfaceDeps HealthOnly(std::shared_ptr<lifecycle::HealthRegistry> health) {
  SurfaceDeps d;
  d.health = NewHealthQuerier(std::move(health));
  d.surface = lifecycle::Surface::kStdio;
  return d;
}

// The method says subscribe even when the request goes to the unsubscribe handler. That works
// because the handler that was called decides what is sent downstream, not this field.
mcp::ServerRequest UriRequest(std::string_view uri) {
  base::json::Writer w;
  w.BeginObject().Member("uri", uri).EndObject();
  return {nullptr, "resources/subscribe", w.Take(), "1"};
}

// Member order matters: the two handlers are built by their initializers from `querier`,
// `tracker`, `index` and `capture`, so those must be declared above them. The constructor body
// then fills the index and querier that the handlers already share.
struct HandlersTest : ::testing::Test {
  HandlersTest() {
    EXPECT_FALSE(index->Commit("alpha", 0, Record({Resource("alpha+file:///readme")}), {1, ""}));
    // In the side index but without a session provider.
    EXPECT_FALSE(index->Commit("orphan", 0, Record({Resource("orphan+x://y")}), {1, ""}));
    alpha.Publish(server.down);
    querier->Set("alpha", alpha.provider);
  }
  // Takes the server's mutex because the middleware reads `refuse` under it.
  void Refuse(bool on) {
    std::lock_guard lock(server.mu);
    server.refuse = on;
  }
  base::Error Subscribe(std::string_view uri, base::Context ctx = Patience()) {
    return subscribe(ctx, UriRequest(uri));
  }
  base::Error Unsubscribe(std::string_view uri, base::Context ctx = Patience()) {
    return unsubscribe(ctx, UriRequest(uri));
  }

  std::shared_ptr<testing::ChannelRestarter> restarter =
      std::make_shared<testing::ChannelRestarter>();
  Recorded server{"alpha"};
  testing::Provided alpha = testing::NewProvided("alpha", restarter);
  std::shared_ptr<testing::MapQuerier> querier = std::make_shared<testing::MapQuerier>();
  std::shared_ptr<SideIndex> index = std::make_shared<SideIndex>();
  std::shared_ptr<SubscriptionTracker> tracker = std::make_shared<SubscriptionTracker>();
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  // No admission source is given here; the admission test builds its own handler with a real one.
  SubscriptionHandler subscribe = NewSubscribeHandler(
      querier, tracker, index, nullptr, lifecycle::Surface::kStdio, logging::Logger(capture));
  SubscriptionHandler unsubscribe = NewUnsubscribeHandler(
      querier, tracker, index, nullptr, lifecycle::Surface::kStdio, logging::Logger(capture));
};

// Each case goes through both handlers, since subscribe and unsubscribe must refuse the same names
// in the same way.
TEST_F(HandlersTest, RefusesWhatItCannotRouteBeforeTouchingTheTracker) {
  struct Case {
    std::string uri;
    std::string reason;  // of the bare-URI refusal; empty: the unknown-server error
  };
  const std::vector<Case> cases{
      {"file:///readme", "requires_prefixed"},
      {"nobody://x", "unattributable"},
      {"ghost+file:///readme", "unattributable"},  // not an alias: bare
      {"orphan+x://y", ""},
  };
  for (const Case& c : cases) {
    for (const auto& handler : {subscribe, unsubscribe}) {
      SCOPED_TRACE(c.uri);
      base::Error r = handler(Patience(), UriRequest(c.uri));
      ASSERT_FALSE(r.Ok());
      if (c.reason.empty()) {
        EXPECT_TRUE(base::Is(r, kErrUnknownServer));
        continue;
      }
      const auto* rpc = base::As<mcp::JsonRpcError>(r);
      ASSERT_TRUE(rpc);
      EXPECT_EQ(rpc->code, mcp::kInvalidParams);
      EXPECT_EQ(base::json::AsString(*base::json::Member(rpc->data, "reason")), c.reason);
    }
  }
  EXPECT_TRUE(server.Seen().empty());
  // A refused subscribe must leave no entry, or a later one would find a count above 0 and only
  // sample the session.
  EXPECT_EQ(tracker->TrackedURIs("alpha"), 0u);
  EXPECT_EQ(tracker->TrackedURIs("orphan"), 0u);
}

TEST_F(HandlersTest, RepeatedSubscriptionsReachTheServerOnceUnprefixed) {
  ASSERT_TRUE(Subscribe("alpha+file:///readme").Ok());
  ASSERT_TRUE(Subscribe("alpha+file:///readme").Ok());
  EXPECT_EQ(server.Seen(), std::vector<std::string>{"subscribe file:///readme"});
  // The first call took the count from 0 to 1 and sent the request; the second took it from 1 to 2
  // and only sampled the session.
  EXPECT_EQ(tracker->Entry("alpha", "file:///readme")->count, 2);

  ASSERT_TRUE(Unsubscribe("alpha+file:///readme").Ok());
  // Going from 2 to 1 sends nothing, so the server still has the single subscribe.
  EXPECT_EQ(server.Seen().size(), 1u);
  ASSERT_TRUE(Unsubscribe("alpha+file:///readme").Ok());
  EXPECT_EQ(server.Seen(),
            (std::vector<std::string>{"subscribe file:///readme", "unsubscribe file:///readme"}));
  EXPECT_FALSE(tracker->Entry("alpha", "file:///readme"));
}

// Had the refused attempt been counted, the second subscribe would find a count of 1, skip the
// server and report success.
TEST_F(HandlersTest, AFailedFirstSubscribeIsSentAgainNextTime) {
  Refuse(true);
  base::Error first = Subscribe("alpha+file:///readme");
  ASSERT_FALSE(first.Ok());
  const auto* rpc = base::As<mcp::JsonRpcError>(first);
  ASSERT_TRUE(rpc);
  // The server's own code survives, and the handler adds the alias to the error data as
  // `qov_server`.
  EXPECT_EQ(rpc->code, -32001);
  EXPECT_EQ(base::json::AsString(*base::json::Member(rpc->data, "qov_server")), "alpha");
  EXPECT_FALSE(tracker->Entry("alpha", "file:///readme"));

  Refuse(false);
  ASSERT_TRUE(Subscribe("alpha+file:///readme").Ok());
  // Two sends but a count of 1: the refused attempt was recorded by the server and not by the
  // tracker.
  EXPECT_EQ(server.Seen(),
            (std::vector<std::string>{"subscribe file:///readme", "subscribe file:///readme"}));
  EXPECT_EQ(tracker->Entry("alpha", "file:///readme")->count, 1);
}

// The returned error wraps the sentinel with the alias and URI, so it is matched with `base::Is`
// and not by its text.
TEST_F(HandlersTest, UnsubscribingAnUntrackedURISendsNothingAndWarns) {
  base::Error r = Unsubscribe("alpha+file:///readme");
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(base::Is(r, kErrNoTrackedEstablishment));
  EXPECT_TRUE(server.Seen().empty());
  auto records = capture->WithMessage(
      "unsubscribe names a URI the tracking set counts no establishment for; sent nothing "
      "downstream");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::kWarn);
  EXPECT_EQ(AttrText(records[0], "server"), "alpha");
  // The log names the downstream URI, not the prefixed one the client sent.
  EXPECT_EQ(AttrText(records[0], "uri"), "file:///readme");
}

// The withdrawal finds a count of 1, fails to get a session to unsubscribe on, and still files 0,
// which removes the entry.
TEST_F(HandlersTest, ACancelledUnsubscribeStillTakesTheCountDown) {
  ASSERT_TRUE(Subscribe("alpha+file:///readme").Ok());
  // Must come after the subscribe, which needs the session to bring the count to 1.
  alpha.writer->Invalidate("init_timeout");  // no session to be had
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error r = Unsubscribe("alpha+file:///readme", ctx);
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(tracker->Entry("alpha", "file:///readme"));
  EXPECT_EQ(capture->WithMessage("no session to unsubscribe on; took the count down by one").size(),
            1u);
  EXPECT_EQ(server.Seen(), std::vector<std::string>{"subscribe file:///readme"});
}

// Unlike a refused first subscribe, a refused unsubscribe still changes the count, because the
// client no longer holds the subscription whatever the server answers.
TEST_F(HandlersTest, AFailedDownstreamUnsubscribeIsAttributedAndTheCountMovesRegardless) {
  ASSERT_TRUE(Subscribe("alpha+file:///readme").Ok());
  Refuse(true);
  base::Error r = Unsubscribe("alpha+file:///readme");
  ASSERT_FALSE(r.Ok());
  const auto* rpc = base::As<mcp::JsonRpcError>(r);
  ASSERT_TRUE(rpc);
  EXPECT_EQ(base::json::AsString(*base::json::Member(rpc->data, "qov_server")), "alpha");
  EXPECT_FALSE(tracker->Entry("alpha", "file:///readme"));
  EXPECT_EQ(capture
                ->WithMessage("downstream unsubscribe failed; the count moved on the client's "
                              "withdrawal regardless")
                .size(),
            1u);
}

// Checks that the hold is taken before the tracker or server is touched, and given back once the
// handler returns.
TEST_F(HandlersTest, SubscribeHoldsTheSurfaceAdmission) {
  admission::Admission adm(logging::Logger::Discard());
  // Every surface gets the same exclusive hold on `adm`. The lambdas capture it by reference, so
  // it has to outlive `held`.
  auto admit_for = [&adm](lifecycle::Surface) -> admission::Admit {
    return [&adm](const base::Context& ctx, std::string_view alias) {
      return adm.Exclusive(ctx, alias);
    };
  };
  auto held = NewSubscribeHandler(querier, tracker, index, admit_for, lifecycle::Surface::kStdio,
                                  logging::Logger::Discard());
  // With alpha's hold taken here, the handler can only wait until its 100 ms context runs out.
  auto other = adm.Exclusive(Patience(), "alpha");
  ASSERT_TRUE(other);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  base::Error refused = held(ctx, UriRequest("alpha+file:///readme"));
  cancel();
  ASSERT_FALSE(refused.Ok());
  EXPECT_TRUE(server.Seen().empty());
  EXPECT_FALSE(tracker->Entry("alpha", "file:///readme"));

  admission::Release(other->hold);
  ASSERT_TRUE(held(Patience(), UriRequest("alpha+file:///readme")).Ok());
  // A default time point stands for no exclusive holder, so this fails if the handler kept its
  // hold.
  EXPECT_EQ(adm.ExclusiveHeld("alpha"), std::chrono::system_clock::time_point{});
}

// Base members are built first, so `querier`, `index` and `capture` exist when `complete` is
// initialised; `health` is declared above it for the same reason.
struct CompletionTest : HandlersTest {
  // `ref` is pasted in as raw JSON. The `_meta` member is there so that the routing test can show
  // it is not forwarded.
  base::Result<base::json::RawJson> Complete(std::string ref) {
    mcp::ServerRequest req{
        nullptr, "completion/complete",
        R"({"ref":)" + ref +
            R"(,"argument":{"name":"lang","value":"py"},"context":{"arguments":{"a":"b"}},"_meta":{"progressToken":1}})",
        "1"};
    return complete(Patience(), req);
  }
  std::shared_ptr<lifecycle::HealthRegistry> health = std::make_shared<lifecycle::HealthRegistry>();
  CompletionHandler complete =
      NewCompletionHandler(querier, index, nullptr, logging::Logger(capture), HealthOnly(health));
};

TEST_F(CompletionTest, RoutesByReferenceTypeWithTheDownstreamName) {
  struct Case {
    std::string ref;
    std::string sent_ref;  // empty: refused
    std::string error;     // a part of the refusal's text
  };
  // A prompt name is split at its first "__": "alpha__code__review" goes to alpha as
  // "code__review", while "review" has no separator and is malformed. The "{path}" template is not
  // in the index, yet it routes by its alias alone.
  const std::vector<Case> cases{
      {R"({"type":"ref/prompt","name":"alpha__review"})",
       R"({"type":"ref/prompt","name":"review"})", ""},
      {R"({"type":"ref/prompt","name":"alpha__code__review"})",
       R"({"type":"ref/prompt","name":"code__review"})", ""},
      {R"({"type":"ref/resource","uri":"alpha+file:///{path}"})",
       R"({"type":"ref/resource","uri":"file:///{path}"})", ""},
      {R"({"type":"ref/prompt","name":"review"})", "",
       "unprefix completion prompt ref: \"review\": malformed prefixed name"},
      {R"({"type":"ref/resource","uri":"file:///readme"})", "", "missing a server prefix"},
      {R"({"type":"ref/prompt","name":"orphan__review"})", "", "unknown server alias"},
      {R"({"type":"ref/tool","name":"alpha__x"})", "", "\"ref/tool\": unknown completion ref type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // The recorder is shared by all cases, so each one compares against the number of requests
    // seen before it.
    size_t before = server.Seen().size();
    auto r = Complete(c.ref);
    if (c.sent_ref.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      EXPECT_EQ(server.Seen().size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, R"({"completion":{"values":["python"]}})");
    ASSERT_EQ(server.Seen().size(), before + 1);
    // Only the name or URI inside `ref` changes; `argument` and `context` arrive as sent, and
    // `_meta` is gone.
    EXPECT_EQ(server.Seen().back(),
              R"({"ref":)" + c.sent_ref +
                  R"(,"argument":{"name":"lang","value":"py"},"context":{"arguments":{"a":"b"}}})");
  }
  // The reference has neither name nor URI, so the type alone must be enough to refuse it.
  EXPECT_TRUE(base::Is(Complete(R"({"type":"ref/x"})").error(), kErrUnknownCompletionRefType));
  auto bare = Complete(R"({"type":"ref/resource","uri":"file:///readme"})");
  const auto* rpc = base::As<mcp::JsonRpcError>(bare.error());
  ASSERT_TRUE(rpc);
  EXPECT_EQ(base::json::AsString(*base::json::Member(rpc->data, "reason")), "requires_prefixed");
}

TEST_F(CompletionTest, ADownstreamErrorIsAttributedAndNoSessionIsUnavailable) {
  Refuse(true);
  auto refused = Complete(R"({"type":"ref/prompt","name":"alpha__review"})");
  ASSERT_FALSE(refused);
  const auto* rpc = base::As<mcp::JsonRpcError>(refused.error());
  ASSERT_TRUE(rpc);
  EXPECT_EQ(base::json::AsString(*base::json::Member(rpc->data, "qov_server")), "alpha");

  // The server is still set to refuse, so an unavailable error here must come from the missing
  // session and not from a downstream answer.
  alpha.writer->Invalidate("init_timeout");
  auto gone = Complete(R"({"type":"ref/prompt","name":"alpha__review"})");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), kErrUnavailable)) << gone.error().Message();
}

}  // namespace
}  // namespace qov::proxy
