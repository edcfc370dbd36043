/*
 * Exercises downstream dispatch end to end: in-process servers are published through session
 * providers, calls go through DispatchToolCall or a surface handler, and the encoded answer is
 * compared with golden JSON. Health records and sessions are driven separately, so a test can pick
 * the order in which a server stops, restarts or is disabled. The servers count or record what
 * reaches them, which is how the tests show that a refused call was never sent. Handler tests add
 * an admission step and the client's raw parameters on top of the same fixture.
 */
#include "proxy/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "admission/admission.h"
#include "lifecycle/health.h"
#include "mcp/jsonrpc.h"
#include "proxy/errors.h"
#include "proxy/names.h"
#include "testing/proxy.h"

namespace qov::proxy {
namespace {

using namespace std::chrono_literals;
using lifecycle::State;
using testing::Downstream;
using testing::Patience;
using testing::Tool;

// One downstream server per alias, each with a tool that names its server and links a
// resource, a tool that fails with a JSON-RPC error, and a tool that records what it got.
struct Server {
  // The tool callbacks capture `this`, so the object must stay in place and outlive the sessions
  // opened on its server.
  explicit Server(std::string alias) : down(alias) {
    (void)down.server.AddTool(Tool("whoami"), [this](auto&, auto&) -> base::Result<mcp::JsonObject> {
      // Counting in the callback lets a test tell a call that failed before it was sent (0) from
      // one the server answered (1).
      ++calls;
      // The same URI sits in a content item and in structuredContent, so a golden shows that the
      // first gains the alias prefix and the second is left alone.
      auto r = mcp::JsonObject::Parse(
          R"({"content":[{"type":"text","text":")" + down.name +
          R"("},{"type":"resource_link","uri":"file:///notes","name":"notes"}],"structuredContent":{"uri":"file:///notes"}})");
      return *r;
    });
    (void)down.server.AddTool(Tool("fail"), [](auto&, auto&) -> base::Result<mcp::JsonObject> {
      // The error carries structured data, so the attribution test can see that the original code,
      // message and data all survive.
      return base::Fail(mcp::NewJsonRpcError(-32001, "quota exhausted", R"({"retry_after":30})"));
    });
    (void)down.server.AddTool(
        Tool("record"),
        [this](auto&, const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
          // The callback and the test body may be on different threads, so both take `mu` around
          // last_params.
          std::lock_guard lock(mu);
          last_params = req.params;
          return mcp::TextResult("ok");
        });
  }
  Downstream down;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string last_params;
};

// Returning false ends the walk after the first item. For a whoami result this matters: the second
// item is a link without text and would otherwise overwrite the server's name.
std::string FirstText(const mcp::JsonObject& result) {
  std::string text;
  base::json::ForEachElement(*result.Get("content"), [&](std::string_view item) {
    text = mcp::JsonObject::Parse(item)->GetString("text");
    return false;
  });
  return text;
}

// Members are initialised in declaration order, so `health` must stay above `health_querier`,
// which the constructor builds from it.
struct DispatchTest : ::testing::Test {
  DispatchTest() : health_querier(NewHealthQuerier(health)) {}

  // Dispatches with no tracer, no span attributes and empty arguments. `provider` may be null,
  // which stands for an unknown alias.
  base::Result<mcp::JsonObject> Call(lifecycle::SessionProvider* provider, std::string alias,
                                     std::string tool, base::Context ctx = Patience()) {
    return DispatchToolCall(ctx, provider, *health_querier, alias, nullptr, {tool, "{}"}, {});
  }

  std::shared_ptr<lifecycle::HealthRegistry> health = std::make_shared<lifecycle::HealthRegistry>();
  std::shared_ptr<HealthQuerier> health_querier;
  std::shared_ptr<testing::ChannelRestarter> restarter =
      std::make_shared<testing::ChannelRestarter>();
};

