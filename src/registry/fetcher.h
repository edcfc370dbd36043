// The one operation the catalog needs of a registry source: its whole listing.
//
// Implemented by the MCP registry client (over HTTP) and the directory catalog source
// (from disk), so the catalog fetches, caches and refreshes both alike.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "registry/records.h"

namespace qov::registry {

class RegistryFetcher {
 public:
  virtual ~RegistryFetcher() = default;
  // Every server record of the registry, or an error (never a partial list).
  virtual base::Result<std::vector<ServerResponse>> ListServers(
      const base::Context& ctx, const ListOptions& options) const = 0;
};

}  // namespace qov::registry
