// qov__restart_server: asks the reconciler to restart a server, whatever its state, and
// answers once it has settled again.
#pragma once

#include <memory>
#include <string_view>

#include "lifecycle/health.h"
#include "lifecycle/session.h"
#include "mcp/server.h"
#include "mgmt/deps.h"

namespace qov::mgmt {

inline constexpr std::string_view kRestartServerToolName = "qov__restart_server";

// The reconciler's restart queue: records a request and wakes the reconciler.
using ServerRestarter = lifecycle::RestartRequester;

// `states` may be null: the alias is then not checked first. Without `health` the server
// is reported as still starting.
mcp::ToolEntry NewRestartServerTool(std::shared_ptr<const ServerStateChecker> states,
                                    std::shared_ptr<ServerRestarter> restarter,
                                    std::shared_ptr<lifecycle::HealthRegistry> health);

}  // namespace qov::mgmt
