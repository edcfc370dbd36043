/*
 * Runs a client against the dashboard's MCP server over an in-memory transport pair and checks
 * what shows only end to end. Both tests add a tool that throws, connect and call it, then look at
 * different effects: the first at the handshake, the error result and the log line, the second at
 * the recorded spans. The server end is connected before the client, whose Connect performs the
 * handshake.
 */
#include "app/dashboard_server.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "logging/logger.h"
#include "mcp/client.h"
#include "testing/telemetry.h"

namespace qov::app {
namespace {

using namespace std::chrono_literals;

// A new 20 second limit is made per call, so a hung handshake or tool call fails the test instead
// of blocking the run.
base::Context testCtx() { return base::WithTimeout(base::Context(), 20s).ctx; }

TEST(DashboardServerTest, IdentifiesAsQovWithEmptyCapabilitiesAndRefusesPanics) {
  auto log = std::make_shared<base::StringWriter>();
  // The default logger is process-wide. It is swapped for one that writes into a string, so that
  // the panic's record can be read, and put back before the text is compared.
  logging::Logger saved = logging::Default();
  logging::SetDefault(logging::Logger(
      std::make_shared<logging::LineHandler>(logging::NewTextFormatter(), logging::Level::kInfo,
                                             std::vector<std::shared_ptr<base::Writer>>{log})));

  DashboardMCPServer dashboard = ProvideDashboardServer();
  mcp::JsonObject tool;
  tool.SetString("name", "weather__forecast");
  tool.Set("inputSchema", R"({"type":"object"})");
  ASSERT_TRUE(dashboard.server
                  ->AddTool(tool,
                            [](auto&, auto&) -> base::Result<mcp::JsonObject> {
                              throw std::runtime_error("bad cast");
                            })
                  .Ok());
  auto [a, b] = mcp::NewInMemoryPair();
  auto server_session = dashboard.server->Connect(std::move(a));
  mcp::ClientOptions co;
  co.info = {"browser", "1", ""};
  mcp::Client client(std::move(co));
  mcp::ConnectionTransport transport(std::move(b));
  auto session = client.Connect(testCtx(), transport);
  ASSERT_TRUE(session) << session.error().Message();

  const mcp::InitializeResult& init = (*session)->Initialize();
  EXPECT_EQ(init.server_info.name, "qov");
  EXPECT_EQ(init.server_info.version, "0.1.0");
  EXPECT_EQ(init.capabilities.raw,
            R"({"completions":{},"logging":{},"prompts":{},"resources":{},"tools":{}})");
  EXPECT_TRUE(init.instructions.empty());

  // The call succeeds at the protocol level: the exception comes back as a result with isError set
  // and an error kind in _meta, while its text "bad cast" is looked for in the log.
  auto result = (*session)->CallTool(testCtx(), "weather__forecast", "{}");
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->GetBool("isError"));
  EXPECT_EQ(result->Get("_meta").value_or(""), R"({"qov_error_kind":"internal_error"})");
  // The session must survive the panic, so a later request on it still gets its answer.
  EXPECT_TRUE((*session)->Ping(testCtx()).Ok());
  logging::SetDefault(saved);
  EXPECT_NE(log->Text().find("component=mcprecover surface=dashboard method=tools/call "
                             "tool=weather__forecast panic=\"bad cast\" stack="),
            std::string::npos)
      << log->Text();
}

// Like the stdio surface, each request gets a server span named after its method, with
// the surface "dashboard"; a panicking tool's span still ends.
TEST(DashboardServerTest, EveryRequestHasASpanOfTheDashboardSurface) {
  telemetry::testing::RecordingProvider rec;
  DashboardMCPServer dashboard = ProvideDashboardServer(rec.provider);
  mcp::JsonObject tool;
  tool.SetString("name", "weather__forecast");
  tool.Set("inputSchema", R"({"type":"object"})");
  ASSERT_TRUE(dashboard.server
                  ->AddTool(tool,
                            [](auto&, auto&) -> base::Result<mcp::JsonObject> {
                              throw std::runtime_error("bad cast");
                            })
                  .Ok());
  auto [a, b] = mcp::NewInMemoryPair();
  auto server_session = dashboard.server->Connect(std::move(a));
  mcp::Client client(mcp::ClientOptions{});
  mcp::ConnectionTransport transport(std::move(b));
  auto session = client.Connect(testCtx(), transport);
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE((*session)->CallTool(testCtx(), "weather__forecast", "{}"));
  std::vector<telemetry::SpanData> spans = rec.Spans();
  std::vector<std::string> names;
  // The surface is checked on each recorded span. The names are collected and searched because the
  // order in which the spans were recorded is not asserted.
  for (const auto& span : spans) {
    names.push_back(span.name);
    EXPECT_EQ(telemetry::testing::TextAttr(span, "qov.surface"), "dashboard") << span.name;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "tools/call"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "initialize"), names.end());
}

}  // namespace
}  // namespace qov::app
