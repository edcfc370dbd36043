// The libcurl round-tripper against a local fixture server.
#include <gtest/gtest.h>

#include <thread>

#include "httpclient/client.h"
#include "httpclient/testing.h"
#include "testing/base.h"

namespace qov::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::HttpFixture;
using testing::ReadBody;
using testing::TestContext;

// Sends real requests through NewCurlRoundTripper and checks what the caller gets against what the
// fixture server saw. Streaming cases park the server's handler in Hold, so that the client can be
// observed in the middle of a body, and let it go with Release or by ending the transfer. Between
// them the tests cover the response head, methods and header checks, connection errors, thread
// use, back-pressure, the two kinds of context, destruction and decompression. ASSERT is used
// where later lines depend on the result, such as before indexing the recorded requests.
TEST(CurlRoundTripper, HeadArrivesBeforeTheBodyEnds) {
  HttpFixture f;
  f.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Reply", "yes");
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("data: one\n\n", 11);
      // The second event is sent only after Release("rest"), so a client that waited for the whole
      // body before returning would never get that far.
      if (f.Hold("rest")) sink.write("data: two\n\n", 11);
      sink.done();
      return true;
    });
  });
  auto http = NewCurlRoundTripper();
  Request req;
  req.url = f.Url("/stream");
  req.headers.Set("Accept", "text/event-stream");
  auto r = http->RoundTrip(TestContext(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // The names are asked for in a different case than the server set them, so this also covers
  // lookup without regard to case.
  EXPECT_EQ(r->headers.Get("content-type"), "text/event-stream");
  EXPECT_EQ(r->headers.Get("X-REPLY"), "yes");
  char buf[64];
  auto n = r->body->Read(TestContext(), buf);  // the first event, while the server still holds
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n).substr(0, 11), "data: one\n\n");
  f.Release("rest");
  std::string rest = ReadBody(*r->body);
  EXPECT_NE(rest.find("data: two\n\n"), std::string::npos);

  auto seen = f.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("accept"), "text/event-stream");
}

TEST(CurlRoundTripper, MethodsBodiesAndStatuses) {
  HttpFixture f;
  f.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    // Echoes the content type next to the body, so a single comparison shows that both arrived.
    res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  f.Delete("/echo", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto http = NewCurlRoundTripper();
  Request post{"POST", f.Url("/echo"), {}, R"({"x":1})"};
  post.headers.Set("Content-Type", "application/json");
  auto r = http->RoundTrip(TestContext(), post);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(ReadBody(*r->body), R"(application/json|{"x":1})");

  auto d = http->RoundTrip(TestContext(), {"DELETE", f.Url("/echo"), {}, ""});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->status, 204);
  // A 204 has no body, and the first Read must report the end instead of waiting.
  EXPECT_EQ(ReadBody(*d->body), "");

  auto missing = http->RoundTrip(TestContext(), {"GET", f.Url("/nothing"), {}, ""});
  // A 404 is a response and not an error: RoundTrip fails only when no head arrives.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto seen = f.Requests();
  // Three requests were sent, but the GET for a path without a handler is not among those
  // recorded.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("expect"), "");  // no 100-continue round trip
  EXPECT_EQ(seen[1].method, "DELETE");
}