// Two live servers offer the same tool, so a routing mistake would show up in the call counters as
// well as in the text of the answer.
TEST_F(DispatchTest, ACallReachesTheServerItNamesAndComesBackPrefixed) {
  Server a("alpha"), b("beta");
  auto pa = testing::NewProvided("alpha", restarter);
  auto pb = testing::NewProvided("beta", restarter);
  ASSERT_EQ(pa.Publish(a.down), 1u);
  ASSERT_EQ(pb.Publish(b.down), 1u);

  auto got = Call(pb.provider.get(), "beta", "whoami");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(a.calls, 0);
  EXPECT_EQ(
      got->Encode(),
      R"({"content":[{"type":"text","text":"beta"},{"type":"resource_link","uri":"beta+file:///notes","name":"notes"}],"structuredContent":{"uri":"file:///notes"}})");
}

// The call starts while the server is down and must stay blocked until a new session is published,
// then succeed without the client seeing the outage.
TEST_F(DispatchTest, ACallToARestartingServerWaitsForItsReturn) {
  Server a("alpha");
  auto p = testing::NewProvided("alpha", restarter);
  health->RecordTransition("alpha", State::kRunning, "", "");
  ASSERT_NE(p.Publish(a.down), 0u);
  // The session is dropped before the caller starts, so the call can't be served by the first
  // publish.
  p.writer->Invalidate("error");
  health->RecordTransition("alpha", State::kStopped, "error", "exit status 1");

  // Starts out as a failure, so the checks below pass only if the caller thread stored a real
  // answer.
  base::Result<mcp::JsonObject> got = base::Fail(base::Error::New("not yet"));
  std::thread caller([&] { got = Call(p.provider.get(), "alpha", "whoami"); });
  // The restart request comes from the waiting call. Receiving it proves that the caller is
  // already inside acquisition before the server is brought back.
  auto request = restarter->requests.Receive(Patience());
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, "alpha");
  health->RecordTransition("alpha", State::kStarting, "restarting", "");
  ASSERT_NE(p.Publish(a.down), 0u);
  health->RecordTransition("alpha", State::kRunning, "", "");
  // The join makes the caller's write to `got` visible here; reading it earlier would be a data
  // race.
  caller.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->GetBool("isError"));
  EXPECT_EQ(FirstText(*got), "alpha");
}

// Fails its first acquisitions, each after a health transition of the alias (what a
// restart seen from the waiting caller looks like), then hands out a real session.
class FlakyProvider final : public lifecycle::SessionProvider {
 public:
  // `failures` is the number of acquisitions that fail before one succeeds; with `move_health`
  // false they fail without touching the health record.
  FlakyProvider(lifecycle::HealthRegistry& h, int failures, bool move_health, Server& s)
      : health_(h), failures_(failures), move_health_(move_health), server_(s) {}
  base::Result<lifecycle::SessionSample> AcquireClientSession(const base::Context&) override {
    ++acquisitions;
    if (failures_-- > 0) {
      // The transition is recorded before the failure returns, so it falls between the
      // dispatcher's snapshot and its look at the error. That is the condition for another try.
      if (move_health_) health_.RecordTransition("alpha", State::kStarting, "restarting", "");
      return base::Fail(lifecycle::kErrServerUnavailable);
    }
    // Opens a real connection to the server, so the dispatched call that follows is answered by
    // its actual tool.
    return lifecycle::SessionSample{server_.down.Connect(), 1, ""};
  }
  lifecycle::SessionSample PeekClientSession() const override { return {}; }
  int acquisitions = 0;

 private:
  lifecycle::HealthRegistry& health_;
  int failures_;
  bool move_health_;
  Server& server_;
};

// With two failures the loop runs acquire, fail, acquire, fail, acquire, succeed: three
// acquisitions, and one answer from the server.
TEST_F(DispatchTest, AFailureWhileHealthMovedIsTriedAgain) {
  Server a("alpha");
  health->RecordTransition("alpha", State::kStopped, "error", "");
  FlakyProvider provider(*health, 2, /*move_health=*/true, a);
  auto got = Call(&provider, "alpha", "whoami");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(provider.acquisitions, 3);
  EXPECT_EQ(FirstText(*got), "alpha");
}

// With no health movement during the call there is nothing to wait for, so the failure comes back
// at once as a successful Result whose body is flagged isError. The two cases differ only in
// whether a health record exists to supply the reason.
TEST_F(DispatchTest, NoSessionWithHealthUnchangedIsAnErrorResult) {
  Server a("alpha");
  struct Case {
    bool with_health;
    std::string golden;
  } cases[] = {
      {true,
       R"({"content":[{"type":"text","text":"Server 'alpha' is unavailable: init_timeout"}],"isError":true,"_meta":{"qov_server":"alpha","qov_error_kind":"server_unavailable"}})"},
      {false,
       R"({"content":[{"type":"text","text":"Server 'alpha' is unavailable: unknown"}],"isError":true,"_meta":{"qov_server":"alpha","qov_error_kind":"server_unavailable"}})"},
  };
  for (const auto& c : cases) {
    // Clears the record left by the previous case; without it the second case would still report
    // init_timeout instead of "unknown".
    health->Delete("alpha");
    if (c.with_health) health->RecordTransition("alpha", State::kStopped, "init_timeout", "");
    auto p = testing::NewProvided("alpha", restarter);
    ASSERT_NE(p.Publish(a.down), 0u);
    p.writer->Invalidate("init_timeout");  // structural: callers fail at once
    auto got = Call(p.provider.get(), "alpha", "whoami");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Encode(), c.golden);
  }
  EXPECT_EQ(a.calls, 0);
}

