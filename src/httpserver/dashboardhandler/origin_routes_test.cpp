// The split of the dashboard routes between the web app's origin and the dashboards' own:
// a dashboard's code and files are served only from the dashboards' listener, which
// answers nothing of the management API, and a dashboard's static files never run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard/testing.h"
#include "httpserver/dashboardhandler/route.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"
#include "mcp/server.h"

namespace qov::httpserver::dashboardhandler {
namespace {

// Builds both routers over one project and one service, so a difference between their answers
// comes from the route tables and not from the data. The object must stay where it was built,
// because the route's frame_page callback holds its this pointer.
struct Routers {
  dashboard::testing::Project project;
  std::shared_ptr<dashboard::Service> service;
  std::shared_ptr<Router> app;
  std::shared_ptr<Router> dashboards;
  // A test can replace this after construction, since the route reaches it through the member at
  // the time of the call.
  std::function<base::Result<std::string>(const base::Context&)> frame_page = [](auto&) {
    return base::Result<std::string>("/* the frame page */");
  };

  Routers() {
    project.options.validator = project.validator;
    service = std::shared_ptr<dashboard::Service>(dashboard::NewService(project.options));
    // The route must be filled in completely before the muxes are made: each registration lambda
    // takes its own copy, and a field set later would not reach it.
    Route route;
    route.working_dir = project.Root();
    route.service = service;
    route.thumbnail_dir = project.options.thumbnails_dir;
    route.frame_page = [this](const base::Context& ctx) { return frame_page(ctx); };
    route.app_origins = {"http://localhost:50001", "http://127.0.0.1:50001"};
    auto mcp_server = std::make_shared<mcp::Server>(mcp::ServerOptions{});
    // The two muxes differ in the registration called, Register here and RegisterDashboardOrigin
    // below. Both get the same MCP server, and POST /api/mcp is expected on both.
    auto app_mux = ProvideHTTPMux({[route](Router& r) { return route.Register(r); }}, mcp_server);
    auto dash_mux = ProvideDashboardMux(
        {[route](Router& r) { return route.RegisterDashboardOrigin(r); }}, mcp_server);
    EXPECT_TRUE(app_mux && dash_mux);
    app = *app_mux;
    dashboards = *dash_mux;
  }

  // The path is taken still percent-encoded, which the test with the odd dashboard name relies on.
  static Request request(std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    req.raw_path = std::move(path);
    // The port is the one guarded gives to the security options, so the request is addressed to
    // that listener.
    req.headers.emplace("Host", "localhost:50002");
    req.headers.emplace("X-QOV-Request", "1");
    return req;
  }

