// The read-only health routes the web app polls: the overview of every server, the
// paged transition history of one server, and the tail of a server's standard error.
// Answers are enriched with the catalog source and version a server runs, whether the
// catalog has a newer one, and since when a server (or the whole process) is held.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpserver/router.h"
#include "lifecycle/health.h"
#include "mgmt/deps.h"
#include "registry/catalog_entry.h"

namespace qov::httpserver::healthhandler {

// When holds were taken; the zero time point means no hold.
class ContentionReader {
 public:
  virtual ~ContentionReader() = default;
  virtual std::chrono::system_clock::time_point ExclusiveHeld(std::string_view alias) const = 0;
  virtual std::chrono::system_clock::time_point ProcessHeld() const = 0;
};

struct Route {
  std::shared_ptr<lifecycle::HealthRegistry> registry;
  std::shared_ptr<const mgmt::ConfigReader> config;
  std::shared_ptr<const registry::CatalogGetter> catalog;  // optional
  std::shared_ptr<const ContentionReader> admission;       // optional

  // GET /api/health, GET /api/health/{alias}, GET /api/servers/{alias}/logs.
  base::Error Register(Router& router) const;
};

// The first value of a query parameter as a decimal integer (an optional sign
// included); `fallback` when absent, empty or not an integer.
int64_t ParseIntParam(const Request& req, std::string_view name, int64_t fallback);

}  // namespace qov::httpserver::healthhandler
