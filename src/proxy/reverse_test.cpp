// Reverse flows against a real client on the other end of an in-memory stdio session.
#include "proxy/reverse.h"

#include <gtest/gtest.h>

#include "mcp/client.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "testing/proxy.h"

namespace qov::proxy {
namespace {

using testing::Patience;

class fixedAttributor final : public CallAttributor {
 public:
  admission::Attribution Attribute(std::string_view) const override { return value; }
  admission::Attribution value = admission::Attribution::kNoCaller;
};

class recordingServer final : public MCPServerHandle {
 public:
  base::Error ResourceUpdated(const base::Context&, std::string_view uri) override {
    uris.emplace_back(uri);
    return {};
  }
  std::vector<std::string> uris;
};

// The gateway's client-facing server with one connected client that answers sampling
// and elicitation and records the notifications it gets.
struct ClientSide {
  mcp::Server server{options()};
  static mcp::ServerOptions options() {
    mcp::ServerOptions o;
    o.info = {"qov", "1", ""};
    o.capabilities.logging = true;
    return o;
  }
  std::shared_ptr<mcp::ClientSession> client;
  std::shared_ptr<LazySessionHandle> handle = std::make_shared<LazySessionHandle>();
  base::Channel<base::json::RawJson> sampled{8}, logs{8}, progress{8};

  ClientSide() {
    auto [client_end, server_end] = mcp::NewInMemoryPair();
    auto session = server.Connect(std::move(server_end));
    mcp::ClientOptions o;
    o.info = {"client", "1", ""};
    o.create_message = [this](const base::Context&, const base::json::RawJson& params) {
      (void)sampled.TryOffer(params);
      return base::Result<base::json::RawJson>(
          R"({"role":"assistant","model":"m","content":[{"type":"tool_use","id":"1","name":"pg__lookup","input":{}},{"type":"tool_use","id":"2","name":"bare","input":{}}]})");
    };
    o.elicit = [](const base::Context&, const base::json::RawJson&) {
      return base::Result<base::json::RawJson>(R"({"action":"accept","content":{"ok":true}})");
    };
    o.on_log_message = [this](const base::Context&, const base::json::RawJson& p) {
      (void)logs.TryOffer(p);
    };
    o.on_progress = [this](const base::Context&, const base::json::RawJson& p) {
      (void)progress.TryOffer(p);
    };
    mcp::Client c(o);
    mcp::ConnectionTransport transport(std::move(client_end));
    client = *c.Connect(Patience(), transport);
    EXPECT_TRUE(client->SetLoggingLevel(Patience(), mcp::LogLevel::kDebug).Ok());
    handle->SetSession(session);
  }
};

TEST(ReverseFlows, ElicitationAndSamplingNeedAWaitingCaller) {
  ClientSide side;
  auto attributor = std::make_shared<fixedAttributor>();
  auto cb = NewReverseCallbacks(lifecycle::Surface::kStdio, "pg", side.handle, attributor);
  ASSERT_TRUE(cb);

  for (auto [method, call] :
       {std::pair<std::string, std::function<base::Result<base::json::RawJson>()>>{
            "elicitation/create", [&] { return cb->elicit(Patience(), R"({"message":"hi"})"); }},
        {"sampling/createMessage",
         [&] { return cb->create_message(Patience(), R"({"messages":[],"maxTokens":5})"); }}}) {
    auto refused = call();
    ASSERT_FALSE(refused) << method;
    const auto* rpc = base::As<mcp::JsonRpcError>(refused.error());
    ASSERT_TRUE(rpc) << method;
    EXPECT_EQ(rpc->code, -32601);
    EXPECT_EQ(rpc->message, method + ": no caller is waiting on this request");
  }

  attributor->value = admission::Attribution::kScript;
  auto accepted = cb->elicit(Patience(), R"({"message":"hi","requestedSchema":{"type":"object"}})");
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_NE(accepted->find(R"("action":"accept")"), std::string::npos);

  // Tools and resources go up under the alias's prefix; tool names come back without it.
  auto answer = cb->create_message(
      Patience(),
      R"({"messages":[{"role":"user","content":[{"type":"resource_link","uri":"file:///a","name":"a"}]}],"tools":[{"name":"lookup","inputSchema":{"type":"object"}}],"maxTokens":5})");
  ASSERT_TRUE(answer) << answer.error().Message();
  auto sent = side.sampled.Receive(Patience());
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find(R"("name":"pg__lookup")"), std::string::npos) << *sent;
  EXPECT_NE(sent->find(R"("uri":"pg+file:///a")"), std::string::npos) << *sent;
  EXPECT_NE(answer->find(R"("name":"lookup")"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("name":"bare")"), std::string::npos) << *answer;  // left as it was
}

TEST(ReverseFlows, NotificationsAreLabelledWithTheAlias) {
  ClientSide side;
  auto server = std::make_shared<recordingServer>();
  auto h = NewReverseNotificationHandlers(lifecycle::Surface::kStdio, "pg", side.handle, server);
  ASSERT_TRUE(h);
  struct Case {
    std::string params, logger;
  } cases[] = {
      {R"({"level":"warning","logger":"db","data":"slow"})", "pg.db"},
      {R"({"level":"info","data":{"n":1}})", "pg"},
  };
  for (const auto& c : cases) {
    h->logging_message(Patience(), c.params);
    auto got = side.logs.Receive(Patience());
    ASSERT_TRUE(got) << c.logger;
    EXPECT_EQ(mcp::JsonObject::Parse(*got)->GetString("logger"), c.logger) << *got;
  }
  h->progress(Patience(), R"({"progressToken":"t1","progress":2,"total":4})");
  auto p = side.progress.Receive(Patience());
  ASSERT_TRUE(p);
  EXPECT_NE(p->find(R"("progressToken":"t1")"), std::string::npos) << *p;
  h->resource_updated(Patience(), R"({"uri":"file:///x"})");
  EXPECT_EQ(server->uris, std::vector<std::string>{"pg+file:///x"});
}

TEST(ReverseFlows, NothingBoundAndNoDashboardRelay) {
  auto handle = std::make_shared<LazySessionHandle>();
  auto attributor = std::make_shared<fixedAttributor>();
  attributor->value = admission::Attribution::kCall;
  auto cb = NewReverseCallbacks(lifecycle::Surface::kStdio, "pg", handle, attributor);
  auto refused = cb->elicit(Patience(), "{}");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrReverseNoClientSession));
  EXPECT_TRUE(base::Is(handle->Log(Patience(), mcp::LogLevel::kInfo, "x", "1"),
                       kErrReverseNoClientSession));
  EXPECT_FALSE(NewReverseCallbacks(lifecycle::Surface::kDashboard, "pg", handle, attributor));
  EXPECT_FALSE(
      NewReverseNotificationHandlers(lifecycle::Surface::kDashboard, "pg", handle, nullptr));
}

}  // namespace
}  // namespace qov::proxy
