// Sentences and `_meta` values several management tools put into their answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mgmt/deps.h"

namespace qov::mgmt {

// What to do while a server is still starting, and how its tools are reached once it runs.
std::string startGuidance(std::string_view alias);
// "server %q not found in config", for a tool given an alias no project entry has.
std::string ServerNotFoundText(std::string_view alias);
// Where to look when a server stopped.
std::string stopHint(std::string_view alias);
// What kind of runtime a catalog package type stands for ("Node.js package"); none for an
// unknown type.
std::optional<std::string> runtimeCategory(std::string_view package_type);
// `qov_tools` of a running server: "name", "description" and, when the server gave an
// object, "inputSchema" per tool.
base::json::RawJson toolsToMeta(const std::vector<ToolInfo>& tools);

}  // namespace qov::mgmt
