// The web app's catalog routes: a paged, ranked search over the cached registries, the
// full record of one catalog server (with the configured servers that use it), a full
// refresh on demand, and the health of every registry. They only read the catalog and
// the merged configuration.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/router.h"
#include "mgmt/deps.h"
#include "registry/catalog_entry.h"
#include "registry/catalog_service.h"
#include "registry/registry_cache.h"
#include "registry/search.h"

namespace qov::httpserver::cataloghandler {

class CatalogSearcher {
 public:
  virtual ~CatalogSearcher() = default;
  // Every registry's cache now, without waiting for a first load.
  virtual std::vector<registry::RegistryCache> Caches() const = 0;
  // Ranked hits over every cache once the first load is done; none when `ctx` ends first.
  virtual std::vector<registry::SearchResult> Search(const base::Context& ctx,
                                                     std::string_view query, int limit) const = 0;
};

class CatalogRefresher {
 public:
  virtual ~CatalogRefresher() = default;
  virtual base::Result<registry::RefreshResult> Refresh(const base::Context& ctx) = 0;
};

class CatalogMetadata {
 public:
  virtual ~CatalogMetadata() = default;
  // The configured registry URLs in order, the built-in one included.
  virtual std::vector<std::string> RegistryURLs() const = 0;
  virtual std::optional<std::chrono::system_clock::time_point> LastRefreshed() const = 0;
};

class CatalogStatusReader {
 public:
  virtual ~CatalogStatusReader() = default;
  virtual std::vector<registry::RegistryStatusEntry> RegistryStatus() const = 0;
};

struct Route {
  std::shared_ptr<const CatalogSearcher> searcher;
  std::shared_ptr<const registry::CatalogGetter> getter;
  std::shared_ptr<CatalogRefresher> refresher;
  std::shared_ptr<const CatalogMetadata> metadata;
  std::shared_ptr<const mgmt::ConfigReader> config;
  std::shared_ptr<const CatalogStatusReader> status;

  // POST /api/catalog/refresh, GET /api/catalog/status, GET /api/catalog/{source...},
  // GET /api/catalog.
  base::Error Register(Router& router) const;
};

// The status of a catalog error: 404 for an unlisted source, 422 for an entry that needs
// a newer program, else 500.
int MapErrorStatus(const base::Error& err);

}  // namespace qov::httpserver::cataloghandler
