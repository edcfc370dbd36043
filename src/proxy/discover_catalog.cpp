/*
 * Adapts the registry's catalog service to the interface the marker scan reads, copying just the
 * name and the server's raw `_meta` out of each published record.
 */
#include "proxy/discover_catalog.h"

#include <utility>

#include "base/check.h"

namespace qov::proxy {
namespace {

class CatalogServiceQuerier final : public CatalogQuerier {
 public:
  explicit CatalogServiceQuerier(std::shared_ptr<const registry::CatalogService> catalog)
      : catalog_(std::move(catalog)) {}
  std::vector<CatalogCache> AllEntries(const base::Context& ctx) const override {
    auto caches = catalog_->AllEntries(ctx);
    // A wait that yields nothing becomes an empty list, so a caller cannot tell it from a catalog
    // without servers.
    return caches ? CatalogCachesOf(*caches) : std::vector<CatalogCache>{};
  }

 private:
  std::shared_ptr<const registry::CatalogService> catalog_;
};

}  // namespace

std::vector<CatalogCache> CatalogCachesOf(const registry::CacheList& caches) {
  std::vector<CatalogCache> out;
  out.reserve(caches.size());
  for (const auto& cache : caches) {
    CatalogCache& converted = out.emplace_back();
    converted.servers.reserve(cache.servers.size());
    for (const auto& response : cache.servers)
      converted.servers.push_back({response.server.name, response.server.meta});
  }
  return out;
}

std::shared_ptr<const CatalogQuerier> NewCatalogQuerier(
    std::shared_ptr<const registry::CatalogService> catalog) {
  // Checked at construction because AllEntries dereferences the pointer without a test of its own.
  if (!catalog) base::Fatal("proxy: the catalog querier was built without a catalog");
  return std::make_shared<CatalogServiceQuerier>(std::move(catalog));
}

}  // namespace qov::proxy
