/*
 * Builds the restart tool. The handler checks the name, optionally checks the alias against the
 * configured servers, files the restart request, waits for the server to settle and words the
 * outcome. With a health registry the request is filed from inside the wait, so that none of its
 * transitions is missed. Bad names and unknown or disabled servers are answered as tool errors
 * before a request is filed.
 */
#include "mgmt/restart_server.h"

#include <fmt/core.h>

#include "base/format.h"
#include "mgmt/json_values.h"
#include "mgmt/results.h"
#include "mgmt/tool_texts.h"

namespace qov::mgmt {

using lifecycle::State;

namespace {

// The schema is raw JSON and goes in through Set. It marks name as required, but the handler still
// checks for itself, as a client may leave the name out.
mcp::JsonObject definition() {
  mcp::JsonObject tool;
  tool.SetString("name", kRestartServerToolName)
      .SetString("description",
                 "Restart a server, regardless of its current state. Use when the user requests a "
                 "restart or when the server is in a stopped/error state.")
      .Set(
          "inputSchema",
          R"({"type":"object","properties":{"name":{"type":"string","description":"Server alias"}},"required":["name"]})");
  return tool;
}

// Words the settled state. A server that stopped again is still an ordinary result and not a tool
// error, with the state in the metadata for clients that do not read the text.
mcp::JsonObject formatRestartResponse(const std::string& alias, const StableState& s) {
  std::string text;
  // There is no default case: a new State needs its own case here, or `text` stays empty.
  switch (s.state) {
    case State::kStarting:
      text = fmt::format("Restarted {}. Server is still starting. {}", alias, startGuidance(alias));
      break;
    case State::kRunning:
      text = fmt::format("Restarted {}. Server is running.", alias);
      break;
    case State::kStopped:
      // The reason is optional. With "init_timeout" the text reads "server stopped:
      // init_timeout."; without one, the colon is dropped as well.
      text = s.reason.empty()
                 ? fmt::format("Restarted {} but server stopped. {}", alias, stopHint(alias))
                 : fmt::format("Restarted {} but server stopped: {}. {}", alias, s.reason,
                               stopHint(alias));
      break;
    case State::kDisabled:
      text = fmt::format("Restarted {} but server is disabled.", alias);
      break;
  }
  // Metadata values are JSON, so plain texts are quoted first: weather becomes "weather" with its
  // quotes.
  return toolResult(text, Meta{{"qov_server", base::json::String(alias)},
                               {"qov_state", base::json::String(lifecycle::String(s.state))}});
}

}  // namespace

mcp::ToolEntry NewRestartServerTool(std::shared_ptr<const ServerStateChecker> states,
                                    std::shared_ptr<ServerRestarter> restarter,
                                    std::shared_ptr<lifecycle::HealthRegistry> health) {
  // The handler shares ownership of all three objects, so they live at least as long as the tool.
  auto handler = [states = std::move(states), restarter = std::move(restarter),
                  health = std::move(health)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    auto name = detail::StringArgument(req.params, "name");
    // A name of the wrong type fails here; an absent or null one decodes to an empty text and gets
    // the message below.
    if (!name) return toolError("invalid parameters: " + name.error().Message());
    const std::string& alias = *name;
    if (alias.empty()) return toolError("name is required");
    if (states) {
      DisabledState s = states->IsDisabled(alias);
      // Tested before `disabled`, so an alias that is not configured is reported as not found and
      // not by a flag that has no server behind it.
      if (!s.known) return toolError(ServerNotFoundText(alias));
      if (s.disabled)
        return toolError(
            fmt::format("server {} is disabled \u2014 enable it first with qov__enable_server",
                        base::Quote(alias)));
    }
    // The listener of the wait must exist before the restart can record its first
    // transition, so the wait starts on this thread before the request is filed.
    StableState settled;
    // Without a registry there is nothing to wait on, so the request is filed directly and the
    // answer uses the default StableState.
    if (!health) {
      if (restarter) restarter->RestartServer(alias);
      return formatRestartResponse(alias, settled);
    }
    // The wait ends with `ctx` too: if no transition has come by then, the server is reported as
    // still starting.
    settled = waitForStableRestartingAfter(ctx, *health, alias, [&] {
      if (restarter) restarter->RestartServer(alias);
    });
    return formatRestartResponse(alias, settled);
  };
  return {definition(), std::move(handler)};
}

}  // namespace qov::mgmt
