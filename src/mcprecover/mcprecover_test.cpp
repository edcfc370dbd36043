// The panic refusal inside a real MCP server: over raw lines for the exact answers, and
// through our client for what a caller sees.
#include "mcprecover/mcprecover.h"

#include <map>

#include "telemetry/span_conventions.h"
#include "testing/telemetry.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "logging/logger.h"
#include "mcp/client.h"
#include "mcp/jsonrpc.h"

namespace qov::mcprecover {
namespace {

using namespace std::chrono_literals;

// Written out here on purpose: the refusal is part of the program's interface.
const std::string kRefusal =
    "internal error in the QOV gateway while handling this request \xE2\x80\x94 this is a defect "
    "in QOV, not in the request, so retrying with different arguments will not help";
const std::string kRecord =
    "level=ERROR msg=\"recovered panic while dispatching an mcp request\" component=mcprecover ";

base::Context testCtx() { return base::WithTimeout(base::Context(), 20s).ctx; }

mcp::JsonObject tool(std::string_view name) {
  mcp::JsonObject t;
  t.SetString("name", name);
  t.Set("inputSchema", R"({"type":"object"})");
  return t;
}

// The process logger writes into a string for the test's duration.
class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logging::Default();
    logging::SetDefault(logging::Logger(
        std::make_shared<logging::LineHandler>(logging::NewTextFormatter(), logging::Level::kDebug,
                                               std::vector<std::shared_ptr<base::Writer>>{log_})));
  }
  void TearDown() override { logging::SetDefault(saved_); }

  // Each record without its time stamp, cut before the stack (which varies).
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::string text = log_->Text();
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      line = line.substr(line.find("level="));
      size_t stack = line.find(" stack=\"#0 ");
      out.push_back(stack == std::string::npos ? line + " <no stack>" : line.substr(0, stack));
      pos = end + 1;
    }
    return out;
  }

  // A server with the refusal for `scope` and handlers that throw.
  std::unique_ptr<mcp::Server> newServer(Scope scope) {
    mcp::ServerOptions so;
    so.info = {"qov", "2026.6", ""};
    so.capabilities.tools = so.capabilities.prompts = true;
    so.initialized = [](const base::Context&, const mcp::ServerRequest&) { throw 42; };
    so.roots_list_changed = [this](const base::Context&, const mcp::ServerRequest&) {
      roots_changed_.Close();
      throw std::out_of_range("vector::at");
    };
    auto server = std::make_unique<mcp::Server>(std::move(so));
    server->AddReceivingMiddleware(Middleware(std::move(scope)));
    EXPECT_TRUE(server
                    ->AddTool(tool("explode"),
                              [](auto&, auto&) -> base::Result<mcp::JsonObject> {
                                throw std::runtime_error("boom");
                              })
                    .Ok());
    EXPECT_TRUE(server
                    ->AddTool(tool("picky"),
                              [](auto&, auto&) -> base::Result<mcp::JsonObject> {
                                return base::Fail(mcp::NewJsonRpcError(mcp::kInvalidParams,
                                                                       "x must be a number"));
                              })
                    .Ok());
    EXPECT_TRUE(server
                    ->AddTool(tool("echo"),
                              [](auto&, auto&) -> base::Result<mcp::JsonObject> {
                                return mcp::TextResult("still here");
                              })
                    .Ok());
    mcp::JsonObject prompt;
    prompt.SetString("name", "summary");
    EXPECT_TRUE(server
                    ->AddPrompt(prompt,
                                [](auto&, auto&) -> base::Result<base::json::RawJson> {
                                  throw std::bad_alloc();
                                })
                    .Ok());
    return server;
  }

  std::shared_ptr<base::StringWriter> log_ = std::make_shared<base::StringWriter>();
  logging::Logger saved_;
  base::Signal roots_changed_;
};

TEST_F(RecoverTest, ExactAnswersOnTheWireAndTheSessionKeepsServing) {
  ASSERT_EQ(kRefusal.size(), 161u);
  auto server = newServer({"stdio", ""});
  auto [ours, theirs] = mcp::NewInMemoryPair();
  auto session = server->Connect(std::move(ours));
  auto send = [&](std::string line) { ASSERT_TRUE(theirs->Write(testCtx(), line).Ok()); };
  auto next = [&] { return theirs->Read(testCtx()).value_or("<read failed>"); };

  send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
  ASSERT_NE(next().find(R"("serverInfo":{"name":"qov")"), std::string::npos);
  // Its handler throws: no answer at all, so the next line read is the ping's.
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":2,"result":{}})");

  send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"explode","arguments":{}}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":")" +
                        kRefusal +
                        R"("}],"isError":true,"_meta":{"qov_error_kind":"internal_error"}}})");
  send(R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"summary"}})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":")" + kRefusal +
                        R"(","data":{"qov_error_kind":"internal_error"}}})");
  send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  EXPECT_EQ(
      next(),
      R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"still here"}]}})");

  EXPECT_EQ(
      records(),
      (std::vector<std::string>{
          kRecord +
              "surface=stdio method=notifications/initialized panic=\"exception of type int\"",
          kRecord + "surface=stdio method=tools/call tool=explode panic=boom",
          kRecord + "surface=stdio method=prompts/get panic=std::bad_alloc",
      }));
}