  // Through the guards of the dashboards' listener, as a browser request goes.
  Response guarded(std::string method, std::string path) {
    SecurityOptions options;
    options.port = 50002;
    options.peer_owner = nullptr;
    auto mux = dashboards;
    // The mux sits innermost, so a response can come from a guard as well as from a route.
    Handler h = SecurityStack(options, mux, [mux](Request& q, Response& s) { mux->Serve(q, s); });
    Request req = request(std::move(method), std::move(path));
    Response res;
    h(req, res);
    return res;
  }
};

TEST(DashboardOriginRoutesTest, TheDashboardsOriginAnswersNothingOfTheManagementAPI) {
  Routers r;
  // Every route of the web app's table, one request each.
  const std::pair<std::string, std::string> management[] = {
      {"GET", "/api/health"},
      {"GET", "/api/health/gh"},
      {"GET", "/api/servers/gh/logs"},
      {"GET", "/servers/gh/secrets"},
      {"GET", "/"},
      {"GET", "/servers/gh/config"},
      {"GET", "/servers/gh"},
      {"GET", "/servers/"},
      {"GET", "/catalog"},
      {"GET", "/catalog/x"},
      {"GET", "/dashboards/"},
      {"GET", "/efficiency"},
      {"GET", "/add"},
      {"GET", "/api/servers/gh"},
      {"POST", "/api/servers"},
      {"PATCH", "/api/servers/gh"},
      {"DELETE", "/api/servers/gh"},
      {"POST", "/api/servers/gh/enable"},
      {"POST", "/api/servers/gh/disable"},
      {"POST", "/api/servers/gh/restart"},
      {"POST", "/api/catalog/refresh"},
      {"GET", "/api/catalog/status"},
      {"GET", "/api/catalog/x"},
      {"GET", "/api/catalog"},
      {"POST", "/api/secrets"},
      {"GET", "/api/servers/gh/secrets"},
      {"DELETE", "/api/servers/gh/secrets"},
      {"GET", "/api/secrets/backend"},
      {"GET", "/api/servers/gh/capabilities"},
      {"GET", "/api/metrics"},
      {"GET", "/api/dashboards"},
      {"DELETE", "/dashboards/alpha/"},
      {"PATCH", "/dashboards/alpha/"},
      {"POST", "/dashboards/alpha/duplicate"},
      {"POST", "/dashboards/alpha/rename"},
      {"GET", "/dashboards/alpha/thumbnail"},
      {"PUT", "/dashboards/alpha/thumbnail"},
      {"GET", "/api/dashboards/alpha/export"},
      {"POST", "/api/dashboards/alpha/export"},
      {"POST", "/api/dashboards/import"},
      {"GET", "/api/dashboards/import/1"},
      {"PATCH", "/api/dashboards/import/1"},
      {"POST", "/api/dashboards/import/1"},
      {"DELETE", "/api/dashboards/import/1"},
  };
  for (const auto& [method, path] : management) {
    SCOPED_TRACE(method + " " + path);
    Request req = Routers::request(method, path);
    // This is the stricter of the two checks: a 404 status alone could also come from a handler
    // that was matched and ran.
    EXPECT_EQ(r.dashboards->PatternFor(req), std::nullopt);
    Response res = r.guarded(method, path);
    // DELETE /dashboards/alpha/ shares its path with the GET route of the frame page, so there it
    // is the method that fails to match, and 405 has to be allowed beside 404. A 301 only
    // redirects.
    EXPECT_TRUE(res.status == 404 || res.status == 405 || res.status == 301) << res.status;
  }
}

// Compares the exact pattern each router picks for the same request, so a route that moves to the
// other origin, or is shadowed by a broader pattern, shows as a mismatch.
TEST(DashboardOriginRoutesTest, EachOriginServesItsOwnRoutes) {
  Routers r;
  struct Case {
    std::string method, path;
    // An empty optional means that the router has no route for the request.
    std::optional<std::string> app, dashboards;  // the pattern each router serves it by
  };
  const Case cases[] = {
      // On the web app's origin only the import pattern's 404 is left for a bundle.
      {"GET", "/api/dashboards/alpha/bundle.js", "GET /api/dashboards/{name}/{id}",
       "GET /api/dashboards/{name}/bundle.js"},
      {"GET", "/api/dashboards/alpha/bundle.css", "GET /api/dashboards/{name}/{id}",
       "GET /api/dashboards/{name}/bundle.css"},
      {"GET", "/dashboards/alpha/files/page.html", std::nullopt,
       "GET /dashboards/{name}/files/{path...}"},
      {"GET", "/dashboards/alpha/", std::nullopt, "GET /dashboards/{name}/{$}"},
      {"POST", "/api/mcp", "POST /api/mcp", "POST /api/mcp"},
      {"GET", "/qov/client.js", "/qov/", "/qov/"},
      {"GET", "/api/dashboards", "GET /api/dashboards", std::nullopt},
      {"PUT", "/dashboards/alpha/thumbnail", "PUT /dashboards/{name}/thumbnail", std::nullopt},
      {"GET", "/api/dashboards/alpha/export", "GET /api/dashboards/{name}/export", std::nullopt},
      {"POST", "/api/dashboards/import", "POST /api/dashboards/import", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.app->PatternFor(Routers::request(c.method, c.path)), c.app);
    EXPECT_EQ(r.dashboards->PatternFor(Routers::request(c.method, c.path)), c.dashboards);
  }
  // On the web app's router {name} takes alpha and {id} takes bundle.js, so a pattern does match.
  // Only running the request shows that no bundle comes back.
  for (std::string path : {"/api/dashboards/alpha/bundle.js", "/api/dashboards/alpha/bundle.css"}) {
    Request req = Routers::request("GET", path);
    Response res;
    r.app->Serve(req, res);
    EXPECT_EQ(res.status, 404) << path;
  }
}

// Asks for files that a browser could run as a document and checks the headers that prevent it. A
// bare sandbox policy keeps scripts in the response from running, and nosniff keeps the browser
// from guessing another type from the content.
TEST(DashboardOriginRoutesTest, StaticFilesAreNeverAnActiveDocument) {
  Routers r;
  r.project.Write(r.project.Dash("alpha") + "/dashboard.json", R"({"name":"alpha","title":"A"})");
  r.project.Write(r.project.Dash("alpha") + "/page.html",
                  "<!doctype html><script>fetch('/api/mcp')</script>");
  r.project.Write(r.project.Dash("alpha") + "/pic.svg",
                  "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
  r.project.Write(r.project.Dash("alpha") + "/data.xml", "<?xml version=\"1.0\"?><a/>");
  // With HTML inside and no extension to give a type, this is the file where guessing by content
  // would matter.
  r.project.Write(r.project.Dash("alpha") + "/notes", "<html><script>alert(1)</script>");
  r.project.Write(r.project.Dash("alpha") + "/sub/index.html", "<html><script></script>");
  // Besides plain files, sub/ is a directory with an index.html, the empty path is the root of the
  // files, and missing does not exist. The headers are required whatever the status.
  const std::string paths[] = {"page.html", "pic.svg", "data.xml", "notes", "sub/", "", "missing"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Response res = r.guarded("GET", "/dashboards/alpha/files/" + path);
    EXPECT_EQ(res.Header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  }
  // These two statuses show that the loop met both a served file and an error answer.
  EXPECT_EQ(r.guarded("GET", "/dashboards/alpha/files/page.html").status, 200);
  EXPECT_EQ(r.guarded("GET", "/dashboards/alpha/files/missing").status, 404);
  // The page a dashboard runs in keeps the origin's own policy, which lets its code run.
  EXPECT_EQ(r.guarded("GET", "/dashboards/alpha/").Header("Content-Security-Policy"),
            std::string(kDefaultCSP));
}

// Follows the dashboard's name into each place the page puts it, first a plain name and then one
// made of markup characters, and ends with a page that fails to build.
TEST(DashboardOriginRoutesTest, TheFramePageNamesTheDashboardAndTheWebAppsOrigins) {
  Routers r;
  Response res = r.guarded("GET", "/dashboards/alpha/");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  // The origins are expected in the order the constructor of Routers lists them.
  EXPECT_NE(res.body.find(R"(window.__qov_frame = {"name":"alpha","app_origins":)"
                          R"(["http://localhost:50001","http://127.0.0.1:50001"]};)"),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("/* the frame page */"), std::string::npos);
  EXPECT_NE(res.body.find("<script src=\"/qov/client.js\"></script>"), std::string::npos);
  // The bundle is fetched while the kit loads, at the addresses the frame's script uses.
  EXPECT_NE(res.body.find("<link rel=\"preload\" href=\"/api/dashboards/alpha/bundle.css\" "
                          "as=\"style\">\n  <link rel=\"preload\" "
                          "href=\"/api/dashboards/alpha/bundle.js\" as=\"script\">"),
            std::string::npos)
      << res.body;

  // Whatever the name, it stays text in the page (the bundle tells that it is no
  // dashboard); a failed build of the page is a 500, not a blank page.
  Response odd = r.guarded("GET", "/dashboards/%3C%2Fscript%3E%26%22/");
  // The segment decodes to </script>&" and still matches {name} as one segment, because its slash
  // is encoded.
  ASSERT_EQ(odd.status, 200);
  // The search includes the & because the page has script end tags of its own. Unescaped, the name
  // would close the script element early.
  EXPECT_EQ(odd.body.find("</script>&"), std::string::npos);
  EXPECT_NE(odd.body.find(R"({"name":"\u003c/script\u003e\u0026\"")"), std::string::npos)
      << odd.body.substr(0, 2000);
  // In the title the same characters become HTML entities instead.
  EXPECT_NE(odd.body.find("<title>&lt;/script&gt;&amp;&#34; — QOV</title>"), std::string::npos)
      << odd.body.substr(0, 600);
  // In an address the name is percent-encoded again, so its slash adds no path segment and the
  // link leads back to the same name.
  EXPECT_NE(odd.body.find("href=\"/api/dashboards/%3C%2Fscript%3E%26%22/bundle.js\""),
            std::string::npos)
      << odd.body.substr(0, 1000);
  // The page's pattern ends in {$}, which matches only the path that stops at the slash, so one
  // more segment has no route.
  EXPECT_EQ(r.guarded("GET", "/dashboards/alpha/other").status, 404);
  // The same address answered 200 before, so the 500 also shows that a page built earlier is not
  // reused.
  r.frame_page = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail(base::Error::New("bundler gone"));
  };
  EXPECT_EQ(r.guarded("GET", "/dashboards/alpha/").status, 500);
}

}  // namespace
}  // namespace qov::httpserver::dashboardhandler
