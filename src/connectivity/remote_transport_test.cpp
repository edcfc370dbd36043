#include "connectivity/remote_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"
#include "base/json.h"
#include "base/signal.h"
#include "mcp/client.h"
#include "testing/base.h"
#include "testing/http_fixture.h"
#include "testing/lifecycle.h"

namespace qov::connectivity {
namespace {

using namespace std::chrono_literals;
namespace httptest = mcp::httptest;
using lifecycle::ClientFactory;
using lifecycle::ServerConfig;
using lifecycle::testing::Patience;

// Keeps what reaches the bottom of a chain and answers nothing.
class Recorder final : public httpclient::RoundTripper {
 public:
  struct Sent {
    httpclient::Request request;
    std::optional<base::Clock::time_point> deadline;
  };
  base::Result<httpclient::Response> RoundTrip(const base::Context& ctx,
                                               httpclient::Request request) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::move(request), ctx.Deadline()});
    return base::Fail(base::Error::New("recorded"));
  }
  Sent Last() {
    std::lock_guard lock(mu_);
    return sent_.back();
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

TEST(RemoteTransport, IsSseOnly) {
  struct Case {
    std::vector<std::string> accept;
    bool want;
  } cases[] = {
      {{"text/event-stream"}, true},
      {{"text/event-stream; q=1"}, true},
      {{"application/json, text/event-stream"}, false},
      {{"application/json"}, false},
      {{}, false},
      {{"text/event-stream", "application/json"}, true},  // the first value decides
  };
  for (const Case& c : cases) {
    httpclient::Request r;
    for (const auto& v : c.accept) r.headers.Add("Accept", v);
    EXPECT_EQ(IsSseOnly(r), c.want) << (c.accept.empty() ? "(none)" : c.accept[0]);
  }
}

TEST(RemoteTransport, HeaderInjectorReplacesUnderCanonicalNames) {
  auto recorder = std::make_shared<Recorder>();
  HeaderInjector injector(recorder,
                          {{"mcp-protocol-version", "2099-01-01"}, {"x-api-key", "k-123"}});
  httpclient::Request r;
  r.method = "POST";
  r.headers.Set("Mcp-Protocol-Version", "2025-11-25");
  r.headers.Set("Accept", "application/json");
  (void)injector.RoundTrip(base::Context::Background(), r);
  Recorder::Sent sent = recorder->Last();
  EXPECT_EQ(sent.request.headers.Fields(),
            (std::vector<httpclient::Headers::Field>{{"Accept", "application/json"},
                                                     {"Mcp-Protocol-Version", "2099-01-01"},
                                                     {"X-Api-Key", "k-123"}}));
}

TEST(RemoteTransport, InitAwareBoundsOnlyTheStartsOwnRequests) {
  enum class Own { kNone, kEarlier, kLater };
  enum class Want { kStart, kOwn, kNone };
  const std::string both = "application/json, text/event-stream";
  const std::string sse = "text/event-stream";
  struct Case {
    const char* name;
    bool start_deadline;
    std::string accept;
    Own own;
    bool done;
    Want want;
  } cases[] = {
      {"a POST without a deadline gets the start's", true, both, Own::kNone, false, Want::kStart},
      {"a later own deadline gives way", true, both, Own::kLater, false, Want::kStart},
      {"an earlier own deadline is kept", true, both, Own::kEarlier, false, Want::kOwn},
      {"an SSE-only GET is not bounded", true, sse, Own::kNone, false, Want::kNone},
      {"an SSE-only GET keeps its own deadline", true, sse, Own::kLater, false, Want::kOwn},
      {"after the start nothing is bounded", true, both, Own::kNone, true, Want::kNone},
      {"after the start an own deadline stays", true, both, Own::kLater, true, Want::kOwn},
      {"a start without a deadline bounds nothing", false, both, Own::kNone, false, Want::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = c.start_deadline ? base::WithTimeout(base::Context::Background(), 10s)
                                  : base::WithCancel(base::Context::Background());
    auto recorder = std::make_shared<Recorder>();
    InitAwareRoundTripper init(recorder, start.ctx);
    if (c.done) init.DoneWithInit();
    base::CancelableContext own =
        c.own == Own::kNone
            ? base::WithCancel(base::Context::Background())
            : base::WithTimeout(base::Context::Background(), c.own == Own::kEarlier ? 1s : 100s);
    httpclient::Request r;
    r.headers.Set("Accept", c.accept);
    (void)init.RoundTrip(own.ctx, r);
    std::optional<base::Clock::time_point> want;
    if (c.want == Want::kStart) want = start.ctx.Deadline();
    if (c.want == Want::kOwn) want = own.ctx.Deadline();
    EXPECT_EQ(recorder->Last().deadline, want);
  }
}

ClientFactory ClientWithLogs(base::Channel<std::string>* logs) {
  return [logs] {
    mcp::ClientOptions o;
    o.info = {"qov", "0.0.0", ""};
    o.on_log_message = [logs](const base::Context&, const base::json::RawJson& p) {
      (void)logs->TryOffer(std::string(p));
    };
    return std::make_unique<mcp::Client>(std::move(o));
  };
}

// A small streamable-HTTP MCP server that records every request: it answers initialize
// (with a session id, or without one), accepts everything else with 202, ends sessions on
// DELETE and sends one log notification on its standalone stream, which it then holds.
class EchoServer {
 public:
  explicit EchoServer(bool with_session) {
    fixture.Post("/mcp", [with_session](const httplib::Request& req, httplib::Response& res) {
      auto method = base::json::Member(req.body, "method");
      auto id = base::json::Member(req.body, "id");
      if (!id) {
        res.status = 202;
        return;
      }
      std::string result = "{}";
      if (method && base::json::AsString(*method) == "initialize") {
        if (with_session) res.set_header("Mcp-Session-Id", "s-42");
        result = R"({"protocolVersion":"2025-11-25","capabilities":{"logging":{}},)"
                 R"("serverInfo":{"name":"echo","version":"1"}})";
      }
      res.set_content(
          fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", std::string(*id), result),
          "application/json");
    });
    fixture.Get("/mcp", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t,
                                                                   httplib::DataSink& sink) {
        std::string event =
            R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"hi"}})"
            "\n\n";
        sink.write(event.data(), event.size());
        (void)fixture.Hold("get", &sink);
        sink.done();
        return true;
      });
    });
    fixture.Delete("/mcp",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  }
  httptest::HttpFixture fixture;
};

