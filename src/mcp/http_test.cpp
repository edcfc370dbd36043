// The libcurl round-tripper and the redirect policy against a local fixture server.
#include "mcp/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "mcp/transport.h"
#include "testing/base.h"
#include "testing/http_fixture.h"

namespace qov::mcp {
namespace {

using namespace std::chrono_literals;
using httptest::HttpFixture;

base::Context testCtx() { return base::WithTimeout(base::Context::Background(), 30s).ctx; }

std::string readAll(HttpBody& body) {
  auto all = ReadAll(testCtx(), body, 64u << 20);
  EXPECT_TRUE(all) << all.error().Message();
  return all.value_or("");
}

TEST(CurlRoundTripper, HeadArrivesBeforeTheBodyEnds) {
  HttpFixture f;
  f.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Reply", "yes");
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("data: one\n\n", 11);
      if (f.Hold("rest")) sink.write("data: two\n\n", 11);
      sink.done();
      return true;
    });
  });
  auto http = NewCurlRoundTripper();
  HttpRequest req;
  req.url = f.Url("/stream");
  req.headers.Set("Accept", "text/event-stream");
  auto r = http->RoundTrip(testCtx(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("content-type"), "text/event-stream");
  EXPECT_EQ(r->headers.Get("X-REPLY"), "yes");
  char buf[64];
  auto n = r->body->Read(testCtx(), buf);  // the first event, while the server still holds
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n).substr(0, 11), "data: one\n\n");
  f.Release("rest");
  std::string rest = readAll(*r->body);
  EXPECT_NE(rest.find("data: two\n\n"), std::string::npos);

  auto seen = f.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("accept"), "text/event-stream");
}

TEST(CurlRoundTripper, MethodsBodiesAndStatuses) {
  HttpFixture f;
  f.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  f.Delete("/echo", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto http = NewCurlRoundTripper();
  HttpRequest post{"POST", f.Url("/echo"), {}, R"({"x":1})"};
  post.headers.Set("Content-Type", "application/json");
  auto r = http->RoundTrip(testCtx(), post);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(readAll(*r->body), R"(application/json|{"x":1})");

  auto d = http->RoundTrip(testCtx(), {"DELETE", f.Url("/echo"), {}, ""});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->status, 204);
  EXPECT_EQ(readAll(*d->body), "");

  auto missing = http->RoundTrip(testCtx(), {"GET", f.Url("/nothing"), {}, ""});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto seen = f.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("expect"), "");  // no 100-continue round trip
  EXPECT_EQ(seen[1].method, "DELETE");
}