// Unlike an unavailable server, these two cases fail the Result itself, and each keeps its
// sentinel reachable through base::Is.
TEST_F(DispatchTest, DisabledAndUnknownServersAreErrors) {
  Server a("alpha");
  auto p = testing::NewProvided("alpha", restarter);
  ASSERT_NE(p.Publish(a.down), 0u);
  p.writer->Disable();
  auto disabled = Call(p.provider.get(), "alpha", "whoami");
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(base::Is(disabled.error(), lifecycle::kErrServerDisabled));
  EXPECT_EQ(disabled.error().Message(), "server disabled");

  // The null provider is what marks the alias as unknown; the name "nope" only ends up in the
  // message.
  auto unknown = Call(nullptr, "nope", "whoami");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), kErrUnknownServer));
  EXPECT_EQ(unknown.error().Message(), R"(server "nope": unknown server alias)");
  EXPECT_EQ(a.calls, 0);
}

// The downstream code and message pass through unchanged, while its data moves under
// qov_original_data to make room for the server's alias.
TEST_F(DispatchTest, ADownstreamJsonRpcErrorIsAttributed) {
  Server a("alpha");
  auto p = testing::NewProvided("alpha", restarter);
  ASSERT_NE(p.Publish(a.down), 0u);
  auto got = Call(p.provider.get(), "alpha", "fail");
  ASSERT_FALSE(got);
  const auto* rpc = base::As<mcp::JsonRpcError>(got.error());
  ASSERT_NE(rpc, nullptr) << got.error().Message();
  EXPECT_EQ(
      mcp::EncodeError("1", *rpc),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"quota exhausted","data":{"qov_original_data":{"retry_after":30},"qov_server":"alpha"}}})");
}

// The dashboard handler: admission, routing fields only, isError on contention.
struct HandlerTest : DispatchTest {
  // Leaves the tracer and server metadata null and binds the handler to "alpha", so every server
  // used with it is published under that alias.
  HandlerDeps Deps(std::shared_ptr<lifecycle::SessionProvider> provider, admission::Admit admit) {
    SurfaceDeps surface;
    surface.health = health_querier;
    surface.logger = logging::Logger::Discard();
    surface.surface = lifecycle::Surface::kDashboard;
    return {surface, std::move(admit), std::move(provider), "alpha"};
  }
  mcp::ServerRequest Request(std::string params) {
    return {nullptr, "tools/call", std::move(params), "1"};
  }
  admission::Admission adm{logging::Logger::Discard()};
};

// The handler sends the name it was bound to, not the client's "alpha__record", and drops `_meta`
// with its progress token.
TEST_F(HandlerTest, OnlyTheRoutingFieldsGoDownstream) {
  Server a("alpha");
  auto p = testing::NewProvided("alpha", restarter);
  ASSERT_NE(p.Publish(a.down), 0u);
  auto handler = NewToolHandler(
      Deps(p.provider,
           [this](const base::Context& c, std::string_view alias) { return adm.Shared(c, alias); }),
      "record");
  auto req = Request(
      R"({"name":"alpha__record","arguments":{"b": 2,"a":[1]},"_meta":{"progressToken":"tok-1"}})");
  auto got = handler(Patience(), req);
  ASSERT_TRUE(got) << got.error().Message();
  std::lock_guard lock(a.mu);
  // The space in "b": 2 and the order of b before a show that the arguments are forwarded as raw
  // text, not parsed and written again.
  EXPECT_EQ(a.last_params, R"({"name":"record","arguments":{"b": 2,"a":[1]}})");
}

