/*
 * Exercises the merged connection and its stream loop against a local HTTP server and an in-memory
 * inner connection. ScriptedServer answers each GET with the next scripted step and holds requests
 * past the end open; RecordingJitter notes the ceiling of each back-off and picks the wait, so the
 * policy is checked without long sleeps; Harness ties them to a connection whose inner end the
 * test plays. The tests wait for events such as a held request, a jitter call or a stopped loop
 * before they look at recorded requests or ceilings.
 */
#include "connectivity/standalone_sse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "testing/base.h"
#include "testing/http_fixture.h"

namespace qov::connectivity {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace httptest = mcp::httptest;

// Bounds a wait, so a hang fails the test instead of blocking the run.
base::Context Patience(std::chrono::seconds s = 30s) {
  return base::WithTimeout(base::Context::Background(), s).ctx;
}

// Doubled braces are fmt's escape for literal ones: Note("n/0") gives
// {"jsonrpc":"2.0","method":"n/0"}.
std::string Note(std::string_view method) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}"}})", method);
}

// One answer of the scripted server.
struct Step {
  int status;
  std::string type;
  std::string body;
};

// Answers the GETs of /mcp from a script, one step per request; past its end a stream is
// held open until the client goes or the server stops.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> steps, int port = 0)
      : steps_(std::move(steps)), fixture_(port) {
    fixture_.Get("/mcp", [this](const httplib::Request&, httplib::Response& res) {
      size_t i = next_++;
      if (i < steps_.size()) {
        res.status = steps_[i].status;
        res.set_content(steps_[i].body, steps_[i].type);
        return;
      }
      res.status = 200;
      res.set_chunked_content_provider("text/event-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         (void)fixture_.Hold("rest", &sink);
                                         sink.done();
                                         return true;
                                       });
    });
  }
  httptest::HttpFixture& Fixture() { return fixture_; }
  std::string Url() const { return fixture_.Url("/mcp"); }
  int Port() const { return fixture_.Port(); }

 private:
  const std::vector<Step> steps_;
  std::atomic<size_t> next_{0};
  // Declared last, so it is destroyed before the steps and the counter its handler uses.
  httptest::HttpFixture fixture_;
};

// Records the ceiling of every back-off and waits `wait` (clamped by the loop).
class RecordingJitter {
 public:
  explicit RecordingJitter(nanoseconds wait = 0ns) : wait_(wait) {}
  JitterSource Source() {
    return [this](nanoseconds ceiling) {
      std::lock_guard lock(mu_);
      ceilings_.push_back(ceiling);
      cv_.notify_all();
      return wait_;
    };
  }
  std::vector<nanoseconds> Ceilings() {
    std::lock_guard lock(mu_);
    return ceilings_;
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return ceilings_.size() >= n; });
  }

 private:
  const nanoseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nanoseconds> ceilings_;
};

// A stream connection whose inner connection is one end of an in-memory pair; the test
// plays the inner server on the other end.
struct Harness {
  explicit Harness(nanoseconds wait = 0ns) : jitter(wait) {
    auto [client_end, server_end] = mcp::NewInMemoryPair();
    inner_peer = std::move(server_end);
    conn = StandaloneSseConnection::New(
        std::move(client_end), {.jitter = jitter.Source(), .logger = logging::Logger::Discard()});
  }
  bool Start(const std::string& url, std::string session = "sess-1",
             std::string version = "2025-11-25") {
    return conn->StartStream({.url = url,
                              .http = http,
                              .protocol_version = std::move(version),
                              .session_id = std::move(session)});
  }

  // Members are destroyed in reverse order: conn goes first and joins its loop, and only then does
  // jitter go, whose address the loop's jitter source holds. Moving jitter below conn would break
  // this.
  RecordingJitter jitter;
  std::shared_ptr<httpclient::RoundTripper> http = httpclient::NewCurlRoundTripper();
  std::unique_ptr<mcp::Connection> inner_peer;
  std::shared_ptr<StandaloneSseConnection> conn;
};

// Ceilings of the four waits between five failures: each is 3/2 of the one before, so 1 s gives
// 1.5 s, then 2.25 s, then 3.375 s.
const std::vector<nanoseconds> kFourBackoffs = {1s, 1500ms, 2250ms, 3375ms};

