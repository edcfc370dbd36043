// qov__disable_server: the server's project entry is set to disabled, so the reconciler
// stops it while its configuration stays; the answer comes once it has stopped.
#pragma once

#include <memory>
#include <string_view>

#include "lifecycle/health.h"
#include "mcp/server.h"
#include "mgmt/deps.h"
#include "mgmt/server_manager.h"

namespace qov::mgmt {

inline constexpr std::string_view kDisableServerToolName = "qov__disable_server";

// `states` may be null: the alias is then not checked before the write. Without `health`
// the server is reported as still transitioning.
mcp::ToolEntry NewDisableServerTool(std::shared_ptr<const ServerStateChecker> states,
                                    std::shared_ptr<ServerDisabler> disabler,
                                    std::shared_ptr<lifecycle::HealthRegistry> health);

}  // namespace qov::mgmt
