// Helpers shared by the management tools' tests (header only; production code does not
// include it).
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "mgmt/deps.h"

namespace qov::mgmt::testing {

// Calls a tool's handler with `arguments` (JSON text); a protocol error fails the test's
// expectation and gives an empty result.
inline mcp::JsonObject CallTool(const mcp::ToolEntry& tool, std::string_view arguments,
                                const base::Context& ctx = base::Context::Background()) {
  mcp::ServerRequest req;
  req.method = "tools/call";
  req.params = R"({"name":)" + base::json::String(tool.tool.GetString("name")) +
               R"(,"arguments":)" + std::string(arguments) + "}";
  auto result = tool.handler(ctx, req);
  return result ? *result : mcp::JsonObject();
}

// The text of a result's one content block.
inline std::string TextOf(const mcp::JsonObject& r) {
  std::string out;
  base::json::ForEachElement(r.Get("content").value_or("[]"), [&](std::string_view block) {
    out = base::json::AsString(base::json::Member(block, "text").value_or("")).value_or("");
    return false;
  });
  return out;
}

// The raw JSON of `_meta` member `key`; empty when absent.
inline std::string MetaOf(const mcp::JsonObject& r, std::string_view key) {
  auto m = r.Get("_meta");
  if (!m) return "";
  return std::string(base::json::Member(*m, key).value_or(""));
}

// IsDisabled over a map alias -> enabled; unknown aliases are unknown.
class MapStates final : public ServerStateChecker {
 public:
  DisabledState IsDisabled(std::string_view alias) const override {
    auto it = enabled.find(std::string(alias));
    if (it == enabled.end()) return {false, false};
    return {!it->second, true};
  }
  std::map<std::string, bool> enabled;
};

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  return text ? *text : "";
}

}  // namespace qov::mgmt::testing
