/*
 * Checks the stdio server from the client's side: a test takes BaseParams, changes what it needs,
 * builds a bundle with ProvideStdioServer and connects a test client to the bundle's server. It
 * then compares what the client is told, or what the bundle's signal and functions report, with
 * the expected values. Because the parameters are moved into the builder, a test that needs one of
 * the shared parts later keeps its own pointer first. A ping serves as a barrier: once it is
 * answered, the messages sent before it have been handled. Notifier, NativeToolSchemas and the
 * free functions are also called directly.
 */
#include "stdio/server.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/json.h"
#include "mcp/client.h"
#include "stdio/testing.h"
#include "testing/telemetry.h"

namespace qov::stdio {
namespace {

using testing::ConnectClient;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Patience;

// Registration order, which the published schemas must follow. The two code mode tools have to
// stay in front, because the case without code mode drops the first two entries.
const std::vector<std::string> kOwnToolOrder = {
    "qov__execute",          "qov__explore",    "qov__discover",       "qov__enable_server",
    "qov__search_catalog",   "qov__add_server", "qov__disable_server", "qov__restart_server",
    "qov__configure_server", "qov__status",     "qov__server_logs",    "qov__metrics"};

// Fills the slots by position, so the pointer list must run parallel to kOwnToolOrder: index 0
// puts qov__execute into `execute`, index 9 puts qov__status into `status`. A new tool needs an
// entry at the same index in both lists, since the loop is bounded by the slots and reads the
// names unchecked.
OwnTools AllOwnTools() {
  OwnTools t;
  std::vector<std::optional<mcp::ToolEntry>*> slots = {
      &t.execute, &t.explore, &t.discover,  &t.enable, &t.search, &t.add,
      &t.disable, &t.restart, &t.configure, &t.status, &t.logs,   &t.metrics};
  for (size_t i = 0; i < slots.size(); ++i) *slots[i] = testing::Tool(kOwnToolOrder[i]);
  return t;
}

// The smallest useful set: the required side index and the texts the initialize test looks for.
// With no configuration, tools, logger or middleware set, tests add only the part they are about.
StdioServerParams BaseParams() {
  StdioServerParams p;
  p.version = "2026.6";
  p.side_index = std::make_shared<proxy::SideIndex>();
  p.dashboard_url = "http://127.0.0.1:7531";
  return p;
}

// A failed listing is recorded as a test failure and gives an empty list, so the caller's own
// comparison still runs.
std::vector<std::string> ToolNames(mcp::ClientSession& client) {
  auto tools = client.ListAll(Patience(), mcp::kListTools);
  EXPECT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  if (tools)
    for (const auto& t : *tools) names.push_back(t.GetString("name"));
  return names;
}

TEST(StdioServer, InitializeAnswersIdentityCapabilitiesAndInstructions) {
  auto bundle = ProvideStdioServer(BaseParams());
  auto client = ConnectClient(*bundle.server);
  ASSERT_NE(client, nullptr);
  const mcp::InitializeResult& init = client->Initialize();
  EXPECT_EQ(init.server_info.name, "qov");
  EXPECT_EQ(init.server_info.version, "2026.6");

  // Exactly these capabilities, with exactly these flags.
  std::map<std::string, std::string> caps;
  // Values are compared as trimmed text, so the order of flags inside one capability matters,
  // while the map makes the order of the capabilities themselves irrelevant.
  ASSERT_TRUE(base::json::ForEachMember(init.capabilities.raw, [&](auto key, auto value) {
    caps[std::string(key)] = std::string(base::json::Trim(value));
    return true;
  }));
  EXPECT_EQ(caps, (std::map<std::string, std::string>{
                      {"completions", "{}"},
                      {"logging", "{}"},
                      {"prompts", R"({"listChanged":true})"},
                      {"resources", R"({"subscribe":true,"listChanged":true})"},
                      {"tools", R"({"listChanged":true})"},
                  }));

  // No server enabled and none in the side index: no enabled-server list.
  EXPECT_THAT(init.instructions,
              ::testing::HasSubstr("Dashboard: http://127.0.0.1:7531\n\nWhen the user's task"));
  EXPECT_THAT(init.instructions, ::testing::StartsWith("QOV is a gateway proxying"));
}

// The expected names are in registration order; the test sorts a copy where order is not under
// test.
struct ToolsCase {
  const char* name;
  bool with_code_mode;
  std::vector<std::string> want_published_names;
};
// GoogleTest finds this by argument lookup and prints the case's name in failures instead of its
// raw bytes.
void PrintTo(const ToolsCase& c, std::ostream* os) { *os << c.name; }

class StdioServerTools : public ::testing::TestWithParam<ToolsCase> {};

TEST_P(StdioServerTools, ListsThePresentOwnToolsAndPublishesTheirSchemasInOrder) {
  const ToolsCase& c = GetParam();
  StdioServerParams p = BaseParams();
  p.tools = AllOwnTools();
  // An empty slot is how a tool is switched off: it must be missing from both the listing and the
  // published schemas.
  if (!c.with_code_mode) {
    p.tools.execute.reset();
    p.tools.explore.reset();
  }
  // A downstream server with a tool: never listed on this surface.
  proxy::ServerCapabilities record;
  record.tools.push_back(testing::Tool("search").tool);
  // Committed before the server is built, so the entry is already there if construction were to
  // look for tools in the index.
  ASSERT_FALSE(p.side_index->Commit("notes", 0, record, {}));
  p.native_tool_schemas = std::make_shared<NativeToolSchemas>();
  // `p` is moved away below; this second pointer is how the test reaches the list the builder
  // publishes.
  auto schemas = p.native_tool_schemas;

  auto bundle = ProvideStdioServer(std::move(p));
  auto client = ConnectClient(*bundle.server);
  ASSERT_NE(client, nullptr);
  std::vector<std::string> listed = ToolNames(*client);
  // Both sides are sorted because only the set of listed tools is checked here. The published list
  // further down is compared unsorted, which is where order counts.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = c.want_published_names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  auto [published, ok] = schemas->ManagementSchemas();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(published.has_value());
  std::vector<std::string> published_names;
  for (const auto& text : *published)
    published_names.push_back(mcp::JsonObject::Parse(text)->GetString("name"));
  EXPECT_EQ(published_names, c.want_published_names);

  // qov__status is present in both cases, so the same call can prove that a listed tool is also
  // callable.
  auto called = client->CallTool(Patience(), "qov__status", "{}");
  ASSERT_TRUE(called) << called.error().Message();
  EXPECT_THAT(called->Encode(), ::testing::HasSubstr("qov__status"));
}

// Skipping two of the twelve names leaves ten, from qov__discover to qov__metrics, matching the
// two slots the test resets.
INSTANTIATE_TEST_SUITE_P(Cases, StdioServerTools,
                         ::testing::Values(ToolsCase{"AllTwelve", true, kOwnToolOrder},
                                           ToolsCase{
                                               "WithoutCodeMode", false,
                                               std::vector<std::string>(kOwnToolOrder.begin() + 2,
                                                                        kOwnToolOrder.end())}),
                         [](const auto& info) { return std::string(info.param.name); });

// The flag and the optional both report the unpublished state, so a reader can tell it from a
// published list that is empty.
TEST(NativeToolSchemas, UnpublishedHasNoList) {
  NativeToolSchemas schemas;
  auto [list, published] = schemas.ManagementSchemas();
  EXPECT_FALSE(list.has_value());
  EXPECT_FALSE(published);
}

// The broken definition sits between two good ones: three go in, two come out, which shows that
// encoding continues after a bad entry and does not stop there.
TEST(ManagementToolSchemas, LeavesOutADefinitionThatIsNotJson) {
  mcp::JsonObject good = testing::Tool("qov__status").tool;
  mcp::JsonObject bad = testing::Tool("qov__metrics").tool;
  bad.Set("annotations", "{not json");
  std::vector<std::string> out = ManagementToolSchemas({good, bad, good});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], good.Encode());
}

