/*
 * Assembles the gateway's own MCP server for the stdio surface: options first, then the middleware
 * chain, then the tools. The returned bundle shares its signal and span holder with the server's
 * callbacks and middleware, so either side can outlast the other. The smaller pieces serve that
 * surface: enabled aliases read from the config, log records handed to every added session, and
 * tool schemas passed on under a lock. Schemas are published after the registration loop, because
 * only then is it known which tools were accepted.
 */
#include "stdio/server.h"

#include <algorithm>

#include "base/json.h"
#include "logging/record.h"
#include "mcprecover/mcprecover.h"
#include "stdio/instructions.h"

namespace qov::stdio {

// Lets a caller of Notifier::Log tell "nobody is connected" from a record that was handed out.
const base::Error kErrNoActiveSession = base::Error::New("stdio: no active server session");

// A null config, or one without servers, gives an empty list. Otherwise the aliases are sorted,
// whatever order the config holds them in.
std::vector<std::string> EnabledAliasesFromConfig(const config::Config* config) {
  std::vector<std::string> out;
  if (!config || !config->servers) return out;
  // A server that leaves `enabled` unset counts as disabled.
  for (const auto& [alias, server] : *config->servers)
    if (server.enabled.value_or(false)) out.push_back(alias);
  std::sort(out.begin(), out.end());
  return out;
}

// Shares ownership, so the session stays alive at least until Remove is called for it.
void Notifier::Add(std::shared_ptr<mcp::ServerSession> session) {
  std::lock_guard lock(mu_);
  sessions_.insert(std::move(session));
}

// Matches by address; a pointer that was never added removes nothing.
void Notifier::Remove(const mcp::ServerSession* session) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& s) { return s.get() == session; });
}

// Success means that at least one session was there to try. Errors from single sessions are
// dropped, so one broken session does not keep the record from the others.
base::Error Notifier::Log(const base::Context& ctx, mcp::LogLevel level, std::string_view logger,
                          const base::json::RawJson& data) {
  std::vector<std::shared_ptr<mcp::ServerSession>> sessions;
  {
    // Copies under the lock and sends outside it, so a slow session does not block Add or Remove.
    // The copies own their sessions: one removed meanwhile stays valid and may still get this
    // record.
    std::lock_guard lock(mu_);
    sessions.assign(sessions_.begin(), sessions_.end());
  }
  if (sessions.empty()) return kErrNoActiveSession;
  for (const auto& s : sessions) (void)s->Log(ctx, level, logger, data);
  return {};
}

// Replaces the whole earlier list. The flag sets an empty published list apart from none published
// yet.
void NativeToolSchemas::Publish(std::vector<std::string> schemas) {
  std::lock_guard lock(mu_);
  schemas_ = std::move(schemas);
  published_ = true;
}

// Both values are copied under one lock, so the flag always matches the list it comes with.
std::pair<std::optional<std::vector<std::string>>, bool> NativeToolSchemas::ManagementSchemas()
    const {
  std::lock_guard lock(mu_);
  return {schemas_, published_};
}

// Keeps the order of `tools`, but the result may be shorter, so indexes in the two lists need not
// match.
std::vector<std::string> ManagementToolSchemas(const std::vector<mcp::JsonObject>& tools) {
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const mcp::JsonObject& tool : tools) {
    base::json::RawJson text = tool.Encode();
    if (base::json::Validate(text)) continue;  // a member that is not JSON
    out.push_back(std::move(text));
  }
  return out;
}

