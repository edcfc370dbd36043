// The MCP server of the dashboard surface: the server behind the web server's MCP
// endpoint for dashboards, which the dashboard registrar fills with the downstream
// servers' tools, prompts and resources.
#pragma once

#include <memory>

#include "mcp/server.h"

namespace qov::telemetry {
class TracerProvider;
}

namespace qov::app {

struct DashboardMCPServer {
  std::shared_ptr<mcp::Server> server;
};

// Identifies as "qov" version "0.1.0" (fixed, whatever the program version), with the
// completions, logging, prompts, resources and tools capabilities present and empty,
// the panic refusal for the "dashboard" surface as innermost receiving middleware, and
// around it a request span per request from `tracer` (none recorded when null).
DashboardMCPServer ProvideDashboardServer(
    std::shared_ptr<telemetry::TracerProvider> tracer = nullptr);

}  // namespace qov::app