TEST(StdioServer, InitDoneClosesOnTheFirstInitializedOnly) {
  auto bundle = ProvideStdioServer(BaseParams());
  // Building the server must not close the signal; only a client's handshake does.
  EXPECT_FALSE(bundle.init_done->Closed());
  auto client = ConnectClient(*bundle.server);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Ping(Patience()).Ok());  // the initialized notification was handled before
  EXPECT_TRUE(bundle.init_done->Closed());
  // A second one is refused by the session; nothing fails and the signal stays closed.
  ASSERT_TRUE(client->Notify(Patience(), "notifications/initialized", "{}").Ok());
  // The second ping shows that the refused notification did not end the connection, and makes sure
  // it was dealt with before the signal is read again.
  ASSERT_TRUE(client->Ping(Patience()).Ok());
  EXPECT_TRUE(bundle.init_done->Closed());
}

// The panic refusal sits inside the request span in the chain, so the exception becomes an
// ordinary result before it reaches the span middleware, and the span ends normally.
TEST(StdioServer, PanicInAToolIsRefusedInsideTheRequestSpan) {
  telemetry::testing::RecordingProvider tracing;
  StdioServerParams p = BaseParams();
  p.tracer_provider = tracing.provider;
  p.tools.status = testing::Tool("qov__status");
  p.tools.status->handler = [](const base::Context&,
                               const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
    throw std::runtime_error("boom");
  };
  auto bundle = ProvideStdioServer(std::move(p));
  auto client = ConnectClient(*bundle.server);
  ASSERT_NE(client, nullptr);
  auto result = client->CallTool(Patience(), "qov__status", "{}");
  // The call itself succeeds: the failure travels as a tool result with `isError` set, not as a
  // protocol error.
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->GetBool("isError"));
  EXPECT_THAT(result->Encode(), ::testing::HasSubstr(R"("qov_error_kind":"internal_error")"));

  bool found = false;
  // Looked up by name, since other requests on the same session may have left spans too.
  for (const auto& span : tracing.Spans())
    if (span.name == "tools/call") found = true;
  EXPECT_TRUE(found) << "the request span ended and was recorded";
}

