/*
 * Mounts the browser assets on a bare router and checks the answers for files, directory listings,
 * the redirect to a directory and unknown names. Requests go straight to the router through serve,
 * with no security stack in front, so the statuses and headers seen are those of the router and
 * the asset handler. The expected texts come from the real built-in assets, so renaming one of
 * them means changing the tables here.
 */
#include "httpserver/mux.h"

#include <gtest/gtest.h>

#include <string>

namespace qov::httpserver {
namespace {

Response serve(const Router& router, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.raw_path = std::move(path);
  Response res;
  router.Serve(req, res);
  return res;
}

// The fixture is built anew for each test, so the prefix is registered once per router. A
// base::Error that converts to false means success.
class VendorAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(MountVendorAssets(router_)); }
  Router router_;
};

TEST_F(VendorAssetsTest, AnswersEveryPathBelowThePrefix) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string type;  // Content-Type prefix
    std::string body;  // a text the body holds
  };
  // An empty `type` or `body` matches whatever came back, which is how the HEAD and 301 rows leave
  // those unchecked. The "%2D" row needs the name unescaped before the lookup, and
  // "/qov/react.js/" is a 404 because its final slash asks for a directory that has no entries.
  const Case cases[] = {
      {"GET", "/qov/react.js", 200, "text/javascript", "__qov"},
      {"HEAD", "/qov/react.js", 200, "text/javascript", ""},
      {"POST", "/qov/client.js", 200, "text/javascript", "/api/mcp"},
      {"GET", "/qov/design-system.css", 200, "text/css", "@font-face"},
      {"GET", "/qov/files/noto-sans-latin-400-normal.woff2", 200, "font/woff2", "wOF2"},
      {"GET", "/qov/files/logo%2Dqov%2Dreg.svg", 200, "image/svg+xml", "<svg"},
      {"GET", "/qov/", 200, "text/html", "<a href=\"files/\">files/</a>"},
      {"GET", "/qov/", 200, "text/html", "<a href=\"react.js\">react.js</a>"},
      {"GET", "/qov/files/", 200, "text/html",
       "<a href=\"noto-sans-mono-latin-400-normal.woff2\">"},
      {"GET", "/qov/files", 301, "", ""},
      {"GET", "/qov/missing.js", 404, "text/plain", "404 page not found"},
      {"GET", "/qov/files/missing.woff2", 404, "text/plain", "404 page not found"},
      {"GET", "/qov/react.js/", 404, "text/plain", "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response res = serve(router_, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Cache-Control"), "no-cache");
    EXPECT_TRUE(res.Header("Content-Type").starts_with(c.type)) << res.Header("Content-Type");
    EXPECT_NE(res.body.find(c.body), std::string::npos);
  }
  // The target is relative: "./files/" resolved against /qov/files gives /qov/files/.
  EXPECT_EQ(serve(router_, "GET", "/qov/files").Header("Location"), "./files/");
}

TEST_F(VendorAssetsTest, FileListingHoldsNoTopLevelAssets) {
  Response res = serve(router_, "GET", "/qov/files/");
  // A listing at all, of the files directory: an empty or failed answer proves nothing.
  ASSERT_EQ(res.status, 200);
  ASSERT_NE(res.body.find("<a href=\"noto-sans-latin-400-normal.woff2\">"), std::string::npos)
      << res.body;
  // The quotes are part of the text searched for, so a longer name that merely ends in "react.js"
  // would not count as a match.
  for (const char* top : {"react.js", "client.js", "design-system.css", "files/"})
    EXPECT_EQ(res.body.find(std::string("href=\"") + top + "\""), std::string::npos)
        << top << " in " << res.body;
}

}  // namespace
}  // namespace qov::httpserver