TEST(StandaloneSse, MergesBothSourcesAndResumesAfterTheLastEventId) {
  // The first step has an id and no data, so it sets the resume point and delivers nothing. The
  // second mixes CRLF and LF line ends, a comment, data that is not JSON, and a last event with no
  // blank line after it; only a and b may come out.
  ScriptedServer server({
      {200, "text/event-stream", "id: 7\n\n"},
      {200, "text/event-stream",
       "event: message\r\ndata: " + Note("notifications/a") +
           "\r\n\r\n: a comment\n\ndata: not json\n\ndata:  " + Note("notifications/b")},
  });
  Harness h;
  ASSERT_TRUE(h.Start(server.Url()));
  ASSERT_TRUE(h.inner_peer->Write(Patience(), Note("notifications/inner")).Ok());

  // The two producers run on separate threads, so the order between inner and stream messages is
  // not fixed.
  std::multiset<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto message = h.conn->Read(Patience());
    ASSERT_TRUE(message) << message.error().Message();
    got.insert(*message);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{Note("notifications/a"), Note("notifications/b"),
                                             Note("notifications/inner")}));

  // Writes go to the inner connection.
  ASSERT_TRUE(h.conn->Write(Patience(), Note("notifications/out")).Ok());
  auto written = h.inner_peer->Read(Patience());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, Note("notifications/out"));

  // The third GET is held because the script is used up; waiting for it makes the request count
  // final.
  ASSERT_TRUE(server.Fixture().WaitHeld("rest"));
  auto seen = server.Fixture().Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("accept"), "text/event-stream");
    EXPECT_EQ(r.Header("mcp-session-id"), "sess-1");
    EXPECT_EQ(r.Header("mcp-protocol-version"), "2025-11-25");
  }
  EXPECT_EQ(seen[0].headers.count("last-event-id"), 0u);
  EXPECT_EQ(seen[1].Header("last-event-id"), "7");
  EXPECT_EQ(seen[2].Header("last-event-id"), "7");
  // Streams that ended normally were reopened at once.
  EXPECT_TRUE(h.jitter.Ceilings().empty());
  EXPECT_TRUE(h.conn->Close().Ok());
}

TEST(StandaloneSse, VerdictsOnResponses) {
  const Step es503{503, "text/event-stream", ""};
  const Step ended{200, "text/event-stream", ": nothing\n\n"};
  // The last row traces the reset: three 503s wait at 1, 1.5 and 2.25 s, the ended stream sets
  // count and ceiling back, and five more 503s wait four times from 1 s. That is 3 + 1 + 5 = 9
  // requests and 3 + 4 = 7 ceilings.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t requests;
    std::vector<nanoseconds> ceilings;
  } cases[] = {
      {"405 stops silently", {{405, "text/plain", "no"}}, 1, {}},
      {"a client error stops", {{404, "text/event-stream", ""}}, 1, {}},
      {"a 200 that is not an event stream stops", {{200, "application/json", "{}"}}, 1, {}},
      {"a 503 that is not an event stream stops", {{503, "text/html", "<p>down</p>"}}, 1, {}},
      {"server errors back off and give up at the fifth",
       {es503, es503, es503, es503, es503},
       5,
       kFourBackoffs},
      {"a stream to its end resets the count and the ceiling",
       {es503, es503, es503, ended, es503, es503, es503, es503, es503},
       9,
       {1s, 1500ms, 2250ms, 1s, 1500ms, 2250ms, 3375ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.steps);
    Harness h;
    ASSERT_TRUE(h.Start(server.Url()));
    ASSERT_TRUE(h.conn->WaitStreamStopped(Patience()));
    EXPECT_EQ(server.Fixture().Requests().size(), c.requests);
    EXPECT_EQ(h.jitter.Ceilings(), c.ceilings);
    // The session goes on: the inner connection still carries messages.
    ASSERT_TRUE(h.inner_peer->Write(Patience(), Note("notifications/inner")).Ok());
    auto message = h.conn->Read(Patience());
    ASSERT_TRUE(message) << message.error().Message();
    EXPECT_EQ(*message, Note("notifications/inner"));
  }
}

TEST(StandaloneSse, TransportFailuresGiveUpAfterFive) {
  Harness h;
  // No server is started on this port, so RoundTrip returns an error and no response; that branch
  // of the loop has its own give-up check.
  ASSERT_TRUE(h.Start("http://127.0.0.1:" + std::to_string(httptest::FreePort()) + "/mcp"));
  ASSERT_TRUE(h.conn->WaitStreamStopped(Patience()));
  EXPECT_EQ(h.jitter.Ceilings(), kFourBackoffs);
}