TEST(StdioServer, SlotMiddlewareMeetsMessagesInItsPlace) {
  std::mutex mu;
  std::vector<std::string> seen;
  // The handlers outlive the calls that create them, so `name` and `next` are captured by value.
  // `mu` and `seen` are captured by reference and are declared before the server and client, so
  // they outlive both.
  auto recorder = [&](std::string name) -> mcp::ReceivingMiddleware {
    return [&, name](mcp::MethodHandler next) -> mcp::MethodHandler {
      return [&, name, next](const base::Context& ctx, mcp::ServerRequest& req) {
        // The handshake passes through the same chain; recording pings alone keeps its messages
        // out of `seen`.
        if (req.method == "ping") {
          std::lock_guard lock(mu);
          seen.push_back(name);
        }
        return next(ctx, req);
      };
    };
  };
  StdioServerParams p = BaseParams();
  p.set_level = recorder("set_level");
  p.bare_read = recorder("bare_read");
  auto bundle = ProvideStdioServer(std::move(p));
  auto client = ConnectClient(*bundle.server);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Ping(Patience()).Ok());
  std::lock_guard lock(mu);
  // The order comes from the chain, not from the order of assignment above: bare resource URIs are
  // resolved before the log-level fan-out is met.
  EXPECT_THAT(seen, ElementsAre("bare_read", "set_level"));
}

// The warning is given during construction, so no client is needed. BaseParams leaves `set_level`
// empty, which is the condition for it.
TEST(StdioServer, WarnsWhenSetLevelIsNotFannedOut) {
  auto capture = std::make_shared<telemetry::testing::CaptureHandler>();
  StdioServerParams p = BaseParams();
  p.logger = logging::Logger(capture);
  (void)ProvideStdioServer(std::move(p));
  EXPECT_EQ(capture
                ->WithMessage("stdio surface assembled without a fan-out registry; "
                              "logging/setLevel will not reach downstream servers")
                .size(),
            1u);
}

