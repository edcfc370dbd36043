// qov__add_server: adds a custom server (a command, a container image or a remote
// endpoint) that no registry lists, and answers once it has settled.
//
// Secret-looking environment variables never reach the entry: their names become the
// entry's secret names and the user enters the values on the web app's secret page. A
// header that carries a literal credential (Authorization, or a secret-looking name) is
// stored as a secret of the server and written as a ${NAME} placeholder, so the project
// file holds no credential.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lifecycle/health.h"
#include "mcp/server.h"
#include "mgmt/deps.h"
#include "mgmt/server_manager.h"

namespace qov::mgmt {

inline constexpr std::string_view kAddServerToolName = "qov__add_server";

// `tools` may be null (a running server is then reported with no tools); without
// `health` the server is reported as still starting.
mcp::ToolEntry NewAddServerTool(std::shared_ptr<ServerAdder> adder,
                                std::shared_ptr<lifecycle::HealthRegistry> health,
                                std::shared_ptr<const ToolLister> tools, std::string dashboard_url);

}  // namespace qov::mgmt
