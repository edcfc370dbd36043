// qov__search_catalog: finds installable servers in the catalog of the configured
// registries, optionally after a refresh, in all registries or one. Each hit is listed
// with its title, description, runtime and inputs, marked when it needs a newer program,
// and told apart when the configuration already holds it; registries without data are
// warned about.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"
#include "mgmt/deps.h"
#include "registry/registry_cache.h"
#include "registry/search.h"

namespace qov::mgmt {

inline constexpr std::string_view kSearchCatalogToolName = "qov__search_catalog";
inline constexpr int kDefaultSearchLimit = 10;

// The catalog as the search reads it.
class CatalogSearcher {
 public:
  virtual ~CatalogSearcher() = default;
  // Every registry's cache now, without waiting.
  virtual std::vector<registry::RegistryCache> Caches() const = 0;
  // A full refresh of every registry; only the context's end is an error.
  virtual base::Error Refresh(const base::Context& ctx) = 0;
  // The ranked hits over every cache, once the catalog's first fetch is done; none when
  // `ctx` ends first.
  virtual std::vector<registry::SearchResult> Search(const base::Context& ctx,
                                                     std::string_view query, int limit) const = 0;
};

// "name (kind, required, secret, templated), ..." for every field but the destination.
std::string compactInputsNarration(const std::vector<registry::SettingsField>& fields);

// `running_version` is the program's own; `enabled` may be empty (nothing counts as
// configured then).
mcp::ToolEntry NewSearchCatalogTool(std::shared_ptr<CatalogSearcher> searcher,
                                    std::string running_version, EnabledChecker enabled);

}  // namespace qov::mgmt
