/*
 * Drives StreamableHTTPHandler with hand-built requests, with no HTTP server in between. A fixture
 * holds one Server with two tools and the handler over it; the tests send a body through its
 * helper and check the status, headers and JSON that come back. The refusal cases call Handle
 * themselves because they vary the method and media types the helper fixes. The cancellation test
 * needs a second thread, since Handle blocks until its session ends, and learns through the
 * fixture's signal and flag what the tool saw.
 */
#include "mcp/streamable_http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/signal.h"
#include "base/strings.h"

namespace qov::mcp {
namespace {

using namespace std::chrono_literals;

JsonObject tool(std::string_view name) {
  return *JsonObject::Parse(base::json::WithMember(R"({"inputSchema":{"type":"object"}})", "name",
                                                   base::json::String(name)));
}

struct Fixture {
  Fixture() {
    ServerOptions options;
    options.info = {"qov", "0.1.0", ""};
    options.capabilities.tools = true;
    server = std::make_shared<Server>(std::move(options));
    // AddTool returns an error that tests true when it holds a failure, so false means the tool
    // was added.
    EXPECT_FALSE(server->AddTool(
        tool("echo"),
        [](const base::Context& ctx, const ServerRequest& req) -> base::Result<JsonObject> {
          // What has no stream to go to is dropped; a request to the client fails at once.
          (void)req.session->Log(ctx, LogLevel::kInfo, "t", "\"hello\"");
          auto asked = req.session->ListRoots(ctx);
          JsonObject out;
          out.Set("content", R"([{"type":"text","text":"echo"}])");
          // Puts the outcome of the roots request into the tool's answer, the one message that
          // reaches the test.
          out.Set("asked", asked ? "true" : "false");
          return out;
        }));
    EXPECT_FALSE(server->AddTool(
        tool("wait"),
        [this](const base::Context& ctx, const ServerRequest&) -> base::Result<JsonObject> {
          // Signals before waiting, so that the test cancels only once the tool is running.
          started.Close();
          (void)ctx.WaitFor(30s);
          // Tells a cancelled wait from one that ran out its 30 seconds: only an ended context
          // sets the flag.
          cancelled = ctx.Done();
          return JsonObject();
        }));
    handler = std::make_unique<StreamableHTTPHandler>(server);
  }

  StreamableHTTPResponse post(std::string body, std::string version = "2025-11-25",
                              base::Context ctx = {}) {
    // Filled by position. Five of the six fields are strings, so reordering the struct would still
    // compile and send the wrong values.
    return handler->Handle({"POST", "application/json", "application/json, text/event-stream",
                            std::move(version), std::move(body), ctx});
  }

  std::shared_ptr<Server> server;
  std::unique_ptr<StreamableHTTPHandler> handler;
  base::Signal started;
  std::atomic<bool> cancelled{false};
};

TEST(StreamableHTTPHandlerTest, RefusalsBeforeAnySession) {
  Fixture f;
  struct Case {
    StreamableHTTPRequest req;
    int status;
  };
  // A valid request, so each row that uses it is refused for its one wrong field.
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Handle checks method, Accept, Content-Type, size and version in that order. An empty Accept
  // passes, which lets the last two rows reach the later checks; 5 MiB of spaces exceeds the
  // default 4 MiB limit and is refused before any parsing.
  const std::vector<Case> cases = {
      {{"GET", "", "text/event-stream", "", "", {}}, 405},
      {{"DELETE", "", "", "", "", {}}, 405},
      {{"POST", "text/plain", "application/json", "", list, {}}, 415},
      {{"POST", "application/json", "text/html", "", list, {}}, 406},
      {{"POST", "application/json", "", "1999-01-01", list, {}}, 400},
      {{"POST", "application/json", "", "", std::string(5u << 20, ' '), {}}, 413},
  };
  for (const auto& c : cases) {
    auto res = f.handler->Handle(c.req);
    EXPECT_EQ(res.status, c.status) << c.req.method << " " << c.req.content_type;
  }
  auto get = f.handler->Handle(cases[0].req);
  ASSERT_FALSE(get.headers.empty());
  // Handle appends Allow after the Content-Type that every plain refusal has, hence the last
  // header.
  EXPECT_EQ(get.headers.back(), (std::pair<std::string, std::string>{"Allow", "POST"}));
}

TEST(StreamableHTTPHandlerTest, BadJsonIsAParseError) {
  Fixture f;
  auto res = f.post("{not json");
  EXPECT_EQ(res.status, 400);
  auto code = base::json::Member(*base::json::Member(res.body, "error"), "code");
  ASSERT_TRUE(code);
  EXPECT_EQ(base::json::AsInt(*code), kParseError);
}

TEST(StreamableHTTPHandlerTest, NotificationsAndResponsesAreAccepted) {
  Fixture f;
  // Neither message reaches the server: Handle returns 202 for whatever decodes as something other
  // than a request, before it connects a session.
  EXPECT_EQ(f.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  EXPECT_EQ(f.post(R"({"jsonrpc":"2.0","id":7,"result":{}})").status, 202);
}

TEST(StreamableHTTPHandlerTest, EachRequestIsAnsweredWithoutAnEarlierInitialize) {
  Fixture f;
  auto init = f.post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
  ASSERT_EQ(init.status, 200) << init.body;
  auto result = base::json::Member(init.body, "result");
  ASSERT_TRUE(result) << init.body;
  // The version comes from the initialize params, not from the 2025-11-25 that the helper sends as
  // the header.
  EXPECT_EQ(base::json::AsString(*base::json::Member(*result, "protocolVersion")), "2025-06-18");
  for (auto& [k, v] : init.headers) EXPECT_NE(base::ToLowerAscii(k), "mcp-session-id");

  auto list = f.post(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})");
  ASSERT_EQ(list.status, 200) << list.body;
  // Members are compared as raw JSON, so the quotes show that a string id comes back as a string.
  EXPECT_EQ(base::json::Member(list.body, "id"), "\"a\"");
  EXPECT_NE(list.body.find("\"echo\""), std::string::npos) << list.body;

  // Without the version header the oldest version with streamable HTTP is assumed.
  auto ping = f.post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(base::json::Member(ping.body, "result"), "{}");

  auto call = f.post(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  ASSERT_EQ(call.status, 200) << call.body;
  auto call_result = base::json::Member(call.body, "result");
  ASSERT_TRUE(call_result) << call.body;
  EXPECT_EQ(base::json::Member(*call_result, "asked"), "false");
  // Handle closes each session before it returns, so the four requests leave none behind.
  EXPECT_EQ(f.server->Sessions().size(), 0u);
}

TEST(StreamableHTTPHandlerTest, ACancelledRequestCancelsItsHandler) {
  Fixture f;
  auto c = base::WithCancel(base::Context::Background());
  StreamableHTTPResponse res;
  std::thread t([&] {
    res = f.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})",
                 "2025-11-25", c.ctx);
  });
  ASSERT_FALSE(f.started.Wait(base::WithTimeout(base::Context::Background(), 10s).ctx));
  c.cancel();
  t.join();
  EXPECT_TRUE(f.cancelled);
  // Handle looks at the request's context before the answer, so a cancelled request gets 503 even
  // if the tool still produced a result.
  EXPECT_EQ(res.status, 503);
}

}  // namespace
}  // namespace qov::mcp
