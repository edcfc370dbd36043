#include "app/dashboard_server.h"

#include <utility>

#include "mcprecover/mcprecover.h"

namespace qov::app {

DashboardMCPServer ProvideDashboardServer() {
  mcp::ServerOptions options;
  options.info = {"qov", "0.1.0", ""};
  options.capabilities.completions = true;
  options.capabilities.logging = true;
  options.capabilities.prompts = true;
  options.capabilities.resources = true;
  options.capabilities.tools = true;
  auto server = std::make_shared<mcp::Server>(std::move(options));
  // Added first, so innermost: every later layer wraps it.
  server->AddReceivingMiddleware(mcprecover::Middleware({"dashboard", ""}));
  // The request-span middleware for the surface "dashboard" belongs here, after the
  // refusal, so that each request's span sees the refusal's outcome; there are no
  // request spans yet.
  return DashboardMCPServer{std::move(server)};
}

}  // namespace qov::app