TEST(RemoteTransport, ConfiguredHeadersGoWithEveryRequest) {
  for (bool with_session : {true, false}) {
    SCOPED_TRACE(with_session ? "with a session id" : "without a session id");
    EchoServer server(with_session);
    base::Channel<std::string> logs(8);
    ServerConfig config;
    config.url = server.fixture.Url("/mcp");
    config.headers = {{"authorization", "Bearer t-1"}, {"x-api-key", "k-123"}};
    auto factory = NewRemoteHTTPFactory();
    auto conn = factory->StartServer(Patience(), "echo", config, ClientWithLogs(&logs), nullptr);
    ASSERT_TRUE(conn) << conn.error().Message();

    // The standalone stream's notification reaches the session.
    auto log = logs.Receive(Patience());
    ASSERT_TRUE(log) << log.error().Message();
    EXPECT_NE(log->find("\"hi\""), std::string::npos) << *log;
    ASSERT_TRUE((*conn)->Session()->Ping(Patience()).Ok());
    EXPECT_FALSE((*conn)->Close());
    EXPECT_FALSE((*conn)->Close());  // the second does nothing

    auto seen = server.fixture.Requests();
    std::vector<std::string> methods;
    for (const auto& r : seen) {
      methods.push_back(r.method);
      EXPECT_EQ(r.Header("authorization"), "Bearer t-1") << r.method << " " << r.body;
      EXPECT_EQ(r.Header("x-api-key"), "k-123") << r.method << " " << r.body;
      if (r.method == "GET") {
        EXPECT_EQ(r.Header("accept"), "text/event-stream");
        EXPECT_EQ(r.Header("mcp-protocol-version"), "2025-11-25");
        EXPECT_EQ(r.headers.count("mcp-session-id"), with_session ? 1u : 0u);
        if (with_session) {
          EXPECT_EQ(r.Header("mcp-session-id"), "s-42");
        }
      }
    }
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "GET"), 1);
    EXPECT_GE(std::count(methods.begin(), methods.end(), "POST"),
              3);  // initialize, initialized, ping
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "DELETE"), with_session ? 1 : 0);
  }
}