// Admission is taken before any session work, so a call that can't get its hold ends with the
// server's counter still at 0.
TEST_F(HandlerTest, AContendedCallIsAnErrorResultAndNothingIsSent) {
  Server a("alpha");
  auto p = testing::NewProvided("alpha", restarter);
  ASSERT_NE(p.Publish(a.down), 0u);
  // This process-wide hold conflicts with the shared hold on "alpha" that the handler asks for,
  // and it is kept until the handler has returned.
  auto script = adm.Process(Patience());
  ASSERT_TRUE(script);
  auto handler = NewToolHandler(Deps(p.provider,
                                     [this](const base::Context& c, std::string_view alias) {
                                       // The 50ms limit applies to the admission wait alone. The
                                       // inbound context is still live when it expires, so it is
                                       // the bound that ends the call and not the client.
                                       return adm.Shared(base::WithTimeout(c, 50ms).ctx, alias);
                                     }),
                                "whoami");
  auto req = Request(R"({"name":"alpha__whoami","arguments":{}})");
  auto got = handler(Patience(), req);
  // Released before the checks, so an early return from a failed assertion doesn't leave the hold
  // behind.
  admission::Release(script->hold);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(
      got->Encode(),
      R"({"content":[{"type":"text","text":"Server 'alpha': another caller holds it, so QOV never sent this call. Send it again."}],"isError":true,"_meta":{"qov_server":"alpha","qov_error_kind":"admission_contended"}})");
  EXPECT_EQ(a.calls, 0);
}

// Follows URIs in both directions: the prefix is stripped on the way to the server and put back on
// what it returns, for a resource embedded in a prompt as well as for read contents.
TEST_F(HandlerTest, PromptAndResourceHandlersPrefixWhatComesBack) {
  mcp::ServerCapabilities caps;
  caps.prompts = caps.resources = true;
  Downstream down("alpha", caps);
  mcp::JsonObject prompt;
  prompt.SetString("name", "review");
  std::string got_uri;
  (void)down.server.AddPrompt(prompt, [](auto&, auto&) -> base::Result<base::json::RawJson> {
    return base::json::RawJson(
        R"({"messages":[{"role":"user","content":{"type":"resource","resource":{"uri":"file:///a","text":"x"}}}]})");
  });
  mcp::JsonObject resource;
  resource.SetString("uri", "file:///a").SetString("name", "a");
  (void)down.server.AddResource(
      resource, [&](auto&, const mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
        // Records the URI as the server saw it, to be compared with the prefixed one the client
        // sent.
        got_uri = *base::json::AsString(*base::json::Member(req.params, "uri"));
        // The second item has an empty URI, which must stay empty and not turn into "alpha+".
        return base::json::RawJson(
            R"({"contents":[{"uri":"file:///a","text":"x"},{"uri":"","text":"y"}]})");
      });
  auto p = testing::NewProvided("alpha", restarter);
  ASSERT_NE(p.Publish(down), 0u);
  auto querier = std::make_shared<testing::MapQuerier>();
  querier->Set("alpha", p.provider);

  // The empty admit means that these handlers run without taking a hold.
  HandlerDeps deps = Deps(p.provider, {});
  deps.surface.surface = lifecycle::Surface::kStdio;
  deps.surface.reader = std::make_shared<ReadResource>(querier, health_querier, nullptr);

  mcp::ServerRequest prompt_req{nullptr, "prompts/get", R"({"name":"alpha__review"})", "1"};
  auto prompt_result = NewPromptHandler(deps, "review")(Patience(), prompt_req);
  ASSERT_TRUE(prompt_result) << prompt_result.error().Message();
  EXPECT_EQ(
      *prompt_result,
      R"({"messages":[{"role":"user","content":{"type":"resource","resource":{"uri":"alpha+file:///a","text":"x"}}}]})");

  mcp::ServerRequest read_req{nullptr, "resources/read", R"({"uri":"alpha+file:///a"})", "2"};
  auto read = NewResourceHandler(deps)(Patience(), read_req);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(got_uri, "file:///a");
  EXPECT_EQ(*read, R"({"contents":[{"uri":"alpha+file:///a","text":"x"},{"uri":"","text":"y"}]})");

  // A URI without a "+" names no server, so the template handler refuses it before any read and
  // quotes it in the error.
  mcp::ServerRequest bare{nullptr, "resources/read", R"({"uri":"file:///a"})", "3"};
  auto refused = NewResourceTemplateHandler(deps)(Patience(), bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(strip resource template URI prefix: "file:///a": malformed prefixed URI)");
  EXPECT_TRUE(base::Is(refused.error(), kErrMalformedPrefixedURI));

  // Read looks the alias up in the querier, which holds only "alpha", so "nope" gives the same
  // unknown-server sentinel as a null provider does in a tool call.
  auto unknown = ReadResource(querier, health_querier, nullptr).Read(Patience(), "nope", "x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), kErrUnknownServer));
}

}  // namespace
}  // namespace qov::proxy
