// qov__explore: lets the client search the downstream tools without having their
// definitions listed up front.
//
// Each call builds the catalog afresh from the side index (alias -> {tools: [...]}, only
// visible tools, only aliases with at least one), offers it to a read-only script as
// `catalog` together with `fuzzy(query, items, key?)`, and returns what the script
// returns. There is no callTool and no admission hold: exploring touches no server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "proxy/discovery.h"
#include "proxy/side_index.h"
#include "sandbox/global_deps.h"

namespace qov::sandbox {

inline constexpr std::string_view kExploreToolName = "qov__explore";

// The tool definition and its handler; the handler always answers with a tool result.
// A missing Engine is a wiring fault that stops the process.
mcp::ToolEntry NewExploreTool(GlobalDeps deps);

// The catalog as a JSON text; each tool entry holds name, qualifiedName, description
// (empty when the tool has none), inputSchema (null when absent) and, only when the
// tool declares one, outputSchema.
struct Catalog {
  std::string json;
  size_t tool_count = 0;
};
Catalog BuildCatalog(const proxy::SideIndex* index, const proxy::FilterFunc& filter);

}  // namespace qov::sandbox
