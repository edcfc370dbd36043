// The catalog service as the discover tool's CatalogQuerier.
#pragma once

#include <memory>
#include <vector>

#include "proxy/discover.h"
#include "registry/catalog_service.h"

namespace qov::proxy {

// What the marker scan reads of the catalog's published listings: each server record's
// catalog name and its server object's own `_meta`.
std::vector<CatalogCache> CatalogCachesOf(const registry::CacheList& caches);

// Waits for the catalog's first fetch like CatalogService::AllEntries; no caches when
// the context ends first.
std::shared_ptr<const CatalogQuerier> NewCatalogQuerier(
    std::shared_ptr<const registry::CatalogService> catalog);

}  // namespace qov::proxy
