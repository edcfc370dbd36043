/*
 * Answers a tool call with the tail of one server's captured stderr. The handler decodes the
 * arguments, looks the alias up in the current configuration and reads the capture buffer last, so
 * a refused call leaves the health registry as it was. Refusals are returned as tool errors, not
 * as failed results. lineCount turns the requested number into a usable one before
 * extractLastNLines cuts the text.
 */
#include "mgmt/server_logs.h"

#include <vector>

#include <fmt/core.h>

#include "base/format.h"
#include "lifecycle/ring_buffer.h"
#include "mgmt/json_values.h"
#include "mgmt/results.h"

namespace qov::mgmt {

namespace {

mcp::JsonObject definition() {
  mcp::JsonObject tool;
  tool.SetString("name", kServerLogsToolName)
      .SetString("description",
                 "Retrieve recent stderr output from a server process. Use to diagnose why a "
                 "server failed to start or is misbehaving.")
      .Set(
          "inputSchema",
          R"({"type":"object","properties":{"server":{"type":"string","description":"Server alias"},)"
          R"json("lines":{"type":"integer","description":"Number of lines to return (default 20, max 100)"}},)json"
          R"("required":["server"]})");
  return tool;
}

// A number far outside int range (1e300, 2^64 - 1) is only ever compared.
int lineCount(const detail::Json* lines) {
  if (!lines) return kDefaultLogLines;
  const double n = lines->get<double>();
  // Zero and negative counts fall back to the default instead of failing: -5 gives 20 lines, while
  // 500 is cut to 100.
  if (n <= 0) return kDefaultLogLines;
  if (n > kMaxLogLines) return kMaxLogLines;
  return static_cast<int>(n);
}

}  // namespace

std::string extractLastNLines(std::string_view text, int n) {
  if (text.empty() || n <= 0) return "";
  // The views point into `text`; characters are copied only for the lines that end up in `out`.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // For "a\nb" the rest "b" is a line of its own. For "a\n" `start` equals the size here, so
      // nothing is added.
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::string out;
  // Sizes are compared before subtracting because size_t would wrap: 3 lines with n = 2 start at
  // index 1, 2 lines with n = 5 at index 0.
  const size_t first = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

mcp::ToolEntry NewServerLogsTool(std::shared_ptr<const ConfigReader> config,
                                 std::shared_ptr<lifecycle::HealthRegistry> health) {
  auto handler = [config = std::move(config), health = std::move(health)](
                     const base::Context&,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    auto args = detail::DecodeArguments(req.params);
    if (!args) return toolError("invalid parameters: " + args.error().Message());
    auto server = detail::StringMember(*args, "server");
    if (!server) return toolError("invalid parameters: " + server.error().Message());
    auto lines = detail::OptionalMember(*args, "lines", detail::Json::value_t::number_integer);
    if (!lines) return toolError("invalid parameters: " + lines.error().Message());
    const std::string& alias = *server;
    if (alias.empty()) return toolError("server is required");

    // `entry` points into this snapshot's map, so `current` must stay alive as long as `entry` is
    // used.
    std::shared_ptr<const config::Config> current = config ? config->Current() : nullptr;
    const config::Server* entry = nullptr;
    if (current && current->servers)
      if (auto it = current->servers->find(alias); it != current->servers->end())
        entry = &it->second;
    if (!entry) return toolError(fmt::format("server {} not found", base::Quote(alias)));
    if (!entry->url.empty())
      return toolError(fmt::format(
          "no managed process for remote server {} \u2014 remote HTTP servers do not capture "
          "stderr",
          base::Quote(alias)));

    std::string captured;
    // Reading creates the buffer when the server has none yet; the alias check above keeps unknown
    // names from adding entries.
    if (health) captured = health->GetOrCreateBuffer(alias)->Bytes();
    std::string text = extractLastNLines(captured, lineCount(*lines));
    if (text.empty()) text = fmt::format("No stderr output captured for {}.", base::Quote(alias));
    return toolResult(text, Meta{{"qov_server", base::json::String(alias)}});
  };
  return {definition(), std::move(handler)};
}

}  // namespace qov::mgmt