TEST(CurlRoundTripper, RefusesHeadersThatWouldSplitTheRequest) {
  auto http = NewCurlRoundTripper();
  HttpRequest req{"GET", "http://127.0.0.1:1/", {}, ""};
  req.headers.Set("X-Evil", "a\r\nInjected: yes");
  auto r = http->RoundTrip(testCtx(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("invalid value for header X-Evil"), std::string::npos)
      << r.error().Message();
}

TEST(CurlRoundTripper, ConnectionRefused) {
  auto http = NewCurlRoundTripper();
  int port = httptest::FreePort();
  auto r =
      http->RoundTrip(testCtx(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("GET \"http://127.0.0.1:"), std::string::npos)
      << r.error().Message();
}

// A large body read slowly arrives whole: the transfer pauses while the reader is behind.
TEST(CurlRoundTripper, SlowReaderGetsEveryByte) {
  HttpFixture f;
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i) + ",";
  f.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  auto http = NewCurlRoundTripper();
  auto r = http->RoundTrip(testCtx(), {"GET", f.Url("/big"), {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  std::string got;
  char buf[777];
  int reads = 0;
  while (true) {
    auto n = r->body->Read(testCtx(), buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
    // Let the buffer fill up to the pause mark now and then.
    if (++reads % 500 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST(CurlRoundTripper, ContextEndStopsTheTransfer) {
  for (const auto& c : base::testing::EndedContextCases()) {
    HttpFixture f;
    f.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
        sink.write("data: first\n\n", 13);
        f.Hold("never", &sink);
        sink.done();
        return true;
      });
    });
    auto http = NewCurlRoundTripper();
    auto parent = testCtx();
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
      ASSERT_NE(*n, 0u) << c.name << ": the body must not end normally";
    }
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(base::Is(end, c.want)) << c.name << ": " << end.Message();
    EXPECT_NE(end.Message().find("GET \"http://127.0.0.1:"), std::string::npos) << end.Message();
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
  auto r = http->RoundTrip(testCtx(), {"GET", f.Url("/slow"), {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  char buf[16];
  auto quick = base::WithTimeout(testCtx(), 50ms);
  auto n = r->body->Read(quick.ctx, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kErrDeadlineExceeded));
  f.Release("go");
  EXPECT_EQ(readAll(*r->body), "late");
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
  auto r = http->RoundTrip(testCtx(), {"GET", f.Url("/hold"), {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  http.reset();  // joins the loop; the transfer ends with it
  auto all = ReadAll(testCtx(), *r->body, 1u << 20);
  ASSERT_FALSE(all);
  EXPECT_TRUE(base::Is(all.error(), kErrConnectionClosed)) << all.error().Message();
}

TEST(FollowRedirects, SameOriginFollowedAcrossOriginsRefused) {
  HttpFixture f;
  HttpFixture other;
  f.Post("/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "new?x=1");
  });
  f.Post("/new", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization") + "|" + req.body, "text/plain");
  });
  f.Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/landing");
  });
  f.Get("/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("GET|" + req.body, "text/plain");
  });
  const std::string to_other = other.Url("/steal");
  const std::string to_other_name = f.Url("/steal", "localhost");  // same port, another host
  f.Post("/away", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", req.has_param("name") ? to_other_name : to_other);
  });
  f.Post("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  f.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });

  auto http = FollowRedirects(NewCurlRoundTripper(), 3);
  auto post = [&](const std::string& path) {
    HttpRequest req{"POST", f.Url(path), {}, "payload"};
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("Content-Type", "text/plain");
    return http->RoundTrip(testCtx(), req);
  };

  auto same = post("/old");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(readAll(*same->body), "Bearer secret|payload");  // 307 keeps method and body

  auto see_other = post("/see-other");
  ASSERT_TRUE(see_other) << see_other.error().Message();
  EXPECT_EQ(readAll(*see_other->body), "GET|");

  for (const char* path : {"/away", "/away?name=1"}) {
    auto away = post(path);
    ASSERT_FALSE(away) << path;
    EXPECT_TRUE(base::Is(away.error(), kErrCrossOriginRedirect)) << away.error().Message();
  }
  EXPECT_TRUE(other.Requests().empty());
  for (auto& seen : f.Requests()) EXPECT_NE(seen.path, "/steal");

  auto loop = post("/loop");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 3 redirects"), std::string::npos)
      << loop.error().Message();
}

TEST(HttpHelpers, ResolveUrl) {
  const struct {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://h:1/sse", "/message?sessionId=abc", "http://h:1/message?sessionId=abc"},
      {"http://h:1/a/sse", "message?s=1", "http://h:1/a/message?s=1"},
      {"http://h:1/a/b/sse", "../m", "http://h:1/a/m"},
      {"http://h:1/a/b/sse", "./", "http://h:1/a/b/"},
      {"http://h:1/a/b/sse", "/x/../y/./z", "http://h:1/y/z"},
      {"http://h:1/sse?q=1", "", "http://h:1/sse?q=1"},
      {"http://h:1/sse?q=1", "?r=2", "http://h:1/sse?r=2"},
      {"http://h:1", "m", "http://h:1/m"},
      {"http://h:1/sse", "https://other/x", "https://other/x"},
      {"https://h/sse", "//other:8/x", "https://other:8/x"},
      {"http://h/sse", "/a%20b", "http://h/a%20b"},
  };
  for (const auto& c : cases) {
    auto got = ResolveUrl(c.base, c.ref);
    ASSERT_TRUE(got) << c.base << " + " << c.ref << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.ref;
  }
  EXPECT_FALSE(ResolveUrl("/relative", "x"));
}

TEST(HttpHelpers, OriginAndHeaderNames) {
  EXPECT_EQ(Origin("http://Example.COM/x").value_or("?"), "http://example.com:80");
  EXPECT_EQ(Origin("https://example.com/x").value_or("?"), "https://example.com:443");
  EXPECT_EQ(Origin("http://example.com:80/").value(), Origin("http://example.com/").value());
  EXPECT_NE(Origin("http://localhost:8/").value(), Origin("http://127.0.0.1:8/").value());
  EXPECT_NE(Origin("http://h:8/").value(), Origin("https://h:8/").value());
  EXPECT_EQ(Origin("http://[::1]:9/").value_or("?"), "http://[::1]:9");
  EXPECT_FALSE(Origin("ftp://h/"));
  EXPECT_FALSE(Origin("/path"));

  EXPECT_EQ(CanonicalHeaderName("mcp-session-id"), "Mcp-Session-Id");
  EXPECT_EQ(CanonicalHeaderName("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderName("accept"), "Accept");
  EXPECT_EQ(CanonicalHeaderName("bad name"), "bad name");

  HttpHeaders h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  h.Set("aCCept", "c");
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Get("accept"), "c");
}

}  // namespace
}  // namespace qov::mcp
