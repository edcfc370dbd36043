// Our client against the reference "everything" server over both HTTP transports.
#include <gtest/gtest.h>

#include <atomic>

#include "base/channel.h"
#include "mcp/client.h"
#include "mcp/legacy_sse.h"
#include "mcp/streamable_http.h"
#include "testing/http_fixture.h"

namespace qov::mcp {
namespace {

using namespace std::chrono_literals;

base::Context testCtx() { return base::WithTimeout(base::Context::Background(), 60s).ctx; }

enum class Mode { kStreamable, kSse };

struct Everything {
  explicit Everything(Mode mode)
      : mode(mode), server(mode == Mode::kStreamable ? "streamableHttp" : "sse") {
    ClientOptions co;
    co.info = {"qov", "0.0.0", ""};
    co.on_log_message = [this](auto&, const base::json::RawJson& p) {
      (void)logs.TryOffer(std::string(p));
    };
    co.list_roots = [](const base::Context&,
                       const base::json::RawJson&) -> base::Result<base::json::RawJson> {
      return base::json::RawJson(R"({"roots":[{"uri":"file:///tmp/project","name":"project"}]})");
    };
    client = std::make_unique<Client>(std::move(co));
    if (mode == Mode::kStreamable) {
      transport = std::make_unique<StreamableHttpTransport>(
          StreamableHttpOptions{.url = server.Url("/mcp"), .standalone_stream = true});
    } else {
      transport = std::make_unique<LegacySseTransport>(LegacySseOptions{.url = server.Url("/sse")});
    }
    auto s = client->Connect(testCtx(), *transport);
    if (!s) {
      ADD_FAILURE() << "connect: " << s.error().Message();
      return;
    }
    session = *s;
  }
  ~Everything() {
    if (session) {
      EXPECT_TRUE(session->Close().Ok()) << "closing";
    }
  }

  Mode mode;
  httptest::EverythingHttp server;
  base::Channel<std::string> logs{64};
  std::unique_ptr<Client> client;
  std::unique_ptr<Transport> transport;
  std::shared_ptr<ClientSession> session;
};

class EverythingHttp : public ::testing::TestWithParam<Mode> {};

TEST_P(EverythingHttp, HandshakeToolsAndProgress) {
  Everything e(GetParam());
  ASSERT_TRUE(e.session);
  const auto& init = e.session->Initialize();
  EXPECT_EQ(init.protocol_version, "2025-11-25");
  EXPECT_EQ(init.server_info.name, "mcp-servers/everything");
  if (GetParam() == Mode::kStreamable) {
    EXPECT_FALSE(e.session->SessionId().empty());
  } else {
    EXPECT_TRUE(e.session->SessionId().empty());
  }

  auto tools = e.session->ListAll(testCtx(), kListTools);
  ASSERT_TRUE(tools) << tools.error().Message();
  bool has_echo = false;
  for (auto& t : *tools) has_echo = has_echo || t.GetString("name") == "echo";
  EXPECT_TRUE(has_echo);

  auto echo = e.session->CallTool(testCtx(), "echo", R"({"message":"héllo"})");
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_NE(echo->Encode().find("héllo"), std::string::npos);

  std::vector<double> steps;
  auto r = e.session->CallTool(testCtx(), "trigger-long-running-operation",
                               R"({"duration":1,"steps":4})",
                               [&](const Progress& p) { steps.push_back(p.progress); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(steps, (std::vector<double>{1, 2, 3, 4}));
}

TEST_P(EverythingHttp, ServerInitiatedMessages) {
  Everything e(GetParam());
  ASSERT_TRUE(e.session);
  ASSERT_TRUE(e.session->SetLoggingLevel(testCtx(), LogLevel::kDebug).Ok());
  auto toggled = e.session->CallTool(testCtx(), "toggle-simulated-logging", "{}");
  ASSERT_TRUE(toggled) << toggled.error().Message();
  // Sent outside any request: over streamable HTTP it comes on the standalone stream.
  auto log = e.logs.Receive(testCtx());
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_TRUE(base::json::Member(*log, "level").has_value()) << *log;
  // The server asks us for our roots (a request from the server) and reports them.
  auto roots = e.session->CallTool(testCtx(), "get-roots-list", "{}");
  ASSERT_TRUE(roots) << roots.error().Message();
  EXPECT_NE(roots->Encode().find("file:///tmp/project"), std::string::npos) << roots->Encode();
}

TEST_P(EverythingHttp, CancellingACallMidStream) {
  Everything e(GetParam());
  ASSERT_TRUE(e.session);
  auto [ctx, cancel] = base::WithCancel(testCtx());
  std::atomic<int> seen{0};
  auto r =
      e.session->CallTool(ctx, "trigger-long-running-operation", R"({"duration":60,"steps":60})",
                          [&, cancel = cancel](const Progress&) {
                            if (seen++ == 0) cancel();
                          });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled)) << r.error().Message();
  EXPECT_GE(seen.load(), 1);
  EXPECT_TRUE(e.session->Ping(testCtx()).Ok());  // the session goes on
}

INSTANTIATE_TEST_SUITE_P(Modes, EverythingHttp, ::testing::Values(Mode::kStreamable, Mode::kSse),
                         [](const auto& info) {
                           return info.param == Mode::kStreamable ? "Streamable" : "Sse";
                         });

}  // namespace
}  // namespace qov::mcp
