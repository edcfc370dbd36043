// The `qov__discover` tool: which catalog servers the current project asks for.
//
// Catalog entries may declare marker files: in a registry server object's own `_meta`,
// "com.brimvale.qov/markers" holds an array of {"file": "<path relative to a project>"}.
// The tool checks which declared markers exist in the project directory and answers
// with those hits in the result's `_meta` ("qov_markers": [{source, path, pattern}])
// beside a fixed guidance text that walks the model through analysing the project,
// searching the catalog and enabling servers with the user's consent. It takes no
// arguments, keeps no state and never fails: a catalog still on its first fetch delays
// the answer until the fetch ends or the call's context does (then there are no hits),
// and unparseable declarations or failing status queries only mean fewer hits.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"

namespace qov::proxy {

// One server record of a registry listing, as far as the scan reads it: the catalog name
// of the server and its server object's own `_meta`, as raw JSON text (empty: none).
struct CatalogServerRecord {
  std::string name;
  std::string meta;
};
struct CatalogCache {
  std::vector<CatalogServerRecord> servers;
};

// The catalog as the tool sees it (discover_catalog.h adapts the catalog service).
class CatalogQuerier {
 public:
  virtual ~CatalogQuerier() = default;
  // The registries' listings in catalog order once the first fetch has finished; none
  // when `ctx` ends first.
  virtual std::vector<CatalogCache> AllEntries(const base::Context& ctx) const = 0;
};

// The status query of one path: no error when the path exists. OSStat is stat(2), which
// follows symbolic links (a link to a missing target does not exist).
using StatFunc = std::function<base::Error(const std::string& path)>;
base::Error OSStat(const std::string& path);

// One hit: a marker file the server `source` declared exists in the project. `path` and
// `pattern` both hold the marker file as the catalog wrote it.
struct MarkerResult {
  std::string source;
  std::string path;
  std::string pattern;
  bool operator==(const MarkerResult&) const = default;
};

// One server's claim on one marker file.
struct MarkerClaim {
  std::string source;
  std::string pattern;
  bool operator==(const MarkerClaim&) const = default;
};

inline constexpr std::string_view kDiscoverToolName = "qov__discover";
inline constexpr std::string_view kMarkersMetaKey = "com.brimvale.qov/markers";
inline constexpr std::string_view kMarkersResultKey = "qov_markers";

// The hits, grouped by marker file; within a file, in the order of its claims.
std::vector<MarkerResult> ScanMarkers(std::string_view project_dir,
                                      const std::vector<CatalogCache>& caches,
                                      const StatFunc& stat);

// Every declaration, by marker file, in catalog order. Nothing is merged: a server
// listed twice, or a file declared twice, claims twice.
std::map<std::string, std::vector<MarkerClaim>> collectMarkerClaims(
    const std::vector<CatalogCache>& caches);

// Whether each distinct marker file exists under `project_dir`, one status query each.
// An absolute marker counts from the project directory; one that leaves it (through
// "..") is absent without being queried.
std::map<std::string, bool> statUniquePaths(
    std::string_view project_dir, const std::map<std::string, std::vector<MarkerClaim>>& claims,
    const StatFunc& stat);

// The guidance text of every answer.
std::string_view DiscoverGuidance();

// The tool definition and its handler. `catalog` null scans nothing; `stat` empty means
// OSStat.
mcp::ToolEntry NewDiscoverTool(std::shared_ptr<const CatalogQuerier> catalog,
                               std::string project_dir, StatFunc stat);

}  // namespace qov::proxy
