/*
 * Implements the tool that looks for marker files in the project directory and tells the model how
 * to turn them into server recommendations. On each call the handler reads the catalog caches, and
 * ScanMarkers groups the servers by the marker they declare, tests each distinct marker once and
 * expands the ones found back into one hit per claim. The hits travel in the result's `_meta`,
 * while the text is a fixed guide that refers to them. Malformed declarations and markers that
 * cannot be found drop out quietly, so neither turns the call into an error.
 */
#include "proxy/discover.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "mcp/protocol.h"

namespace qov::proxy {
namespace {

// The text points the reader to "_meta above", so it makes sense only in a result that also
// carries the marker list.
constexpr std::string_view kGuidance =
    "# Server Discovery\n"
    "\n"
    "## Marker file results\n"
    "\n"
    "Review the marker file results in _meta above. Each detected marker\n"
    "maps to one or more servers that should be enabled for this project.\n"
    "If a marker matches multiple servers, present all of them.\n"
    "\n"
    "## Project analysis\n"
    "\n"
    "Read the following files if they exist in the project directory:\n"
    "\n"
    "- package.json\n"
    "- go.mod\n"
    "- requirements.txt, pyproject.toml\n"
    "- Cargo.toml\n"
    "- pom.xml, build.gradle\n"
    "- README.md\n"
    "- .github/workflows/ (list files)\n"
    "- Jenkinsfile\n"
    "- Dockerfile, docker-compose.yml\n"
    "\n"
    "From each file, extract technology keywords: product names, service\n"
    "names, framework names, testing tools, CI integrations.\n"
    "\n"
    "## Catalog search\n"
    "\n"
    "Call qov__search_catalog once per distinct keyword or short phrase\n"
    "you extracted. Use specific terms (e.g., \"Playwright\", \"Sentry\", \n"
    "\"Stripe\", \"Supabase\", \"Linear\") rather than generic ones\n"
    "(e.g., \"testing\", \"database\").\n"
    "\n"
    "## Present results\n"
    "\n"
    "Group results into three tiers:\n"
    "\n"
    "- **Detected**: servers matched by marker files (from _meta above).\n"
    "- **Recommended**: servers where your project analysis found direct\n"
    "  evidence \u2014 a dependency, an import, a CI integration, or an\n"
    "  explicit reference.\n"
    "- **Suggested**: servers that might be useful based on the project's\n"
    "  domain but lack direct evidence.\n"
    "\n"
    "Present each server with its name, a one-line description, and which\n"
    "tier it belongs to. If a server requires secrets, note that setup\n"
    "will involve the browser UI.\n"
    "\n"
    "## User approval\n"
    "\n"
    "Ask the user which servers to enable. Never enable servers without\n"
    "explicit approval. For each approved server, review its inputs from\n"
    "the search results above: ask the user for any required non-secret\n"
    "values (paths, config options), then call qov__enable_server with the\n"
    "source and collected inputs. If secrets are missing, the response\n"
    "includes a browser URL for secret entry \u2014 direct the user there.";

// The "file" texts of the marker declarations in one server object's `_meta`.
std::vector<std::string> declaredMarkers(std::string_view meta) {
  namespace json = base::json;
  std::vector<std::string> files;
  // Validate returns an error for malformed text, so a true value means bad JSON. It runs before
  // the kind and member lookups, which then work on valid input only. Metadata that is missing,
  // broken or of another shape yields no markers.
  if (meta.empty() || json::Validate(meta) || json::KindOf(meta) != json::Kind::kObject)
    return files;
  auto markers = json::Member(meta, kMarkersMetaKey);
  if (!markers || json::KindOf(*markers) != json::Kind::kArray) return files;
  json::ForEachElement(*markers, [&](std::string_view element) {
    // Returning true moves on to the next element, so one bad declaration does not cost the server
    // its other markers.
    if (json::KindOf(element) != json::Kind::kObject) return true;
    auto file = json::Member(element, "file");
    if (!file) return true;
    if (auto text = json::AsString(*file)) files.push_back(std::move(*text));
    return true;
  });
  return files;
}

// The marker's path under the project directory, or nullopt when it leaves it.
std::optional<std::string> projectPath(std::string_view project_dir, std::string_view marker) {
  while (marker.starts_with('/')) marker.remove_prefix(1);
  std::string relative = base::CleanPath(marker);
  // The test works on the cleaned path, so a marker like a/../../b, which cleans to ../b, is
  // refused too. The slash in the prefix matters: a file named "..foo" is still allowed.
  if (relative == ".." || relative.starts_with("../")) return std::nullopt;
  return base::JoinPath({project_dir, relative});
}

mcp::JsonObject discoverDefinition() {
  mcp::JsonObject tool;
  tool.SetString("name", kDiscoverToolName)
      .SetString("description",
                 "Scan the project directory for technology signals and get recommendations for "
                 "MCP servers to enable. Call when the user asks what servers would help this "
                 "project, or when a task needs a capability no enabled server provides.")
      .Set("inputSchema", R"({"type":"object"})");
  return tool;
}

}  // namespace

base::Error OSStat(const std::string& path) {
  struct stat st;
  // A directory satisfies this check as well as a regular file, so a marker may name either. An
  // empty error means that the path exists.
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  return {};
}

std::map<std::string, std::vector<MarkerClaim>> collectMarkerClaims(
    const std::vector<CatalogCache>& caches) {
  std::map<std::string, std::vector<MarkerClaim>> claims;
  for (const auto& cache : caches) {
    for (const auto& record : cache.servers) {
      // The key is the marker text as declared, so "go.mod" and "/go.mod" stay separate entries
      // although they lead to the same path. Servers that share a marker gather under one key in
      // catalog order.
      for (auto& file : declaredMarkers(record.meta)) claims[file].push_back({record.name, file});
    }
  }
  return claims;
}

std::map<std::string, bool> statUniquePaths(
    std::string_view project_dir, const std::map<std::string, std::vector<MarkerClaim>>& claims,
    const StatFunc& stat) {
  std::map<std::string, bool> exists;
  for (const auto& [file, _] : claims) {
    auto path = projectPath(project_dir, file);
    // A marker that leads out of the project is recorded as absent without a stat call. A stat
    // error of whatever kind, not only a missing file, also counts as absent.
    exists[file] = path && !stat(*path);
  }
  return exists;
}

std::vector<MarkerResult> ScanMarkers(std::string_view project_dir,
                                      const std::vector<CatalogCache>& caches,
                                      const StatFunc& stat) {
  // An empty function falls back to OSStat. The conditional produces a temporary, which the const
  // reference keeps alive until the function returns.
  const StatFunc& query = stat ? stat : StatFunc(OSStat);
  auto claims = collectMarkerClaims(caches);
  auto exists = statUniquePaths(project_dir, claims, query);
  std::vector<MarkerResult> hits;
  for (const auto& [file, file_claims] : claims) {
    // statUniquePaths filled in an entry for each key of `claims`, so this lookup does not add new
    // ones.
    if (!exists[file]) continue;
    // If two servers claim package.json, one successful stat gives two hits. Both `path` and
    // `pattern` carry the marker as declared, not the joined path. Hits come out ordered by
    // marker, because the map is sorted.
    for (const auto& claim : file_claims) hits.push_back({claim.source, file, file});
  }
  return hits;
}

std::string_view DiscoverGuidance() { return kGuidance; }

mcp::ToolEntry NewDiscoverTool(std::shared_ptr<const CatalogQuerier> catalog,
                               std::string project_dir, StatFunc stat) {
  // The default is settled once here, so the handler passes a usable function to each scan.
  if (!stat) stat = OSStat;
  auto handler =
      [catalog = std::move(catalog), project_dir = std::move(project_dir), stat = std::move(stat)](
          const base::Context& ctx, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
    std::vector<CatalogCache> caches;
    // Without a catalog the scan gets no caches, and the result holds an empty marker array beside
    // the usual guidance.
    if (catalog) caches = catalog->AllEntries(ctx);
    base::json::Writer markers;
    markers.BeginObject().Key(kMarkersResultKey).BeginArray();
    // The scan runs anew on each call, so a marker file added since the last one is picked up.
    for (const auto& hit : ScanMarkers(project_dir, caches, stat)) {
      markers.BeginObject()
          .Member("source", hit.source)
          .Member("path", hit.path)
          .Member("pattern", hit.pattern)
          .EndObject();
    }
    markers.EndArray().EndObject();
    mcp::JsonObject result = mcp::TextResult(kGuidance);
    result.Set("_meta", markers.Take());
    return result;
  };
  return {discoverDefinition(), std::move(handler)};
}

}  // namespace qov::proxy
