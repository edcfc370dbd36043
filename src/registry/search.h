// Ranking catalog servers against a free-text query.
//
// Search is a pure function of the caches it is given: the catalog service runs it
// over its whole published snapshot, other callers over a subset (one registry) with a
// limit of their own. There is one result per server and registry: the newest version
// that matched.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry_cache.h"
#include "registry/settings_schema.h"

namespace qov::registry {

struct SearchResult {
  std::string source;
  std::string version;  // the newest version that matched the query
  std::string title;
  std::string description;
  std::string registry_url;
  // The selected package's registryType, "remote" for a remote, empty when nothing of
  // the record can be launched.
  std::string package_type;
  std::string status;       // "active" when the registry gives none
  std::string min_version;  // the publisher's minimum program version; empty when none
  // A package or remote can be launched. Says nothing about min_version: callers
  // compare that themselves.
  bool compatible = false;
  std::vector<SettingsField> settings_schema;
  int score = 0;  // 1 to 3

  bool operator==(const SearchResult&) const = default;
};

// Scores (case-insensitively, by Unicode simple lower-casing): an empty query 1; the
// name equal to the query 3; the name or title containing it 2; an environment variable
// name of a package containing it 2; the description containing it 1. Nothing else is
// searched. Highest score first; a limit of zero or less keeps every hit.
std::vector<SearchResult> Search(std::span<const RegistryCache> caches, std::string_view query,
                                 int limit);

}  // namespace qov::registry
