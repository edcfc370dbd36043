// qov__server_logs: the last lines of a server's captured standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lifecycle/health.h"
#include "mcp/server.h"
#include "mgmt/deps.h"

namespace qov::mgmt {

inline constexpr std::string_view kServerLogsToolName = "qov__server_logs";

inline constexpr int kDefaultLogLines = 20;
inline constexpr int kMaxLogLines = 100;

// The last `n` lines of `text`, each ended by "\n"; a final newline ends the last line
// rather than starting an empty one. Empty for an empty text.
std::string extractLastNLines(std::string_view text, int n);

// `config` is the merged configuration; without it every alias is unknown.
mcp::ToolEntry NewServerLogsTool(std::shared_ptr<const ConfigReader> config,
                                 std::shared_ptr<lifecycle::HealthRegistry> health);

}  // namespace qov::mgmt
