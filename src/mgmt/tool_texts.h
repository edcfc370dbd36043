// Sentences several management tools put into their answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qov::mgmt {

// What to do while a server is still starting, and how its tools are reached once it runs.
std::string startGuidance(std::string_view alias);
// Where to look when a server stopped.
std::string stopHint(std::string_view alias);
// What kind of runtime a catalog package type stands for ("Node.js package"); none for an
// unknown type.
std::optional<std::string> runtimeCategory(std::string_view package_type);

}  // namespace qov::mgmt
