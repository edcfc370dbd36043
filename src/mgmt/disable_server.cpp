/*
 * Turns one tool call into the disabling of one server. The handler reads the alias, refuses one
 * the state checker does not know, and answers at once when the server is already disabled.
 * Otherwise the disabler writes the change, and only after that does the handler wait on the
 * health registry for the server to come to rest. The settled state picks the wording of the
 * answer and goes into its metadata. Refusals and failures travel as tool errors inside a
 * successful result.
 */
#include "mgmt/disable_server.h"

#include <fmt/core.h>

#include "base/format.h"
#include "mgmt/json_values.h"
#include "mgmt/results.h"
#include "mgmt/tool_texts.h"

namespace qov::mgmt {

using lifecycle::State;

namespace {

mcp::JsonObject definition() {
  mcp::JsonObject tool;
  tool.SetString("name", kDisableServerToolName)
      .SetString("description",
                 "Disable a server for this project. The server stops but its configuration is "
                 "retained.")
      .Set(
          "inputSchema",
          R"({"type":"object","properties":{"name":{"type":"string","description":"Server alias"}},"required":["name"]})");
  return tool;
}

Meta stateMeta(std::string_view alias, State state) {
  return {{"qov_server", base::json::String(alias)},
          {"qov_state", base::json::String(lifecycle::String(state))}};
}

// The wording follows the state the wait ended on, not the success of the write: by this point the
// write has succeeded, so even an unsettled server reads as "Disabled".
mcp::JsonObject formatDisableResponse(const std::string& alias, const StableState& s) {
  std::string text;
  switch (s.state) {
    case State::kStarting:
    case State::kRunning:  // only when the wait ended early; it reads as starting then
      text = fmt::format(
          "Disabled {}. Server is still transitioning \u2014 use qov__status to check later.",
          alias);
      break;
    case State::kStopped:
      text = s.reason.empty() ? fmt::format("Disabled {}. Server stopped.", alias)
                              : fmt::format("Disabled {}. Server stopped: {}.", alias, s.reason);
      break;
    case State::kDisabled:
      text = fmt::format("Disabled {}. Server stopped and configuration retained.", alias);
      break;
  }
  return toolResult(text, stateMeta(alias, s.state));
}

}  // namespace

mcp::ToolEntry NewDisableServerTool(std::shared_ptr<const ServerStateChecker> states,
                                    std::shared_ptr<ServerDisabler> disabler,
                                    std::shared_ptr<lifecycle::HealthRegistry> health) {
  auto handler = [states = std::move(states), disabler = std::move(disabler),
                  health = std::move(health)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    auto name = detail::StringArgument(req.params, "name");
    if (!name) return toolError("invalid parameters: " + name.error().Message());
    const std::string& alias = *name;
    // An absent name arrives here as an empty string, while a value of another type has already
    // failed above.
    if (alias.empty()) return toolError("name is required");
    if (states) {
      DisabledState s = states->IsDisabled(alias);
      if (!s.known) return toolError(ServerNotFoundText(alias));
      if (s.disabled)
        return toolResult(fmt::format("{} is already disabled.", alias),
                          stateMeta(alias, State::kDisabled));
    }
    // Checked after the state lookup, so unknown and already disabled servers get their own
    // answers even without a disabler.
    if (!disabler) return toolError("config write failed: server manager not wired");
    if (base::Error err = disabler->Disable(ctx, alias)) {
      // The state checker sees the merged configuration, so an alias it knows may still have no
      // entry in the project file.
      if (base::Is(err, kErrServerNotFound)) return toolError(ServerNotFoundText(alias));
      return toolError("config write failed: " + err.Message());
    }
    StableState settled;
    if (health) settled = waitForStableDisabled(ctx, *health, alias);
    return formatDisableResponse(alias, settled);
  };
  return {definition(), std::move(handler)};
}

}  // namespace qov::mgmt
