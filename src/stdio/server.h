// The stdio MCP server: what the AI client talks to on the program's standard input and
// output. Its identity, the capabilities it advertises, the receiving middleware every
// message passes through and the program's own tools are fixed here, at construction;
// the start-up service connects it and registers the downstream prompts and resources
// once start-up discovery is ready. Downstream tools are never registered on it: the
// client reaches them through code mode.
//
// Also here: the `Notifier` through which other components send log notifications to
// the connected client, the session handle the downstream reverse flows will reach the
// client through, and `NativeToolSchemas`, the own tools' definitions for the savings
// meter.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "config/model.h"
#include "lifecycle/health_observer.h"
#include "lifecycle/state.h"
#include "logging/logger.h"
#include "mcp/server.h"
#include "proxy/discovery.h"
#include "proxy/dispatch.h"
#include "proxy/reverse.h"
#include "proxy/shared_discovery.h"
#include "proxy/side_index.h"
#include "telemetry/span_conventions.h"

namespace qov::stdio {

// The aliases of the enabled servers, now.
using EnabledAliasesFunc = std::function<std::vector<std::string>()>;
using proxy::AdmitFor;

// The aliases of `config`'s servers whose `enabled` is present and true, ascending; the
// rule by which the reconciler counts a server as enabled. Null gives none.
std::vector<std::string> EnabledAliasesFromConfig(const config::Config* config);

// What `Notifier::Log` reports while no client session is bound.
extern const base::Error kErrNoActiveSession;  // "stdio: no active server session"

// The client sessions bound to the stdio server (at most the one the start-up service
// serves). The health observer tells the client about stopped servers through it.
class Notifier final : public lifecycle::Notifier {
 public:
  void Add(std::shared_ptr<mcp::ServerSession> session);
  void Remove(const mcp::ServerSession* session);
  // Sends to every bound session, outside the lock, ignoring their errors (a session
  // drops messages below the level its client chose, and all of them before it chose
  // one). kErrNoActiveSession when none is bound.
  base::Error Log(const base::Context& ctx, mcp::LogLevel level, std::string_view logger,
                  const base::json::RawJson& data) override;

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<mcp::ServerSession>> sessions_;  // guarded by mu_
};

using proxy::LazySessionHandle;

// The JSON definitions of the program's own tools, as the stdio server registered them,
// in registration order. Published once, during construction; read from any thread.
class NativeToolSchemas {
 public:
  void Publish(std::vector<std::string> schemas);
  // The published list (nullopt before publication) and whether it was published.
  std::pair<std::optional<std::vector<std::string>>, bool> ManagementSchemas() const;

 private:
  mutable std::mutex mu_;
  bool published_ = false;                           // guarded by mu_
  std::optional<std::vector<std::string>> schemas_;  // guarded by mu_
};

// The JSON text of each definition as a tools/list answer carries it, in order; a
// definition that does not encode as valid JSON is left out.
std::vector<std::string> ManagementToolSchemas(const std::vector<mcp::JsonObject>& tools);

// The program's own tools, each slot empty while its tool is not built. They are
// registered in this order.
struct OwnTools {
  std::optional<mcp::ToolEntry> execute;    // qov__execute
  std::optional<mcp::ToolEntry> explore;    // qov__explore
  std::optional<mcp::ToolEntry> discover;   // qov__discover
  std::optional<mcp::ToolEntry> enable;     // qov__enable_server
  std::optional<mcp::ToolEntry> search;     // qov__search_catalog
  std::optional<mcp::ToolEntry> add;        // qov__add_server
  std::optional<mcp::ToolEntry> disable;    // qov__disable_server
  std::optional<mcp::ToolEntry> restart;    // qov__restart_server
  std::optional<mcp::ToolEntry> configure;  // qov__configure_server
  std::optional<mcp::ToolEntry> status;     // qov__status
  std::optional<mcp::ToolEntry> logs;       // qov__server_logs
  std::optional<mcp::ToolEntry> metrics;    // qov__metrics
};

struct StdioServerParams {
  std::string version;  // the program version, announced with the name "qov"
  std::shared_ptr<proxy::SideIndex> side_index;                // required
  std::shared_ptr<proxy::HealthQuerier> health;                // for the surface's handlers
  std::shared_ptr<proxy::SessionProviderQuerier> querier;      // null: no downstream sessions
  proxy::ConfigSnapshotFunc config;                            // empty: no servers enabled
  std::optional<logging::Logger> logger;                       // none: the process default
  std::shared_ptr<const base::Signal> discovery_ready;         // null: never signalled
  std::string dashboard_url;                                   // quoted in the instructions
  std::string dashboard_origin_url;                            // named there too when set
  std::shared_ptr<telemetry::TracerProvider> tracer_provider;  // null: spans go nowhere
  std::shared_ptr<proxy::ServerMetaLookup> server_meta;        // may be null
  // Reads for the resource handlers; null answers every read as an unknown server.
  std::shared_ptr<proxy::ReadResource> reader;
  AdmitFor admit_for;        // for the handlers below
  proxy::FilterFunc filter;  // empty: every tool shows
  OwnTools tools;
  std::shared_ptr<NativeToolSchemas> native_tool_schemas;  // may be null

  // Pieces built by other components; each may be empty and is then left out.
  mcp::ReceivingMiddleware set_level;  // fans a client's logging/setLevel out downstream
  mcp::ReceivingMiddleware bare_read;  // resolves resources/read of URIs without prefix
  std::function<base::Error(const base::Context&, const mcp::ServerRequest&)> subscribe;
  std::function<base::Error(const base::Context&, const mcp::ServerRequest&)> unsubscribe;
  std::function<base::Result<base::json::RawJson>(const base::Context&, const mcp::ServerRequest&)>
      complete;
  std::function<void(const base::Context&, const mcp::ServerRequest&)> roots_list_changed;
};

struct StdioServerBundle {
  std::shared_ptr<mcp::Server> server;
  // Closed when the first notifications/initialized arrives.
  std::shared_ptr<base::Signal> init_done;
  // Shared by the span middleware and the start-up service, which starts and ends the
  // session span in it.
  std::shared_ptr<telemetry::SessionSpanHolder> session_span_holder;
  EnabledAliasesFunc enabled_aliases;
  // What the surface's handlers are built with (registration from the side index).
  proxy::SurfaceDeps surface_deps;
};

// Builds the server; never fails. Capabilities: completions, logging, prompts and tools
// with listChanged, resources with listChanged and subscribe; nothing else. Receiving
// chain as a message meets it: handshake attributes, session span, request span, bare
// resource URIs, instructions, log-level fan-out, panic refusal, dispatch.
StdioServerBundle ProvideStdioServer(StdioServerParams params);

}  // namespace qov::stdio