// Follows one notifier through its states: nothing bound, bound without a level, bound with a
// level, and unbound again. An Error converts to true when it holds one, so EXPECT_FALSE on Log
// means the send was accepted, not that the client received anything.
TEST(Notifier, ReachesABoundClientOnlyOnceItChoseALevel) {
  Notifier notifier;
  base::Error none = notifier.Log(Patience(), mcp::LogLevel::kWarning, "qov.lifecycle", "\"x\"");
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Message(), "stdio: no active server session");
  EXPECT_TRUE(base::Is(none, kErrNoActiveSession));

  auto bundle = ProvideStdioServer(BaseParams());
  // At most three messages are sent to this client, so eight places are enough and TryOffer never
  // has to drop one.
  base::Channel<std::string> received(8);
  mcp::ClientOptions options;
  options.on_log_message = [&](const base::Context&, const base::json::RawJson& params) {
    (void)received.TryOffer(params);
  };
  auto client = ConnectClient(*bundle.server, std::move(options));
  ASSERT_NE(client, nullptr);
  auto sessions = bundle.server->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  notifier.Add(sessions[0]);

  // Dropped by the session because the client has not chosen a level yet, and still reported as
  // success.
  EXPECT_FALSE(notifier.Log(Patience(), mcp::LogLevel::kError, "qov.lifecycle", "\"early\""));
  ASSERT_TRUE(client->SetLoggingLevel(Patience(), mcp::LogLevel::kWarning).Ok());
  // With the level at warning, info falls below it and is dropped without an error, while the
  // error message that follows passes.
  EXPECT_FALSE(notifier.Log(Patience(), mcp::LogLevel::kInfo, "qov.lifecycle", "\"below\""));
  EXPECT_FALSE(notifier.Log(Patience(), mcp::LogLevel::kError, "qov.lifecycle", "\"stopped\""));
  // Messages keep their order on the connection, so had "early" or "below" been sent, it would be
  // received here ahead of "stopped".
  auto got = received.Receive(Patience());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ::testing::HasSubstr(R"("data":"stopped")"));
  EXPECT_THAT(*got, ::testing::HasSubstr(R"("logger":"qov.lifecycle")"));
  EXPECT_EQ(received.TryReceive(), std::nullopt) << "nothing before the level, nothing below it";

  // Removal goes by the raw pointer of the session that was added; afterwards the notifier answers
  // as it did before any was bound.
  notifier.Remove(sessions[0].get());
  EXPECT_TRUE(
      base::Is(notifier.Log(Patience(), mcp::LogLevel::kError, "l", "\"x\""), kErrNoActiveSession));
}

// Covers the three ways to have no servers (null, no server map, no configuration function) and
// the three states of `enabled`. Of b true, a true, c false and d unset, only a and b remain, in
// ascending order.
TEST(EnabledAliasesFromConfig, KeepsEntriesEnabledTrueSorted) {
  config::Config cfg;
  EXPECT_TRUE(EnabledAliasesFromConfig(nullptr).empty());
  EXPECT_TRUE(EnabledAliasesFromConfig(&cfg).empty());
  // The server map is optional and must be given a value before the entries below are reached
  // through it.
  cfg.servers.emplace();
  (*cfg.servers)["b"].enabled = true;
  (*cfg.servers)["a"].enabled = true;
  (*cfg.servers)["c"].enabled = false;
  (*cfg.servers)["d"];
  EXPECT_THAT(EnabledAliasesFromConfig(&cfg), ElementsAre("a", "b"));

  StdioServerParams p = BaseParams();
  // The snapshot is a copy of `cfg` shared with the lambda, so each call hands out the same
  // unchanging configuration.
  auto snapshot = std::make_shared<const config::Config>(cfg);
  p.config = [snapshot] { return snapshot; };
  EXPECT_THAT(ProvideStdioServer(std::move(p)).enabled_aliases(), ElementsAre("a", "b"));
  EXPECT_TRUE(ProvideStdioServer(BaseParams()).enabled_aliases().empty());
}

}  // namespace
}  // namespace qov::stdio