TEST(RemoteTransport, RedirectsStayOnTheOrigin) {
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross ? "to another origin" : "within the origin");
    EchoServer server(true);
    httptest::HttpFixture other;
    other.Post("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    // "localhost" names the same machine under another origin.
    const std::string target = cross ? other.Url("/mcp", "localhost") : server.fixture.Url("/mcp");
    server.fixture.Post("/old", [target](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", target);
    });
    ServerConfig config;
    config.url = server.fixture.Url("/old");
    config.headers = {{"x-api-key", "k-123"}};
    base::Channel<std::string> logs(8);
    auto conn = NewRemoteHTTPFactory()->StartServer(Patience(), "echo", config,
                                                    ClientWithLogs(&logs), nullptr);
    if (cross) {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(base::Is(conn.error(), httpclient::kErrCrossOriginRedirect))
          << conn.error().Message();
      EXPECT_TRUE(other.Requests().empty());
    } else {
      ASSERT_TRUE(conn) << conn.error().Message();
      auto seen = server.fixture.Requests();
      ASSERT_GE(seen.size(), 2u);
      EXPECT_EQ(seen[1].path, "/mcp");
      EXPECT_EQ(seen[1].Header("x-api-key"), "k-123");
    }
  }
}

// A server that takes the start's requests and never answers them.
TEST(RemoteTransport, AServerThatNeverAnswersEndsTheStartWithItsContext) {
  enum class Kind { kSseNoEndpoint, kSseNoAnswer, kStreamableNoAnswer };
  struct Case {
    const char* name;
    Kind kind;
  } kinds[] = {
      {"legacy SSE without the endpoint event", Kind::kSseNoEndpoint},
      {"legacy SSE without the initialize answer", Kind::kSseNoAnswer},
      {"streamable HTTP without the initialize answer", Kind::kStreamableNoAnswer},
  };
  for (const Case& k : kinds) {
    for (const auto& end : base::testing::EndedContextCases()) {
      SCOPED_TRACE(std::string(k.name) + ", " + end.name);
      httptest::HttpFixture fixture;
      const bool endpoint = k.kind == Kind::kSseNoAnswer;
      fixture.Get("/sse", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
          if (endpoint) sink.write("event: endpoint\ndata: /messages\n\n", 34);
          (void)fixture.Hold("held", &sink);
          sink.done();
          return true;
        });
      });
      fixture.Post("/messages", [](const httplib::Request&, httplib::Response& res) {
        res.status = 202;  // the answer would come on the stream; it never does
      });
      fixture.Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
          (void)fixture.Hold("held", &sink);
          sink.done();
          return true;
        });
      });
      const bool sse = k.kind != Kind::kStreamableNoAnswer;
      auto factory = sse ? NewRemoteHTTPSSEFactory() : NewRemoteHTTPFactory();
      ServerConfig config;
      config.url = fixture.Url(sse ? "/sse" : "/mcp");

      auto start =
          end.deadline ? base::WithTimeout(Patience(), 500ms) : base::WithCancel(Patience());
      std::thread canceller;
      if (!end.deadline) {
        canceller = std::thread([&, cancel = start.cancel] {
          if (k.kind == Kind::kSseNoAnswer) {
            (void)fixture.WaitRequests(2);  // the stream and the initialize POST
          } else {
            (void)fixture.WaitHeld("held");
          }
          cancel();
        });
      }
      auto conn = factory->StartServer(start.ctx, "silent", config,
                                       lifecycle::testing::NewTestClient, nullptr);
      if (canceller.joinable()) canceller.join();
      ASSERT_FALSE(conn);
      EXPECT_TRUE(base::Is(conn.error(), end.want)) << conn.error().Message();
      // Nothing of the failed start stays connected.
      EXPECT_TRUE(fixture.WaitGone("held"));
    }
  }
}

