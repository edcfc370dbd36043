#include "httpserver/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qov::httpserver {
namespace {

// The patterns of the web server's route table that exercise every rule.
const std::vector<std::string> kTable = {
    "GET /api/health",
    "GET /servers/{alias}/secrets",
    "GET /{$}",
    "GET /servers/{alias}/{tab}",
    "GET /servers/{alias}",
    "GET /servers/{$}",
    "GET /catalog",
    "GET /catalog/{source...}",
    "GET /dashboards/",
    "GET /api/servers/{alias}",
    "POST /api/servers",
    "PATCH /api/servers/{alias}",
    "DELETE /api/servers/{alias}",
    "POST /api/catalog/refresh",
    "GET /api/catalog/status",
    "GET /api/catalog/{source...}",
    "GET /api/servers/{alias}/resources",
    "HEAD /api/servers/{alias}/resources",
    "/api/servers/{alias}/resources",
    "GET /api/dashboards/{name}/bundle.js",
    "GET /dashboards/{name}/files/{path...}",
    "DELETE /dashboards/{name}/",
    "GET /dashboards/{name}/thumbnail",
    "GET /api/dashboards/{name}/export",
    "POST /api/dashboards/import",
    "GET /api/dashboards/{name}/{id}",
    "POST /api/mcp",
    "/qov/",
};

struct Case {
  std::string method;
  std::string target;
  int status;            // 200: served by `pattern`
  std::string pattern;   // or the Location of a redirect, or the Allow of a 405
  std::string values{};  // the wildcard values the handler saw, "k=v;..."
};

class RouterTableTest : public ::testing::TestWithParam<Case> {};

Router& table() {
  static Router* router = [] {
    auto* r = new Router();
    for (const auto& p : kTable) {
      base::Error err = r->Handle(p, [p](Request& req, Response& res) {
        res.status = 200;
        res.body = p;
        std::string values;
        for (const auto& [k, v] : req.path_values) values += k + "=" + v + ";";
        res.SetHeader("X-Values", values);
      });
      EXPECT_FALSE(err) << err.Message();
    }
    return r;
  }();
  return *router;
}

Request request(const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  size_t q = target.find('?');
  req.raw_path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  return req;
}

TEST_P(RouterTableTest, Routes) {
  const Case& c = GetParam();
  Request req = request(c.method, c.target);
  Response res;
  table().Serve(req, res);
  ASSERT_EQ(res.status, c.status) << res.body;
  switch (c.status) {
    case 200:
      EXPECT_EQ(res.body, c.pattern);
      EXPECT_EQ(table().PatternFor(request(c.method, c.target)), c.pattern);
      if (!c.values.empty()) {
        EXPECT_EQ(res.Header("X-Values"), c.values);
      }
      break;
    case 301:
      EXPECT_EQ(res.Header("Location"), c.pattern);
      break;
    case 405:
      EXPECT_EQ(res.Header("Allow"), c.pattern);
      EXPECT_FALSE(table().PatternFor(request(c.method, c.target)));
      break;
    case 404:
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouterTableTest,
    ::testing::Values(
        // A literal segment beats a wildcard.
        Case{"GET", "/servers/x/secrets", 200, "GET /servers/{alias}/secrets", "alias=x;"},
        Case{"GET", "/servers/x/tools", 200, "GET /servers/{alias}/{tab}", "alias=x;tab=tools;"},
        Case{"GET", "/servers/x", 200, "GET /servers/{alias}"},
        Case{"GET", "/servers/", 200, "GET /servers/{$}"},
        Case{"GET", "/servers", 301, "/servers/"},
        Case{"GET", "/api/catalog/status", 200, "GET /api/catalog/status"},
        // A literal segment matches escaped too.
        Case{"GET", "/api/catalog/st%61tus", 200, "GET /api/catalog/status"},
        Case{"GET", "/api/catalog/refresh", 200, "GET /api/catalog/{source...}", "source=refresh;"},
        Case{"GET", "/api/catalog/a/b%2Fc", 200, "GET /api/catalog/{source...}", "source=a/b/c;"},
        Case{"POST", "/api/catalog/status", 405, "GET, HEAD"},
        Case{"GET", "/catalog", 200, "GET /catalog"},
        Case{"GET", "/catalog/", 200, "GET /catalog/{source...}", "source=;"},
        // {$} matches only the root; other paths under it are not found.
        Case{"GET", "/", 200, "GET /{$}"}, Case{"GET", "/other", 404, ""},
        // A subtree: its root without the slash is redirected, with the query kept.
        Case{"GET", "/dashboards?x=1", 301, "/dashboards/?x=1"},
        Case{"GET", "/dashboards/a/b", 200, "GET /dashboards/"},
        Case{"GET", "/dashboards/a/thumbnail", 200, "GET /dashboards/{name}/thumbnail"},
        Case{"GET", "/dashboards/a/files/x/y.png", 200, "GET /dashboards/{name}/files/{path...}",
             "name=a;path=x/y.png;"},
        Case{"DELETE", "/dashboards/a/", 200, "DELETE /dashboards/{name}/"},
        Case{"GET", "/api/dashboards/s/bundle.js", 200, "GET /api/dashboards/{name}/bundle.js"},
        Case{"GET", "/api/dashboards/s/export", 200, "GET /api/dashboards/{name}/export"},
        Case{"GET", "/api/dashboards/import/42", 200, "GET /api/dashboards/{name}/{id}",
             "id=42;name=import;"},
        Case{"POST", "/api/dashboards/import", 200, "POST /api/dashboards/import"},
        // A method beats none, HEAD beats GET for HEAD, GET serves HEAD.
        Case{"GET", "/api/servers/a/resources", 200, "GET /api/servers/{alias}/resources"},
        Case{"HEAD", "/api/servers/a/resources", 200, "HEAD /api/servers/{alias}/resources"},
        Case{"POST", "/api/servers/a/resources", 200, "/api/servers/{alias}/resources"},
        Case{"HEAD", "/api/health", 200, "GET /api/health"},
        // Methods the path does not have.
        Case{"GET", "/api/mcp", 405, "POST"}, Case{"DELETE", "/api/mcp", 405, "POST"},
        Case{"PUT", "/api/servers/a", 405, "DELETE, GET, HEAD, PATCH"},
        Case{"PATCH", "/api/servers/a%20b", 200, "PATCH /api/servers/{alias}", "alias=a b;"},
        // Every method below a method-less subtree.
        Case{"POST", "/qov/react.js", 200, "/qov/"}, Case{"GET", "/qov", 301, "/qov/"},
        // Paths not in clean form go to their clean form first.
        Case{"GET", "//api/health", 301, "/api/health"},
        Case{"GET", "/api/./health", 301, "/api/health"},
        Case{"GET", "/api/x/../health?a", 301, "/api/health?a"},
        // A wildcard matches a whole, non-empty segment.
        Case{"GET", "/api/servers/", 404, ""},
        // ... and only one that is what it looks like once unescaped: no NUL, no climbing
        // out through escaped dots or slashes, no slash inside one segment.
        Case{"GET", "/dashboards/a/files/..%00/..%00/x", 404, ""},
        Case{"GET", "/dashboards/a/files/%2e%2e/%2E%2E/x", 404, ""},
        Case{"GET", "/dashboards/a/files/x%2F..%2F..%2Fy", 404, ""},
        Case{"GET", "/dashboards/a/files/ok%2Fy.png", 200, "GET /dashboards/{name}/files/{path...}",
             "name=a;path=ok/y.png;"},
        Case{"GET", "/dashboards/%2e%2e/files/x", 200, "GET /dashboards/{name}/files/{path...}",
             "name=..;path=x;"},
        Case{"GET", "/servers/a%2Fb/tools", 200, "GET /servers/{alias}/{tab}",
             "alias=a/b;tab=tools;"},
        Case{"GET", "/servers/x%00/tools", 404, ""},
        Case{"GET", std::string("/servers/x\0y/tools", 17), 404, ""},
        Case{"GET", "/servers/a%5Cb/tools", 200, "GET /servers/{alias}/{tab}",
             "alias=a\\b;tab=tools;"}));

TEST(RouterTest, RefusesConflictsAndDuplicatesAndMalformedPatterns) {
  struct Bad {
    std::vector<std::string> first;
    std::string pattern;
  };
  const std::vector<Bad> cases = {
      {{"GET /a/{x}"}, "GET /{y}/b"},        // each more specific in one segment
      {{"/a/{x}"}, "GET /{y}/{z}"},          // method one way, path the other
      {{"GET /a/{x}"}, "GET /a/{y}"},        // the same requests
      {{"POST /api/mcp"}, "POST /api/mcp"},  // twice
      {{}, "GET api"},                       // no leading slash
      {{}, "GET /a/{x}/{x}"},                // a name used twice
      {{}, "GET /a/{rest...}/b"},            // a rest wildcard in the middle
      {{}, "GET /a/{$}/b"},                  // {$} in the middle
      {{}, "GET /a//b"},                     // an empty segment
      {{}, "get /a"},                        // not a method token
  };
  for (const auto& c : cases) {
    Router r;
    for (const auto& p : c.first) ASSERT_FALSE(r.Handle(p, [](Request&, Response&) {}));
    EXPECT_TRUE(r.Handle(c.pattern, [](Request&, Response&) {})) << c.pattern;
  }
}

TEST(RouterTest, PatternsThatDoNotOverlapAreAccepted) {
  Router r;
  for (const auto& p : {"GET /a/{x}", "POST /a/{x}", "GET /a/{x}/b", "HEAD /a/{x}",
                        "POST /a/{x}/c/{$}", "GET /a/{x}/{rest...}", "/b/{x}"})
    EXPECT_FALSE(r.Handle(p, [](Request&, Response&) {})) << p;
}

TEST(CleanPathTest, Forms) {
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("/a//b/"), "/a/b/");
  EXPECT_EQ(CleanPath("/a/./b"), "/a/b");
  EXPECT_EQ(CleanPath("/a/b/.."), "/a/");
  EXPECT_EQ(CleanPath("/../a"), "/a");
}

// Requests are routed by their own path when it is clean, without cleaning it: that is
// exactly when cleaning would keep it.
TEST(CleanPathTest, CleanExactlyWhenCleaningKeepsIt) {
  for (std::string_view path :
       {"", "/", "//", "/a", "/a/", "/a//", "//a", "/a/b", "/a//b", "/.", "/..", "/./", "/a/.",
        "/a/..", "/a/./b", "/a/../b", "/.a", "/..a", "/a.", "/...", "a", "a/", "./a", "/a/b/c/d/"
        "e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/", "/%2e%2e", "/a/%2F/b"})
    EXPECT_EQ(IsCleanPath(path), CleanPath(path) == path) << path;
}

// Deeper paths than a request usually has still route, and redirect when unclean.
TEST(RouterTest, DeepPaths) {
  Router r;
  std::string seen;
  ASSERT_FALSE(r.Handle("GET /files/{path...}", [&](Request& req, Response&) {
    seen = req.PathValue("path");
  }));
  std::string deep = "/files";
  for (int i = 0; i < 40; ++i) deep += "/d" + std::to_string(i);
  Request req;
  req.method = "GET";
  req.raw_path = deep;
  Response res;
  r.Serve(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ("/files/" + seen, deep);
  req.raw_path = deep + "/./x/..";
  Response moved;
  r.Serve(req, moved);
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), deep + "/");
}

}  // namespace
}  // namespace qov::httpserver
