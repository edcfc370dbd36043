// The legacy SSE client against scripted event streams.
#include "mcp/legacy_sse.h"

#include <gtest/gtest.h>

#include "testing/base.h"
#include "testing/http_fixture.h"

namespace qov::mcp {
namespace {

using namespace std::chrono_literals;
using httptest::HttpFixture;

// Plays scripted event streams from a local HTTP fixture and checks what the legacy client's
// Connect, Write and Read make of them. A stream sends its opening events and then parks under a
// hold name; a test either releases that name to let the rest out, or leaves it held and watches
// how the client gives up. Refusals are recognised by fragments of the error text, so rewording
// those errors in the client breaks these tests. Each context derives from this 30 s one, which
// bounds a client call that would otherwise hang.
base::Context testCtx() { return base::WithTimeout(base::Context::Background(), 30s).ctx; }

// GET /sse: optional events first, then held until released (or the client leaves).
void serveStream(HttpFixture& f, std::string path, std::string first, std::string hold,
                 std::string last = {}) {
  // The handler runs long after this function has returned, so the strings are captured by copy;
  // the fixture is captured by reference and must outlive its streams.
  f.Get(path, [&f, first, hold, last](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [&f, first, hold, last](size_t, httplib::DataSink& sink) {
                                       if (!first.empty()) sink.write(first.data(), first.size());
                                       if (f.Hold(hold, &sink) && !last.empty())
                                         sink.write(last.data(), last.size());
                                       sink.done();
                                       return true;
                                     });
  });
}

TEST(LegacySse, HandshakeIsBoundedByTheContext) {
  for (const auto& c : base::testing::EndedContextCases()) {
    HttpFixture f;
    // A line starting with a colon is a comment in an event stream: bytes arrive, but no event
    // does, so Connect keeps waiting.
    serveStream(f, "/sse", ": hello\n\n", "never");
    LegacySseTransport t({.url = f.Url("/sse")});
    auto ctx = c.deadline ? base::WithTimeout(testCtx(), 300ms) : base::WithCancel(testCtx());
    std::thread canceller;
    if (!c.deadline)
      canceller = std::thread([&] {
        // Cancelling only once the stream is held makes Connect fail in its wait for the endpoint,
        // not earlier while still sending the request.
        ASSERT_TRUE(f.WaitHeld("never"));
        ctx.cancel();
      });
    auto conn = t.Connect(ctx.ctx);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // joinable thread would terminate the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(conn) << c.name;
    EXPECT_TRUE(base::Is(conn.error(), c.want)) << c.name << ": " << conn.error().Message();
    EXPECT_NE(conn.error().Message().find("waiting for the endpoint event"), std::string::npos)
        << conn.error().Message();
    EXPECT_TRUE(f.WaitGone("never")) << c.name << ": the abandoned stream stayed open";
  }
}

TEST(LegacySse, EndpointOnAnotherOriginIsRefused) {
  HttpFixture f;
  std::string foreign = "event: endpoint\ndata: " + f.Url("/message", "localhost") + "\n\n";
  serveStream(f, "/sse", foreign, "never");
  LegacySseTransport t({.url = f.Url("/sse")});
  auto conn = t.Connect(testCtx());
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("is not on the stream's origin"), std::string::npos)
      << conn.error().Message();
  // The foreign URL leads back to this fixture, so a POST sent despite the refusal would show up
  // here.
  for (auto& seen : f.Requests()) EXPECT_EQ(seen.method, "GET");
}

TEST(LegacySse, PostsToTheEndpointAndReadsTheStreamPastTheHandshake) {
  HttpFixture f;
  // The endpoint is relative and resolves against the stream's URL: "message?sessionId=42" under
  // /mcp/sse becomes /mcp/message?sessionId=42.
  serveStream(f, "/mcp/sse", "event: endpoint\ndata: message?sessionId=42\n\n", "end",
              "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}\n\n"
              "event: other\ndata: ignored\n\n");
  f.Post("/mcp/message", [](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_content("Accepted", "text/plain");
  });
  LegacySseTransport t({.url = f.Url("/mcp/sse")});
  // The handshake's context ends right after it: the stream outlives it.
  auto handshake = base::WithCancel(testCtx());
  auto conn = t.Connect(handshake.ctx);
  ASSERT_TRUE(conn) << conn.error().Message();
  handshake.cancel();
  EXPECT_EQ((*conn)->SessionId(), "");

  const std::string msg = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  ASSERT_TRUE((*conn)->Write(testCtx(), msg).Ok());
  ASSERT_TRUE((*conn)->Write(testCtx(), msg).Ok());  // the connection is reused
  auto seen = f.Requests();
  // One GET for the stream plus two POSTs; the GET comes first because Connect returned before the
  // first Write.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/mcp/message");
  EXPECT_EQ(seen[1].body, msg);
  EXPECT_EQ(seen[1].Header("content-type"), "application/json");

  f.Release("end");
  auto got = (*conn)->Read(testCtx());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"jsonrpc":"2.0","method":"notifications/x"})");
  // The "other" event was sent after the message, yet this read reports the end of the stream:
  // events of that type are skipped, not returned.
  auto end = (*conn)->Read(testCtx());
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kErrConnectionClosed)) << end.error().Message();
  EXPECT_TRUE((*conn)->Close().Ok());
}

TEST(LegacySse, RefusedStreams) {
  HttpFixture f;
  f.Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  f.Get("/ended", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(": bye\n\n", "text/event-stream");
  });
  // No handler is registered for /missing, which gives the 404; /ended has the right content type
  // but finishes after a mere comment.
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/json", "unexpected content type \"application/json\""},
      {"/missing", "server answered 404 Not Found"},
      {"/ended", "the event stream ended before the endpoint event"},
  };
  for (const auto& c : cases) {
    LegacySseTransport t({.url = f.Url(c.path)});
    auto conn = t.Connect(testCtx());
    ASSERT_FALSE(conn) << c.path;
    EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
  }
}

}  // namespace
}  // namespace qov::mcp