TEST(StandaloneSse, CloseEndsTheLoopAndWaitsForIt) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "while streaming" : "during a back-off");
    ScriptedServer server(streaming ? std::vector<Step>{}
                                    : std::vector<Step>{{503, "text/event-stream", ""}});
    // The loop clamps 1 h to the 1 s ceiling, so the back-off really waits and Close has something
    // to interrupt.
    Harness h(1h);
    ASSERT_TRUE(h.Start(server.Url()));
    if (streaming) {
      ASSERT_TRUE(server.Fixture().WaitHeld("rest"));
    } else {
      ASSERT_TRUE(h.jitter.WaitCalls(1));
    }
    EXPECT_TRUE(h.conn->Close().Ok());
    // Close returned after the loop had ended.
    EXPECT_TRUE(h.conn->WaitStreamStopped(base::Context::Background()));
    if (streaming) {
      EXPECT_TRUE(server.Fixture().WaitGone("rest"));
    }
    EXPECT_FALSE(h.Start(server.Url()));
    auto read = h.conn->Read(Patience());
    ASSERT_FALSE(read);
    EXPECT_TRUE(base::Is(read.error(), mcp::kErrConnectionClosed)) << read.error().Message();
  }
}

TEST(StandaloneSse, InnerFailureReachesTheReaderAfterItsMessages) {
  ScriptedServer server({});
  Harness h;
  ASSERT_TRUE(h.Start(server.Url()));
  ASSERT_TRUE(server.Fixture().WaitHeld("rest"));
  ASSERT_TRUE(h.inner_peer->Write(Patience(), Note("notifications/last")).Ok());
  // The pump's next read of the inner connection fails; it queues that error behind the message
  // and ends, while the outer connection stays open.
  ASSERT_TRUE(h.inner_peer->Close().Ok());

  auto message = h.conn->Read(Patience());
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_EQ(*message, Note("notifications/last"));
  auto failed = h.conn->Read(Patience());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), mcp::kErrConnectionClosed)) << failed.error().Message();
  // Once: the reader is not told again while the stream goes on.
  auto again = h.conn->Read(Patience(1s));
  // A deadline error, not a closed one, shows that the connection is still open and its queue
  // merely empty.
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::kErrDeadlineExceeded)) << again.error().Message();
  // A second start is refused: the loop is running.
  EXPECT_FALSE(h.Start(server.Url()));
}

TEST(StandaloneSse, ALongStreamArrivesWholeAndInOrderThroughTheSmallQueue) {
  std::string body;
  // Four times the queue's capacity of 10, so the loop has to block in put whenever the reader
  // falls behind. With one producer sending, the order is fixed and can be checked.
  for (int i = 0; i < 40; ++i) body += "data: " + Note("n/" + std::to_string(i)) + "\n\n";
  ScriptedServer server({{200, "text/event-stream", body}});
  Harness h;
  ASSERT_TRUE(h.Start(server.Url()));
  for (int i = 0; i < 40; ++i) {
    auto message = h.conn->Read(Patience());
    ASSERT_TRUE(message) << message.error().Message();
    EXPECT_EQ(*message, Note("n/" + std::to_string(i)));
  }
  // The stream was read to its end and reopened.
  EXPECT_TRUE(server.Fixture().WaitHeld("rest"));
}

TEST(StandaloneSse, ReconnectsWithBackoffAfterTheServerRestarts) {
  auto first = std::make_unique<ScriptedServer>(
      std::vector<Step>{{200, "text/event-stream", "id: 41\ndata: " + Note("before") + "\n\n"}});
  const int port = first->Port();
  // Waits of 200 ms stay below every ceiling. Five failures then span about 4 x 200 = 800 ms, the
  // time the second server has to come up before the loop gives up.
  Harness h(200ms);
  ASSERT_TRUE(h.Start(first->Url()));
  auto before = h.conn->Read(Patience());
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(*before, Note("before"));
  ASSERT_TRUE(first->Fixture().WaitHeld("rest"));

  first.reset();  // the server goes away: its held stream ends, new connections fail
  // The held stream's end brings a reconnect without back-off, so the first jitter call means that
  // a new connection attempt has failed.
  ASSERT_TRUE(h.jitter.WaitCalls(1));
  ScriptedServer second({{200, "text/event-stream", "data: " + Note("after") + "\n\n"}}, port);
  ASSERT_EQ(second.Port(), port);

  auto after = h.conn->Read(Patience());
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, Note("after"));
  auto seen = second.Fixture().Requests();
  ASSERT_FALSE(seen.empty());
  // The id came with the first response and outlived the held stream and the failed attempts.
  EXPECT_EQ(seen[0].Header("last-event-id"), "41");
  EXPECT_EQ(seen[0].Header("mcp-session-id"), "sess-1");
}

}  // namespace
}  // namespace qov::connectivity
