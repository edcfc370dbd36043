// The stdio surface as the program serves it, on standard input and output, for the
// TypeScript SDK's client: two own tools, and one downstream prompt registered once
// discovery-ready (already closed here) lets the start-up service register.
#include <memory>

#include "base/context.h"
#include "base/signal.h"
#include "mcp/protocol.h"
#include "stdio/server.h"
#include "stdio/startup_service.h"
#include "supervisor/service.h"

using namespace qov;

namespace {

mcp::ToolEntry tool(std::string name) {
  mcp::JsonObject def;
  def.SetString("name", name).Set("inputSchema", R"({"type":"object"})");
  return {def,
          [name](const base::Context&, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
            return mcp::TextResult(name + " ok");
          }};
}

}  // namespace

int main() {
  auto ready = std::make_shared<base::Signal>();
  ready->Close();
  stdio::StdioServerParams p;
  p.version = "2026.6";
  p.side_index = std::make_shared<proxy::SideIndex>();
  p.dashboard_url = "http://127.0.0.1:7531";
  p.discovery_ready = ready;
  p.tools.discover = tool("qov__discover");
  p.tools.status = tool("qov__status");
  stdio::StdioServerBundle bundle = stdio::ProvideStdioServer(std::move(p));

  stdio::StdioStartupDeps deps;
  deps.server = bundle.server;
  deps.notifier = std::make_shared<stdio::Notifier>();
  deps.streams = stdio::StreamsFromContext(base::Context::Background());
  deps.discovery_ready = ready;
  deps.register_from_side_index = [server = bundle.server] {
    mcp::JsonObject prompt;
    prompt.SetString("name", "notes__review");
    (void)server->AddPrompt(prompt, [](auto&, auto&) -> base::Result<base::json::RawJson> {
      return base::json::RawJson(R"({"messages":[]})");
    });
  };
  deps.session_span_holder = bundle.session_span_holder;
  deps.enabled_aliases = bundle.enabled_aliases;
  stdio::StdioStartupService service(std::move(deps));
  base::Error err = supervisor::ServeToEnd(service, base::Context::Background());
  return err.SameAs(supervisor::kErrDoNotRestart) ? 0 : 1;
}