StdioServerBundle ProvideStdioServer(StdioServerParams params) {
  if (!params.set_level && params.logger)
    params.logger->Warn(
        "stdio surface assembled without a fan-out registry; logging/setLevel will not reach "
        "downstream servers");

  StdioServerBundle bundle;
  bundle.surface_deps = proxy::SurfaceDeps{
      .health = params.health,
      .logger = params.logger,
      .reader = params.reader,
      .tracer_provider = params.tracer_provider,
      .server_meta = params.server_meta,
      .surface = lifecycle::Surface::kStdio,
  };
  bundle.init_done = std::make_shared<base::Signal>();
  bundle.session_span_holder = std::make_shared<telemetry::SessionSpanHolder>();
  // Fetches the config on every call, so a later change is seen. The local snapshot keeps that
  // config alive while its aliases are read. Only the getter is captured, since `params` ends with
  // this function.
  bundle.enabled_aliases = [config = params.config]() -> std::vector<std::string> {
    if (!config) return {};
    std::shared_ptr<const config::Config> snapshot = config();
    return EnabledAliasesFromConfig(snapshot.get());
  };

  mcp::ServerOptions options;
  options.info = {"qov", params.version, ""};
  options.capabilities.completions = true;
  options.capabilities.logging = true;
  options.capabilities.prompts = true;
  options.capabilities.prompts_list_changed = true;
  options.capabilities.resources = true;
  options.capabilities.resources_list_changed = true;
  options.capabilities.resources_subscribe = true;
  options.capabilities.tools = true;
  options.capabilities.tools_list_changed = true;
  options.subscribe = params.subscribe;
  options.unsubscribe = params.unsubscribe;
  options.complete = params.complete;
  options.roots_list_changed = params.roots_list_changed;
  // Holds its own reference to the signal, so the callback does not depend on the bundle staying
  // alive.
  options.initialized = [done = bundle.init_done](const base::Context&, const mcp::ServerRequest&) {
    done->Close();
  };
  bundle.server = std::make_shared<mcp::Server>(std::move(options));
  mcp::Server& server = *bundle.server;

  // Each addition wraps the chain so far: the last added sees a message first.
  server.AddReceivingMiddleware(mcprecover::Middleware({.surface = "stdio", .server = ""}));
  // Optional, like bare_read below. It wraps the recovery middleware, which was added first and so
  // sits closest to the handlers.
  if (params.set_level) server.AddReceivingMiddleware(params.set_level);
  server.AddReceivingMiddleware(NewInstructionsMiddleware({
      .side_index = params.side_index,
      .enabled_aliases = bundle.enabled_aliases,
      .discovery_ready = params.discovery_ready,
      .querier = params.querier,
      .filter = params.filter,
      .dashboard_url = params.dashboard_url,
      .dashboard_origin_url = params.dashboard_origin_url,
  }));
  if (params.bare_read) server.AddReceivingMiddleware(params.bare_read);
  // The span middleware gets a provider object even when the caller supplied none.
  auto tracer = params.tracer_provider ? params.tracer_provider
                                       : std::make_shared<telemetry::TracerProvider>(nullptr);
  server.AddReceivingMiddleware(telemetry::NewRequestSpanMiddleware(tracer, "stdio"));
  // Added after the request span middleware, so it sees each message earlier. The context is read
  // from the holder per message, not fixed at assembly.
  server.AddReceivingMiddleware(telemetry::NewSessionSpanMiddleware(
      [holder = bundle.session_span_holder] { return holder->Context(); }));
  server.AddReceivingMiddleware(
      telemetry::NewHandshakeAttributesMiddleware(bundle.session_span_holder));

  std::vector<mcp::JsonObject> registered;
  OwnTools& t = params.tools;
  // Tools are registered in the order written here, and an empty slot is skipped.
  for (std::optional<mcp::ToolEntry>* slot :
       {&t.execute, &t.explore, &t.discover, &t.enable, &t.search, &t.add, &t.disable, &t.restart,
        &t.configure, &t.status, &t.logs, &t.metrics}) {
    if (!*slot) continue;
    mcp::ToolEntry& entry = **slot;
    // The handler is moved but the tool is not: its name is needed for the warning, and its
    // definition for the schemas. A refusal costs only that one tool.
    if (base::Error err = server.AddTool(entry.tool, std::move(entry.handler))) {
      params.logger.value_or(logging::Default())
          .Warn("stdio tool registration refused",
                logging::String("tool", entry.tool.GetString("name")), logging::Err(err));
      continue;
    }
    registered.push_back(std::move(entry.tool));
  }
  // Runs even when no tool was registered, so a reader can see that assembly got this far.
  if (params.native_tool_schemas)
    params.native_tool_schemas->Publish(ManagementToolSchemas(registered));
  return bundle;
}

}  // namespace qov::stdio
