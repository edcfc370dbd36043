#include "httpclient/client.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "httpclient/testing.h"

namespace qov::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::HttpFixture;
using testing::TestContext;

TEST(Headers, NamesAreCaseInsensitive) {
  EXPECT_EQ(CanonicalHeaderName("mcp-session-id"), "Mcp-Session-Id");
  EXPECT_EQ(CanonicalHeaderName("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderName("accept"), "Accept");
  EXPECT_EQ(CanonicalHeaderName("bad name"), "bad name");

  Headers h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  h.Set("aCCept", "c");
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Get("accept"), "c");
}

// Errors name the request without the URL's password, and keep the cause for callers
// that phrase the failure their own way.
TEST(RequestError, NamesTheRequestWithoutItsPassword) {
  Request request{"POST", "http://u:s3cret@h.example/mcp", {}, ""};
  EXPECT_EQ(Describe(request), R"(POST "http://u:xxxxx@h.example/mcp")");
  base::Error cause = base::Error::New("connection refused");
  base::Error err = RequestFailed(request, cause);
  EXPECT_EQ(err.Message(), R"(POST "http://u:xxxxx@h.example/mcp": connection refused)");
  EXPECT_TRUE(base::Is(err, cause));
  const RequestError* failed = base::As<RequestError>(err);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->cause.SameAs(cause));
  EXPECT_EQ(failed->url, request.url);
  EXPECT_FALSE(RequestFailed(request, {}));
}

TEST(Get, ReadsTheWholeResponse) {
  HttpFixture f;
  f.Get("/v0/servers", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "5");
    res.set_content(std::string(100000, 'x'), "application/json");
  });
  auto http = NewDefaultHttpClient();
  auto got = Get(TestContext(), *http, f.Url("/v0/servers"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 429);
  EXPECT_EQ(got->headers.Get("retry-after"), "5");
  EXPECT_EQ(got->body, std::string(100000, 'x'));
  EXPECT_FALSE(got->body_error);
  auto seen = f.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("user-agent"), "");
}

TEST(Get, NamesItsFailuresAsGet) {
  auto http = NewDefaultHttpClient();
  std::string url = "http://u:s3cret@127.0.0.1:" + std::to_string(FreePort()) + "/v0";
  auto refused = Get(TestContext(), *http, url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind(R"(Get "http://u:xxxxx@127.0.0.1:)", 0), 0u)
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("s3cret"), std::string::npos);

  HttpFixture f;
  f.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      f.Hold("never", &sink);
      sink.done();
      return true;
    });
  });
  f.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(f.Port()) + "/slow", 302);
  });
  auto away = Get(TestContext(), *http, f.Url("/away"));
  ASSERT_FALSE(away);
  EXPECT_TRUE(base::Is(away.error(), kErrCrossOriginRedirect));
  EXPECT_EQ(away.error().Message().rfind(
                "Get " + base::Quote(f.Url("/away")) + ": redirect to another origin refused", 0),
            0u)
      << away.error().Message();

  // A deadline during the head fails the call; during the body it spoils only the body.
  f.Get("/headless", [&](const httplib::Request&, httplib::Response& res) {
    f.Hold("head");
    res.set_content("{}", "application/json");
  });
  auto short_ctx = base::WithTimeout(TestContext(), 200ms);
  auto late = Get(short_ctx.ctx, *http, f.Url("/headless"));
  f.Release("head");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(),
            "Get " + base::Quote(f.Url("/headless")) + ": context deadline exceeded");
  EXPECT_TRUE(base::Is(late.error(), base::kErrDeadlineExceeded));

  auto body_ctx = base::WithTimeout(TestContext(), 200ms);
  auto cut = Get(body_ctx.ctx, *http, f.Url("/slow"));
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_TRUE(base::Is(cut->body_error, base::kErrDeadlineExceeded)) << cut->body_error.Message();
  EXPECT_EQ(cut->body_error.Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace qov::httpclient