TEST(CurlRoundTripper, RefusesHeadersThatWouldSplitTheRequest) {
  auto http = NewCurlRoundTripper();
  // No server is needed, as the header check runs before any connection is tried.
  Request req{"GET", "http://127.0.0.1:1/", {}, ""};
  req.headers.Set("X-Evil", "a\r\nInjected: yes");
  auto r = http->RoundTrip(TestContext(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("invalid value for header X-Evil"), std::string::npos)
      << r.error().Message();
}

TEST(CurlRoundTripper, ConnectionRefused) {
  auto http = NewCurlRoundTripper();
  // The test relies on nothing listening on this port when the request goes out.
  int port = FreePort();
  auto r = http->RoundTrip(TestContext(),
                           {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  ASSERT_FALSE(r);
  // The message must name the method and the quoted URL, so that a log line tells which request
  // failed.
  EXPECT_NE(r.error().Message().find("GET \"http://127.0.0.1:"), std::string::npos)
      << r.error().Message();
}

// A round-tripper that has sent nothing holds no thread; its first request starts the
// one that drives its transfers, and destroying it ends that thread.
TEST(CurlRoundTripper, HoldsNoThreadUntilItsFirstRequest) {
  // On Linux this directory has one entry for each thread of the process.
  auto threads = [] { return base::testing::CountEntries("/proc/self/task"); };
  // The loop's thread leaves the task list shortly after it is joined.
  auto settlesAt = [&](int want) {
    // Polls for up to 1000 times 10 ms, about ten seconds, and then returns the last count either
    // way, so a failure shows the actual number.
    for (int i = 0; i < 1000 && threads() != want; ++i) std::this_thread::sleep_for(10ms);
    return threads();
  };
  int before = threads();
  auto idle = NewCurlRoundTripper();
  // Two instances, so that the count after one request shows that only the one that sent it
  // started a thread.
  auto used = NewCurlRoundTripper();
  EXPECT_EQ(threads(), before);
  int port = FreePort();
  auto r = used->RoundTrip(TestContext(),
                           {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  // The request fails, yet the thread must stay: it belongs to the round-tripper and not to the
  // transfer.
  ASSERT_FALSE(r);
  EXPECT_EQ(settlesAt(before + 1), before + 1);
  used.reset();
  idle.reset();
  EXPECT_EQ(settlesAt(before), before);
}

// A large body read slowly arrives whole: the transfer pauses while the reader is behind.
TEST(CurlRoundTripper, SlowReaderGetsEveryByte) {
  HttpFixture f;
  std::string big;
  // At least 3 MiB, twelve times the 256 KiB pause mark. The running numbers make a lost, repeated
  // or swapped chunk visible, which a constant filler would hide.
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i) + ",";
  f.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  auto http = NewCurlRoundTripper();
  auto r = http->RoundTrip(TestContext(), {"GET", f.Url("/big"), {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  std::string got;
  // Small reads leave the read offset in the middle of the buffer, so appending and dropping of
  // read bytes get mixed. The body takes at least 4,049 of them, which gives at least eight of the
  // sleeps below.
  char buf[777];
  int reads = 0;
  while (true) {
    auto n = r->body->Read(TestContext(), buf);
    ASSERT_TRUE(n) << n.error().Message();
    // With a non-empty buffer a successful read of zero is the end of the body.
    if (*n == 0) break;
    got.append(buf, *n);
    // Let the buffer fill up to the pause mark now and then.
    if (++reads % 500 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got.size(), big.size());
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of text on a mismatch.
  EXPECT_TRUE(got == big);
}

TEST(CurlRoundTripper, ContextEndStopsTheTransfer) {
  for (const auto& c : base::testing::EndedContextCases()) {
    HttpFixture f;
    f.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
        sink.write("data: first\n\n", 13);
        // Nothing in this test releases "never". The handler gets the sink along, and WaitGone
        // below checks that it has ended.
        f.Hold("never", &sink);
        sink.done();
        return true;
      });
    });
    auto http = NewCurlRoundTripper();
    auto parent = TestContext();
    // The deadline must leave time for the head to arrive, since RoundTrip has to succeed before
    // the body can be cut off.
    auto req_ctx = c.deadline ? base::WithTimeout(parent, 300ms) : base::WithCancel(parent);
    auto r = http->RoundTrip(req_ctx.ctx, {"GET", f.Url("/hold"), {}, ""});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    std::thread canceller;
    if (!c.deadline)
      canceller = std::thread([cancel = req_ctx.cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    base::Error end;
    char buf[256];
    while (true) {
      auto n = r->body->Read(parent, buf);  // only the request's context can end this
      if (!n) {
        end = n.error();
        break;
      }
      // A zero would present the cut-off stream as a complete one.
      ASSERT_NE(*n, 0u) << c.name << ": the body must not end normally";
    }
    if (canceller.joinable()) canceller.join();
    // The cause must survive the wrapping that Read adds, so that callers can tell a deadline from
    // a cancel.
    EXPECT_TRUE(base::Is(end, c.want)) << c.name << ": " << end.Message();
    EXPECT_NE(end.Message().find("GET \"http://127.0.0.1:"), std::string::npos) << end.Message();
    // The cancel has to close the connection too, and not just wake the reader.
    EXPECT_TRUE(f.WaitGone("never")) << c.name << ": the server still streams";
  }
}

TEST(CurlRoundTripper, ReadContextEndLeavesTheTransfer) {
  HttpFixture f;
  f.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      if (f.Hold("go")) sink.write("late", 4);
      sink.done();
      return true;
    });
  });
  auto http = NewCurlRoundTripper();
  auto r = http->RoundTrip(TestContext(), {"GET", f.Url("/slow"), {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  char buf[16];
  // This context is given to Read alone. The request runs under another one, so its end must not
  // touch the transfer.
  auto quick = base::WithTimeout(TestContext(), 50ms);
  auto n = r->body->Read(quick.ctx, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kErrDeadlineExceeded));
  f.Release("go");
  // The same body goes on after the failed read and still delivers what the server sends later.
  EXPECT_EQ(ReadBody(*r->body), "late");
}

TEST(CurlRoundTripper, DestroyedWithABodyOutstanding) {
  HttpFixture f;
  f.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      f.Hold("never", &sink);
      sink.done();
      return true;
    });
  });
  auto http = NewCurlRoundTripper();
  auto r = http->RoundTrip(TestContext(), {"GET", f.Url("/hold"), {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  // The body holds the loop only weakly, so it does not delay this.
  http.reset();  // joins the loop; the transfer ends with it
  auto all = ReadAll(TestContext(), *r->body, 1u << 20);
  ASSERT_FALSE(all);
  // The loop ends the transfer with kErrClientClosed, which wraps kErrConnectionClosed and so
  // matches it.
  EXPECT_TRUE(base::Is(all.error(), kErrConnectionClosed)) << all.error().Message();
}

// Only a round-tripper that asks for it offers compressed bodies, and it hands them over
// decoded; an event stream must not wait on a compressing server.
TEST(CurlRoundTripper, DecompressesOnlyWhenAsked) {
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xab\x56\x2a\x4e\x2d\x2a\x4b\x2d\x2a\x56\xb2\x8a"
      "\x8e\xad\x05\x00\x8f\x12\x09\xaf\x0e\x00\x00\x00";
  HttpFixture f;
  f.Get("/list", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos)
      return res.set_content(R"({"plain":true})", "application/json");
    res.set_header("Content-Encoding", "gzip");
    // The data contains zero bytes, so its length is passed, less one for the terminator that the
    // literal adds.
    res.set_content(std::string(kGzip, sizeof kGzip - 1), "application/json");
  });
  auto http = NewCurlRoundTripper();
  auto plain = http->RoundTrip(TestContext(), {"GET", f.Url("/list"), {}, ""});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(ReadBody(*plain->body), R"({"plain":true})");
  auto decoding = NewCurlRoundTripper({.decompress = true});
  auto packed = decoding->RoundTrip(TestContext(), {"GET", f.Url("/list"), {}, ""});
  ASSERT_TRUE(packed) << packed.error().Message();
  // Plain JSON here shows that the decoding took place before the body reached the reader.
  EXPECT_EQ(ReadBody(*packed->body), R"({"servers":[]})");
  auto seen = f.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("accept-encoding"), "");
  EXPECT_NE(seen[1].Header("accept-encoding"), "");
}

}  // namespace
}  // namespace qov::httpclient
