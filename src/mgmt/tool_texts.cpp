/*
 * Formats guidance sentences around a server alias and writes a tool list as JSON, keeping no
 * state and leaving the check that the alias exists to the caller.
 */
#include "mgmt/tool_texts.h"

#include <fmt/core.h>

#include "base/format.h"

namespace qov::mgmt {

std::string ServerNotFoundText(std::string_view alias) {
  return fmt::format("server {} not found in config", base::Quote(alias));
}

std::string startGuidance(std::string_view alias) {
  // The quoted form fills the two call arguments, while the tool-name prefix takes the alias bare:
  // alias db gives db__<toolname>. The argument order must follow the placeholders.
  const std::string q = base::Quote(alias);
  return fmt::format(
      "Check qov__status(server={}) now \u2014 running means ready; stopped means it failed, and "
      "qov__server_logs(server={}) shows its stderr. A first start installs the package, so "
      "starting can last a minute or two while QOV keeps working in the background. Once "
      "running, its tools are listed in qov__explore's catalog as {}__<toolname> and called "
      "through qov__execute \u2014 they are not added to your tool list.",
      q, q, alias);
}

std::string stopHint(std::string_view alias) {
  const std::string q = base::Quote(alias);
  return fmt::format(
      "The server's own stderr usually names the cause \u2014 qov__server_logs(server={}). State "
      "and history: qov__status(server={}).",
      q, q);
}

// The comparison is exact, so "NPM" or an empty string gives nullopt.
std::optional<std::string> runtimeCategory(std::string_view package_type) {
  if (package_type == "npm") return "Node.js package";
  if (package_type == "pypi") return "Python package";
  if (package_type == "oci") return "container server";
  if (package_type == "nuget") return ".NET package";
  if (package_type == "remote") return "remote endpoint";
  return std::nullopt;
}

base::json::RawJson toolsToMeta(const std::vector<ToolInfo>& tools) {
  base::json::Writer w;
  w.BeginArray();
  for (const ToolInfo& tool : tools) {
    w.BeginObject().Member("name", tool.name).Member("description", tool.description);
    // The emptiness test comes first, so KindOf gets only non-empty text. A tool with no schema,
    // or with an array in its place, is still listed, with its name and description only.
    if (!tool.input_schema.empty() &&
        base::json::KindOf(tool.input_schema) == base::json::Kind::kObject)
      w.RawMember("inputSchema", tool.input_schema);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace qov::mgmt
