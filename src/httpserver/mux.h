// The two routers of the web server, built once at start. The web app's: every route
// group registers its patterns in the route table's order, then the dashboards' MCP
// endpoint and the browser assets. The dashboards' own origin (a listener of its own, so
// that a dashboard's code shares nothing with the web app's pages): the dashboard pages,
// bundles and static files, the MCP endpoint and the browser assets, and nothing of the
// management API.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpserver/router.h"

namespace qov::mcp {
class Server;
}

namespace qov::httpserver {

// A route group's registration on the router.
using RouteGroup = std::function<base::Error(Router&)>;

// Registers the groups in order, then POST /api/mcp. A pattern that conflicts with one
// registered before is an error, and start-up stops.
base::Result<std::shared_ptr<Router>> ProvideHTTPMux(const std::vector<RouteGroup>& groups,
                                                     std::shared_ptr<mcp::Server> dashboard_mcp);

// The dashboards' origin: the groups (the dashboard pages, bundles and files) in order,
// then POST /api/mcp and /qov/.
base::Result<std::shared_ptr<Router>> ProvideDashboardMux(
    const std::vector<RouteGroup>& groups, std::shared_ptr<mcp::Server> dashboard_mcp);

// The web app's policy: the default one, and its pages may frame the dashboards' origin
// (on the loopback names a browser may use for it).
std::string AppContentSecurityPolicy(int dashboard_port);
// The policy of the dashboards' own listener: framed by the web app on `web_port` alone.
std::string DashboardContentSecurityPolicy(int web_port);

// POST /api/mcp: the dashboard surface's MCP server over stateless streamable HTTP with
// JSON answers; GET and DELETE get the router's 405.
base::Error MountDashboardAPIProxy(Router& router, std::shared_ptr<mcp::Server> dashboard_mcp);

// /qov/, every method: the built browser assets by name below the prefix, with
// Cache-Control "no-cache" on every answer (404 included); a directory path lists its
// entries.
base::Error MountVendorAssets(Router& router);

}  // namespace qov::httpserver
