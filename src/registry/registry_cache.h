// The in-memory catalog of one registry: the records it lists and how its last fetch
// went. The catalog service publishes these as whole, immutable lists; search and entry
// lookups read them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "registry/records.h"

namespace qov::registry {

struct RegistryCache {
  std::string registry_url;
  std::vector<ServerResponse> servers;
  // Unset until a fetch or a failed cache read reports; true after a successful fetch,
  // false after a failed fetch or cache read.
  std::optional<bool> reachable;
  std::string last_error;  // the failure's text; empty after a success
  // Set by successful fetches of this process only, never by loading a cache file.
  std::optional<std::chrono::system_clock::time_point> last_successful_fetch;

  bool operator==(const RegistryCache&) const = default;
};

}  // namespace qov::registry