TEST_F(RecoverTest, AClientOfAVirtualServerGetsTheRefusalAndGoesOn) {
  auto server = newServer({"", "ui_builder"});
  auto [a, b] = mcp::NewInMemoryPair();
  auto server_session = server->Connect(std::move(a));
  mcp::ClientOptions co;
  co.info = {"qov-virtual-client", "0.0.0", ""};
  mcp::Client client(std::move(co));
  mcp::ConnectionTransport transport(std::move(b));
  auto session = client.Connect(testCtx(), transport);
  ASSERT_TRUE(session) << session.error().Message();

  // A tool failure is a result, not a protocol error.
  base::Result<mcp::JsonObject> refused = (*session)->CallTool(testCtx(), "explode", "{}");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_TRUE(refused->GetBool("isError"));
  EXPECT_EQ(refused->Get("content").value_or(""), "[" + mcp::TextContent(kRefusal) + "]");
  EXPECT_EQ(refused->Get("_meta").value_or(""), R"({"qov_error_kind":"internal_error"})");

  base::Result<base::json::RawJson> prompt = (*session)->GetPrompt(testCtx(), "summary");
  ASSERT_FALSE(prompt);
  const auto* rpc = base::As<mcp::JsonRpcError>(prompt.error());
  ASSERT_NE(rpc, nullptr) << prompt.error().Message();
  EXPECT_EQ(rpc->code, mcp::kInternalError);
  EXPECT_EQ(rpc->message, kRefusal);
  EXPECT_EQ(rpc->data, R"({"qov_error_kind":"internal_error"})");

  // What handlers return normally passes unchanged, errors included.
  base::Result<mcp::JsonObject> picky = (*session)->CallTool(testCtx(), "picky", "{}");
  ASSERT_FALSE(picky);
  rpc = base::As<mcp::JsonRpcError>(picky.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, mcp::kInvalidParams);
  EXPECT_EQ(rpc->message, "x must be a number");

  ASSERT_TRUE((*session)->NotifyRootsListChanged(testCtx()).Ok());
  ASSERT_TRUE(roots_changed_.Wait(testCtx()).Ok());
  EXPECT_TRUE((*session)->Ping(testCtx()).Ok());
  base::Result<mcp::JsonObject> echo = (*session)->CallTool(testCtx(), "echo", "{}");
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_FALSE(echo->GetBool("isError"));

  EXPECT_EQ(
      records(),
      (std::vector<std::string>{
          kRecord +
              "server=ui_builder method=notifications/initialized panic=\"exception of type int\"",
          kRecord + "server=ui_builder method=tools/call tool=explode panic=boom",
          kRecord + "server=ui_builder method=prompts/get panic=std::bad_alloc",
          kRecord + "server=ui_builder method=notifications/roots/list_changed panic=vector::at",
      }));
}

}  // namespace
}  // namespace qov::mcprecover

namespace qov::mcprecover {
namespace {

// The request span sits outside the refusal: it ends normally and carries the error type.
TEST_F(RecoverTest, TheRequestSpanRecordsInternalError) {
  telemetry::testing::RecordingProvider spans;
  auto server = newServer({"stdio", ""});
  server->AddReceivingMiddleware(telemetry::NewRequestSpanMiddleware(spans.provider, "stdio"));
  auto [ours, theirs] = mcp::NewInMemoryPair();
  auto session = server->Connect(std::move(ours));
  auto call = [&](std::string line) {
    ASSERT_TRUE(theirs->Write(testCtx(), line).Ok());
    ASSERT_TRUE(theirs->Read(testCtx()));
  };
  call(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})");
  call(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"explode","arguments":{}}})");
  call(R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"summary"}})");
  std::map<std::string, std::string> types;
  for (const auto& span : spans.Spans())
    types[span.name] = telemetry::testing::TextAttr(span, "error.type");
  EXPECT_EQ(types["tools/call"], "internal_error");
  EXPECT_EQ(types["prompts/get"], "internal_error");
  EXPECT_EQ(types["initialize"], "");
}

}  // namespace
}  // namespace qov::mcprecover
