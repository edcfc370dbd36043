// Routing of client requests to downstream servers: the handlers a surface registers
// for each downstream capability, the tool-call dispatch they share with code mode, and
// the resource read they share with the web app.
//
// Getting a downstream session follows one loop everywhere: take a health snapshot,
// acquire the session; "server disabled" is final; a failure while the alias's health
// generation moved (the server restarted while we waited) is tried again; any other
// failure reports the server unavailable with the health record's reason. Once a
// request has been sent it is never retried: the server may have acted on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "lifecycle/session.h"
#include "lifecycle/state.h"
#include "logging/logger.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "proxy/deps.h"
#include "telemetry/trace.h"

namespace qov::proxy {

class ReadResource;

// What every handler of one surface needs; built once per surface.
struct SurfaceDeps {
  std::shared_ptr<HealthQuerier> health;
  std::optional<logging::Logger> logger;  // none: the process default
  std::shared_ptr<ReadResource> reader;
  std::shared_ptr<telemetry::TracerProvider> tracer_provider;  // may be null
  std::shared_ptr<ServerMetaLookup> server_meta;               // may be null
  lifecycle::Surface surface = lifecycle::Surface::kUnset;
};

// What one registered handler is bound to; one record per alias per registration pass.
struct HandlerDeps {
  SurfaceDeps surface;
  admission::Admit admit;                                // empty: no hold is taken
  std::shared_ptr<lifecycle::SessionProvider> provider;  // null: unknown server
  std::string alias;
};

// A downstream session by the loop every surface request follows, or the error and the
// health snapshot that explains it. `health` may be null (no generation to watch).
struct ObtainedSession {
  std::optional<lifecycle::SessionSample> sample;
  base::Error err;
  std::optional<lifecycle::HealthSnapshot> snapshot;
};
ObtainedSession ObtainSession(const base::Context& ctx, lifecycle::SessionProvider& provider,
                              const HealthQuerier* health, std::string_view alias);

// The parameters of one downstream tools/call: the downstream name and the arguments
// as the client sent them (empty: none).
struct ToolCallParams {
  std::string name;
  base::json::RawJson arguments;
};

// Sends one tools/call to `alias` and brings the answer back in the surface's terms:
// resource URIs in the content prefixed with "<alias>+", a downstream JSON-RPC error
// attributed to the alias, no session (health unchanged) as an isError result.
// `provider` null gives the unknown-server error; "server disabled" comes back as an
// error. No admission is taken here: the caller holds it.
base::Result<mcp::JsonObject> DispatchToolCall(const base::Context& ctx,
                                               lifecycle::SessionProvider* provider,
                                               const HealthQuerier& health, std::string_view alias,
                                               const telemetry::TracerProvider* tracer,
                                               const ToolCallParams& params,
                                               const std::vector<telemetry::Attribute>& attrs);

// One downstream resources/read, shared by the resource handlers and the web app's
// resource route. It takes no admission hold: callers hold one around it.
class ReadResource {
 public:
  ReadResource(std::shared_ptr<SessionProviderQuerier> querier,
               std::shared_ptr<HealthQuerier> health,
               std::shared_ptr<telemetry::TracerProvider> tracer_provider);
  // The downstream result as received (its URIs unprefixed).
  base::Result<base::json::RawJson> Read(const base::Context& ctx, std::string_view alias,
                                         std::string_view uri) const;

 private:
  std::shared_ptr<SessionProviderQuerier> querier_;
  std::shared_ptr<HealthQuerier> health_;
  std::shared_ptr<telemetry::TracerProvider> tracer_provider_;
};

// Handlers for one registered entry. Tool handlers are registered on the dashboard
// surface only; the stdio client reaches downstream tools through code mode.
mcp::ToolHandler NewToolHandler(HandlerDeps deps, std::string tool_name);
mcp::PromptHandler NewPromptHandler(HandlerDeps deps, std::string prompt_name);
mcp::ResourceHandler NewResourceHandler(HandlerDeps deps);
mcp::ResourceHandler NewResourceTemplateHandler(HandlerDeps deps);

// The admit of no admission: the context unchanged, no hold.
base::Result<admission::Admitted> noopAdmit(const base::Context& ctx, std::string_view alias);
admission::Admit orNoopAdmit(admission::Admit admit);

// Surface rules: whether downstream tools are registered as the surface's own tools
// (dashboard), and whether downstream reverse requests reach its client (stdio). The
// unset surface is a programming error that stops the process.
bool surfaceListsToolDescriptors(lifecycle::Surface surface);
bool surfaceRunsReverseFlows(lifecycle::Surface surface);

// Client-span attributes of a dashboard tool call.
std::vector<telemetry::Attribute> buildClientSpanAttrs(const HandlerDeps& deps,
                                                       std::string_view source,
                                                       std::string_view enablement,
                                                       std::string_view tool_name);

// Prefixes "<alias>+" onto every non-empty `uri` of a resources/read result's contents.
base::json::RawJson prefixResourceContentsURIs(std::string_view alias,
                                               const base::json::RawJson& result);

// Logs at WARN when the surface's admission bound cut a call short while the client was
// still waiting (admission context past its deadline, inbound context live).
void warnCallReleasedOnItsBound(const base::Context& admission_ctx,
                                const base::Context& inbound_ctx, const logging::Logger& logger,
                                std::string_view alias, std::string_view method,
                                std::chrono::nanoseconds elapsed);

}  // namespace qov::proxy
