// Each listener's own policy: the web app's pages may frame the dashboards' origin, and
// neither listener admits what the other's pages send.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "httpserver/mux.h"
#include "httpserver/server.h"

namespace qov::httpserver {
namespace {

struct Stack {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  Handler handler;

  Stack(int port, std::string csp) {
    EXPECT_FALSE(router->Handle("GET /page", [](Request&, Response& res) {
      res.SetHeader("Content-Type", "text/html; charset=utf-8");
      res.body = "page";
    }));
    EXPECT_FALSE(router->Handle("GET /data", [](Request&, Response& res) {
      res.SetHeader("Content-Type", "application/json; charset=utf-8");
      res.body = "{}";
    }));
    EXPECT_FALSE(
        router->Handle("POST /api/servers", [](Request&, Response& res) { res.body = "added"; }));
    EXPECT_FALSE(router->Handle("GET /api/servers/{alias}/resources", [](Request&, Response&) {}));
    EXPECT_FALSE(router->Handle("GET /boom", [](Request&, Response&) { throw 1; }));
    SecurityOptions options;
    options.port = port;
    options.peer_owner = nullptr;
    options.csp = std::move(csp);
    auto mux = router;
    handler = SecurityStack(options, mux, [mux](Request& q, Response& s) { mux->Serve(q, s); });
  }

  Response serve(std::string method, std::string path, std::string host, std::string origin = "") {
    Request req;
    req.method = std::move(method);
    req.raw_path = std::move(path);
    req.headers.emplace("Host", std::move(host));
    req.headers.emplace("X-QOV-Request", "1");
    if (!origin.empty()) req.headers.emplace("Origin", std::move(origin));
    Response res;
    handler(req, res);
    return res;
  }
};

TEST(OriginPolicyTest, TheWebAppsPagesMayFrameTheDashboardsOriginOnly) {
  EXPECT_EQ(
      AppContentSecurityPolicy(50002),
      std::string(kDefaultCSP) +
          "; frame-src http://localhost:50002 http://127.0.0.1:50002; frame-ancestors 'none'");
  // Only the web app may frame a dashboard.
  EXPECT_EQ(
      DashboardContentSecurityPolicy(50001),
      std::string(kDefaultCSP) + "; frame-ancestors http://localhost:50001 http://127.0.0.1:50001");
  Stack app(50001, AppContentSecurityPolicy(50002));
  EXPECT_EQ(app.serve("GET", "/page", "localhost:50001").Header("Content-Security-Policy"),
            AppContentSecurityPolicy(50002));
  // The sandboxed route stays sandboxed, and a refusal keeps the listener's policy.
  EXPECT_EQ(app.serve("GET", "/api/servers/a/resources", "localhost:50001")
                .Header("Content-Security-Policy"),
            "sandbox");
  Response boom = app.serve("GET", "/boom", "localhost:50001");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.Header("Content-Security-Policy"), AppContentSecurityPolicy(50002));
  // Without a policy of its own a listener has the default one.
  Stack plain(50002, "");
  EXPECT_EQ(plain.serve("GET", "/page", "localhost:50002").Header("Content-Security-Policy"),
            kDefaultCSP);
}

// Every document of either listener asks for an agent cluster of its own origin, which
// puts the dashboards' origin in a process apart from the web app's; other answers do
// not carry it.
TEST(OriginPolicyTest, DocumentsAskForAnAgentClusterOfTheirOrigin) {
  for (int port : {50001, 50002}) {
    Stack stack(port, port == 50001 ? AppContentSecurityPolicy(50002)
                                     : DashboardContentSecurityPolicy(50001));
    const std::string host = "localhost:" + std::to_string(port);
    EXPECT_EQ(stack.serve("GET", "/page", host).Header("Origin-Agent-Cluster"), "?1") << port;
    EXPECT_EQ(stack.serve("GET", "/data", host).Header("Origin-Agent-Cluster"), "") << port;
    EXPECT_EQ(stack.serve("GET", "/nowhere", host).Header("Origin-Agent-Cluster"), "") << port;
  }
}

TEST(OriginPolicyTest, NeitherListenerAdmitsTheOthersPages) {
  Stack app(50001, AppContentSecurityPolicy(50002));
  Stack dashboards(50002, "");
  const std::string dashboard_origins[] = {"http://localhost:50002", "http://127.0.0.1:50002",
                                           "http://[::1]:50002"};
  for (const std::string& origin : dashboard_origins) {
    SCOPED_TRACE(origin);
    Response res = app.serve("POST", "/api/servers", "localhost:50001", origin);
    EXPECT_EQ(res.status, 421);
    EXPECT_NE(res.body, "added");
  }
  EXPECT_EQ(app.serve("POST", "/api/servers", "localhost:50001", "http://localhost:50001").body,
            "added");
  // The web app's host and origin are not the dashboards' listener's either.
  EXPECT_EQ(dashboards.serve("GET", "/page", "localhost:50001").status, 421);
  EXPECT_EQ(dashboards.serve("GET", "/page", "localhost:50002", "http://localhost:50001").status,
            421);
}

}  // namespace
}  // namespace qov::httpserver
