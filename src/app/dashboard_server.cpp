#include "app/dashboard_server.h"

#include <utility>

#include "mcprecover/mcprecover.h"
#include "telemetry/span_conventions.h"
#include "telemetry/trace.h"

namespace qov::app {

DashboardMCPServer ProvideDashboardServer(std::shared_ptr<telemetry::TracerProvider> tracer) {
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
  // After the refusal, so that each request's span sees the refusal's outcome.
  if (!tracer) tracer = std::make_shared<telemetry::TracerProvider>(nullptr);
  server->AddReceivingMiddleware(telemetry::NewRequestSpanMiddleware(tracer, "dashboard"));
  return DashboardMCPServer{std::move(server)};
}

}  // namespace qov::app