enum class Mode { kStreamable, kSse };

class RemoteEverything : public ::testing::TestWithParam<Mode> {};

TEST_P(RemoteEverything, HandshakeCallAndServerNotifications) {
  const bool sse = GetParam() == Mode::kSse;
  httptest::EverythingHttp server(sse ? "sse" : "streamableHttp");
  ServerConfig config;
  config.url = server.Url(sse ? "/sse" : "/mcp");
  config.headers = {{"x-api-key", "k-123"}};
  base::Channel<std::string> logs(64);
  auto factory = sse ? NewRemoteHTTPSSEFactory() : NewRemoteHTTPFactory();
  auto start = base::WithTimeout(base::Context::Background(), 30s);
  auto conn = factory->StartServer(start.ctx, "everything", config, ClientWithLogs(&logs), nullptr);
  // The service ends the start's context as soon as the start returns.
  start.cancel();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto session = (*conn)->Session();
  EXPECT_EQ(session->Initialize().protocol_version, "2025-11-25");
  EXPECT_EQ(session->Initialize().server_info.name, "mcp-servers/everything");

  auto echo = session->CallTool(Patience(), "echo", R"({"message":"remote hello"})");
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_NE(echo->Encode().find("remote hello"), std::string::npos) << echo->Encode();

  // Sent outside any request: over streamable HTTP on the gateway's standalone stream.
  ASSERT_TRUE(session->SetLoggingLevel(Patience(), mcp::LogLevel::kDebug).Ok());
  auto toggled = session->CallTool(Patience(), "toggle-simulated-logging", "{}");
  ASSERT_TRUE(toggled) << toggled.error().Message();
  auto log = logs.Receive(Patience());
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_TRUE(base::json::Member(*log, "level").has_value()) << *log;

  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE((*conn)->Wait(Patience()));
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoteEverything, ::testing::Values(Mode::kStreamable, Mode::kSse),
                         [](const auto& info) {
                           return info.param == Mode::kStreamable ? "Streamable" : "Sse";
                         });

TEST(RemoteTransport, StandaloneStreamBacksOffUntilARestartedServerRefusesIt) {
  const int port = httptest::FreePort();
  auto server = std::make_unique<httptest::EverythingHttp>("streamableHttp", port);
  auto capture = std::make_shared<lifecycle::testing::CapturingHandler>();
  base::Channel<std::chrono::nanoseconds> backoffs(16);
  base::Signal restarted;
  RemoteHTTPLauncher launcher({.sse = false,
                               .standalone = {.jitter =
                                                  [&](std::chrono::nanoseconds ceiling) {
                                                    (void)backoffs.TryOffer(ceiling);
                                                    // Waits here for the restart.
                                                    (void)restarted.Wait(Patience(60s));
                                                    return std::chrono::nanoseconds::zero();
                                                  },
                                              .logger = logging::Logger(capture)}});
  ServerConfig config;
  config.url = server->Url("/mcp");
  auto conn =
      launcher.StartServer(Patience(), "everything", config, lifecycle::testing::NewTestClient);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Session()->Ping(Patience()).Ok());

  server.reset();  // the held stream ends; reconnecting fails
  auto first = backoffs.Receive(Patience());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, std::chrono::nanoseconds(1s));
  server = std::make_unique<httptest::EverythingHttp>("streamableHttp", port);
  restarted.Close();

  // The new server does not know the session and refuses the stream: the loop stops.
  ASSERT_TRUE(capture->WaitFor(Patience(), "standalone SSE: unexpected content type", 1));
  auto refused = capture->With("standalone SSE: unexpected content type");
  const logging::Value* status = refused[0].Find("status");
  ASSERT_NE(status, nullptr);
  ASSERT_NE(status->If<int64_t>(), nullptr);
  EXPECT_EQ(*status->If<int64_t>(), 400);
  EXPECT_TRUE(capture->With("standalone SSE: giving up after repeated failures").empty());
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace qov::connectivity
