// The redirect policy: one table against a scripted far end, and the real client against
// a local fixture server; the URL arithmetic it rests on.
#include <gtest/gtest.h>

#include <mutex>

#include "httpclient/client.h"
#include "httpclient/testing.h"

namespace qov::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::HttpFixture;
using testing::ReadBody;
using testing::TestContext;

class EmptyBody final : public Body {
 public:
  base::Result<size_t> Read(const base::Context&, std::span<char>) override { return size_t{0}; }
  void Close() override {}
};

// Answers the first request with `status` and a Location, every later one with 200;
// records what it was sent.
class Redirecting final : public RoundTripper {
 public:
  Redirecting(int status, std::string location) : status_(status), location_(std::move(location)) {}

  base::Result<Response> RoundTrip(const base::Context&, Request request) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(request));
    Response response;
    response.status = sent_.size() == 1 ? status_ : 200;
    if (sent_.size() == 1) response.headers.Set("Location", location_);
    response.body = std::make_unique<EmptyBody>();
    return response;
  }

  std::vector<Request> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  const int status_;
  const std::string location_;
  std::mutex mu_;
  std::vector<Request> sent_;
};

// Within the origin a redirect is followed with every header and the URL's user
// information; to another origin (another host or port, either change of scheme)
// nothing is sent at all.
TEST(FollowRedirects, StaysWithinTheOrigin) {
  struct Case {
    const char* from;
    const char* location;
    const char* followed_to;  // null: refused
  } cases[] = {
      {"http://a.example/v0/x", "/v0/y", "http://a.example/v0/y"},
      {"http://a.example/v0/x", "y?z=1", "http://a.example/v0/y?z=1"},
      {"http://a.example/x", "http://A.EXAMPLE:80/y", "http://A.EXAMPLE:80/y"},
      {"https://a.example/x", "https://a.example:443/y", "https://a.example:443/y"},
      {"http://u:p@a.example/x", "/y", "http://u:p@a.example/y"},
      {"http://a.example/x", "http://b.example/y", nullptr},
      {"http://a.example/x", "http://a.example:8080/y", nullptr},
      {"http://a.example/x", "//b.example/y", nullptr},
      {"http://a.example/x", "https://a.example/y", nullptr},
      {"https://a.example/x", "http://a.example/y", nullptr},
      {"https://a.example:8443/x", "http://a.example:8443/y", nullptr},
      {"http://u:p@a.example/x", "http://u:p@b.example/y", nullptr},
      {"http://a.example/x", "file:///etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    for (int status : {301, 302, 303, 307, 308}) {
      auto far = std::make_shared<Redirecting>(status, c.location);
      Request request{"GET", c.from, {}, ""};
      request.headers.Set("Authorization", "Bearer secret");
      request.headers.Set("Cookie", "session=1");
      request.headers.Set("X-Api-Key", "k");
      auto got = FollowRedirects(far)->RoundTrip(TestContext(), request);
      std::vector<Request> sent = far->Sent();
      std::string what =
          std::string(c.from) + " -> " + c.location + " (" + std::to_string(status) + ")";
      if (c.followed_to) {
        ASSERT_TRUE(got) << what << ": " << got.error().Message();
        EXPECT_EQ(got->status, 200) << what;
        ASSERT_EQ(sent.size(), 2u) << what;
        EXPECT_EQ(sent[1].url, c.followed_to) << what;
        for (const char* name : {"Authorization", "Cookie", "X-Api-Key"})
          EXPECT_EQ(sent[1].headers.Get(name), request.headers.Get(name)) << what << ": " << name;
      } else {
        ASSERT_FALSE(got) << what;
        EXPECT_TRUE(base::Is(got.error(), kErrCrossOriginRedirect))
            << what << ": " << got.error().Message();
        EXPECT_EQ(got.error().Message().rfind(
                      Describe(request) + ": redirect to another origin refused (", 0),
                  0u)
            << got.error().Message();
        EXPECT_EQ(got.error().Message().find(":p@"), std::string::npos) << got.error().Message();
        EXPECT_EQ(sent.size(), 1u) << what;
      }
    }
  }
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
    Request req{"POST", f.Url(path), {}, "payload"};
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("Content-Type", "text/plain");
    return http->RoundTrip(TestContext(), req);
  };

  auto same = post("/old");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(ReadBody(*same->body), "Bearer secret|payload");  // 307 keeps method and body

  auto see_other = post("/see-other");
  ASSERT_TRUE(see_other) << see_other.error().Message();
  EXPECT_EQ(ReadBody(*see_other->body), "GET|");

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

TEST(Urls, ResolveUrl) {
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

TEST(Urls, Origin) {
  EXPECT_EQ(Origin("http://Example.COM/x").value_or("?"), "http://example.com:80");
  EXPECT_EQ(Origin("https://example.com/x").value_or("?"), "https://example.com:443");
  EXPECT_EQ(Origin("http://example.com:80/").value(), Origin("http://example.com/").value());
  EXPECT_NE(Origin("http://localhost:8/").value(), Origin("http://127.0.0.1:8/").value());
  EXPECT_NE(Origin("http://h:8/").value(), Origin("https://h:8/").value());
  EXPECT_EQ(Origin("http://[::1]:9/").value_or("?"), "http://[::1]:9");
  EXPECT_FALSE(Origin("ftp://h/"));
  EXPECT_FALSE(Origin("/path"));
}

TEST(Urls, RedactUrl) {
  EXPECT_EQ(RedactUrl("https://u:s3cret@r.example/v0"), "https://u:xxxxx@r.example/v0");
  EXPECT_EQ(RedactUrl("https://token@r.example/v0"), "https://token@r.example/v0");
  EXPECT_EQ(RedactUrl("https://r.example/v0"), "https://r.example/v0");
  // A credential in the query goes the same way.
  EXPECT_EQ(RedactUrl("https://u:s3cret@r.example/mcp?api_key=k3y&page=2"),
            "https://u:xxxxx@r.example/mcp?api_key=[redacted]&page=2");
}

}  // namespace
}  // namespace qov::httpclient
