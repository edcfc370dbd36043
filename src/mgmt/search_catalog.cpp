/*
 * Implements the catalog search tool: it decodes the arguments, refreshes the catalog if asked,
 * collects hits and renders them as text plus machine-readable metadata. The arguments are all
 * decoded before the refresh, so a malformed call fails without touching the catalog. A search
 * limited to one registry filters a snapshot of the caches and ranks it here, while a search over
 * all of them is left to the CatalogSearcher. The caches also supply the warnings about registries
 * without data, which come before the hits in the answer.
 */
#include "mgmt/search_catalog.h"

#include <fmt/core.h>

#include "mgmt/json_values.h"
#include "mgmt/results.h"
#include "mgmt/settings_presentation.h"
#include "mgmt/tool_texts.h"
#include "registry/version.h"

namespace qov::mgmt {

namespace {

mcp::JsonObject definition() {
  mcp::JsonObject tool;
  tool.SetString("name", kSearchCatalogToolName)
      .SetString("description",
                 "Search configured MCP registries for servers. Omit query to list all available "
                 "servers. Returns server metadata, required inputs, and whether each server is "
                 "already enabled.")
      .Set(
          "inputSchema",
          R"json({"type":"object","properties":{)json"
          R"json("query":{"type":"string","description":"Search terms (name, description). When omitted or empty, returns all servers up to limit."},)json"
          R"json("limit":{"type":"integer","description":"Max results (default 10)"},)json"
          R"json("registry":{"type":"string","description":"Registry URL to search (default: all)"},)json"
          R"json("refresh":{"type":"boolean","description":"Bypass cache and fetch fresh data (default: false)"}},)json"
          R"json("required":[]})json");
  return tool;
}

// Whether the running program meets a hit's minimum version.
bool meetsMinVersion(std::string_view running, std::string_view required) {
  if (required.empty()) return true;
  // An unknown running version does not meet a stated requirement, so the hit gets marked.
  if (running.empty()) return false;
  // The version check takes registry metadata as JSON text, so the bare requirement is wrapped in
  // an object with that one key. With 2026.3 running, a requirement of 2099.1 comes back as not
  // compatible.
  base::json::Writer meta;
  meta.BeginObject().Member(registry::kMinVersionMetaKey, required).EndObject();
  return registry::CheckQOVMinVersion(meta.Text(), running).compatible;
}

void writeResultText(std::string& out, const registry::SearchResult& hit,
                     std::string_view running) {
  out += "- " + hit.source;
  if (!hit.title.empty()) out += " (" + hit.title + ")";
  if (!hit.description.empty()) out += ": " + hit.description;
  if (!hit.min_version.empty() && !meetsMinVersion(running, hit.min_version))
    out += fmt::format(" (requires QOV {})", hit.min_version);
  out += "\n";
  const std::optional<std::string> runtime = runtimeCategory(hit.package_type);
  const std::string inputs = compactInputsNarration(hit.settings_schema);
  // The indented second line is written only when it has something to say; a hit with neither a
  // runtime nor inputs takes one line.
  if (!runtime && inputs.empty()) return;
  out += "  ";
  if (runtime) {
    out += "runtime: " + *runtime;
    if (!inputs.empty()) out += "; inputs: " + inputs;
  } else {
    out += "inputs: " + inputs;
  }
  out += "\n";
}

base::json::RawJson buildResultMeta(const std::vector<registry::SearchResult>& hits,
                                    const EnabledChecker& enabled) {
  base::json::Writer w;
  w.BeginArray();
  for (const registry::SearchResult& hit : hits) {
    // An empty checker must not be called, so it is tested first and the hit is then reported as
    // not enabled.
    w.BeginObject()
        .Member("source", hit.source)
        .Member("registry_url", hit.registry_url)
        .Key("enabled")
        .Bool(enabled && enabled(hit.source));
    // The key is left out when there are no fields. A schema holding just a destination still gets
    // it, although compactInputsNarration yields no text for that.
    if (!hit.settings_schema.empty())
      w.RawMember("qov_settings_schema", settingsSchemaToMeta(hit.settings_schema));
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

std::string compactInputsNarration(const std::vector<registry::SettingsField>& fields) {
  std::string out;
  for (const registry::SettingsField& f : fields) {
    if (f.kind == registry::kFieldKindDestination) continue;
    std::vector<std::string_view> tags;
    if (!f.kind.empty()) tags.push_back(f.kind);
    if (f.required) tags.push_back("required");
    if (f.secret) tags.push_back("secret");
    if (!f.variables.empty()) tags.push_back("templated");
    // The separator depends on the text so far and not on the position, so a skipped destination
    // in front leaves no stray comma. A required header field with variables becomes
    // "Authorization (header, required, templated)", and a field without tags keeps empty
    // parentheses.
    if (!out.empty()) out += ", ";
    out += f.name + " (";
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) out += ", ";
      out += tags[i];
    }
    out += ")";
  }
  return out;
}

mcp::ToolEntry NewSearchCatalogTool(std::shared_ptr<CatalogSearcher> searcher,
                                    std::string running_version, EnabledChecker enabled) {
  // The handler owns its share of the searcher, so the searcher lives at least as long as the tool
  // entry. A null searcher is tolerated: the refresh is skipped and the answer is that no servers
  // were found.
  auto handler = [searcher = std::move(searcher), running = std::move(running_version),
                  enabled = std::move(enabled)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    using detail::Json;
    auto args = detail::DecodeArguments(req.params);
    if (!args) return toolError("invalid parameters: " + args.error().Message());
    auto query = detail::StringMember(*args, "query");
    if (!query) return toolError("invalid parameters: " + query.error().Message());
    auto registry_url = detail::StringMember(*args, "registry");
    if (!registry_url) return toolError("invalid parameters: " + registry_url.error().Message());
    // Two levels are checked for optional members: a failed result means the wrong type, while an
    // empty value inside a good result means the argument was absent.
    auto limit_member = detail::OptionalMember(*args, "limit", Json::value_t::number_integer);
    if (!limit_member) return toolError("invalid parameters: " + limit_member.error().Message());
    auto refresh = detail::OptionalMember(*args, "refresh", Json::value_t::boolean);
    if (!refresh) return toolError("invalid parameters: " + refresh.error().Message());

    if (*refresh && (*refresh)->get<bool>() && searcher)
      if (base::Error err = searcher->Refresh(ctx))
        return toolError("catalog refresh failed: " + err.Message());

    int limit = kDefaultSearchLimit;
    if (*limit_member) {
      const double n = (*limit_member)->get<double>();
      // Zero and negative limits keep the default of 10. Large values are capped before the cast,
      // because converting a double beyond the range of int is undefined: 5000000000 becomes
      // 1000000000.
      if (n > 0) limit = n > 1e9 ? 1'000'000'000 : static_cast<int>(n);
    }

    std::vector<registry::RegistryCache> caches;
    std::vector<registry::SearchResult> hits;
    if (!registry_url->empty()) {
      if (searcher) caches = searcher->Caches();
      std::vector<registry::RegistryCache> chosen;
      for (const registry::RegistryCache& c : caches)
        if (c.registry_url == *registry_url) chosen.push_back(c);
      hits = registry::Search(chosen, *query, limit);
    } else if (searcher) {
      hits = searcher->Search(ctx, *query, limit);
      // Read after the search, which waits for the first fetch: the warnings then describe
      // the data the hits came from.
      caches = searcher->Caches();
    }

    std::string text;
    bool warned = false;
    for (const registry::RegistryCache& c : caches) {
      // In a search of one registry caches still holds all of them, so the others are passed over
      // here and their warnings do not appear.
      if (!registry_url->empty() && c.registry_url != *registry_url) continue;
      if (!c.servers.empty()) continue;
      text += fmt::format("Warning: Registry {}: no data available (unreachable or empty cache)\n",
                          c.registry_url);
      warned = true;
    }
    if (hits.empty()) {
      // A warning already explains the empty result and stands alone; the plain sentence is used
      // only when no registry was warned about.
      if (!warned)
        text = query->empty() ? "No servers found in configured registries."
                              : "No servers found matching the query.";
      return toolResult(text, std::nullopt);
    }
    if (warned) text += "\n";
    text += fmt::format("Found {} server(s):\n\n", hits.size());
    for (const registry::SearchResult& hit : hits) writeResultText(text, hit, running);
    return toolResult(text, Meta{{"qov_search_results", buildResultMeta(hits, enabled)}});
  };
  return {definition(), std::move(handler)};
}

}  // namespace qov::mgmt
