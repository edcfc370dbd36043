/*
 * Assembles the dashboard store from its dependencies and reads the configured aliases out of the
 * configuration. The store is created first and then recovered, before the caller gets it. The
 * alias function takes a new snapshot on each call, so servers added or removed later show up
 * without rebuilding it.
 */
#include "httpserver/dashboardhandler/provide.h"

#include <algorithm>

#include "base/files.h"
#include "config/model.h"
#include "dashboard/import.h"

namespace qov::httpserver::dashboardhandler {

std::shared_ptr<dashboard::Service> ProvideDashboardService(DashboardServiceDeps deps) {
  dashboard::ServiceOptions options;
  // This is copied and not moved because the two joins below still need it; the other dependencies
  // are used once and moved.
  options.project_dir = deps.working_dir;
  options.dashboards_dir = base::JoinPath({deps.working_dir, ".qov", "dashboards"});
  options.components_dir = base::JoinPath({deps.working_dir, ".qov", "ui-components"});
  options.thumbnails_dir = std::move(deps.thumbnail_dir);
  options.configured_aliases = std::move(deps.configured_aliases);
  options.validator = std::move(deps.validator);
  options.logger = std::move(deps.logger);
  options.deriver = std::move(deps.deriver);
  options.import = std::move(deps.import);
  std::shared_ptr<dashboard::Service> service = dashboard::NewService(std::move(options));
  // A replace killed between its renames left its dashboard under another name; the
  // store starts with it back. The wait for the dashboards lock is the section's own.
  dashboard::RecoverInterruptedReplace(*service, base::Context::Background());
  return service;
}

std::vector<std::string> configuredAliasesFromConfig(const config::Config* snapshot) {
  std::vector<std::string> aliases;
  if (snapshot == nullptr || !snapshot->servers) return aliases;
  for (const auto& [alias, entry] : *snapshot->servers) aliases.push_back(alias);
  // Sorting makes the result independent of the map's own order.
  std::sort(aliases.begin(), aliases.end());
  return aliases;
}

dashboard::ConfiguredAliasesFunc ProvideConfiguredAliasesFunc(
    std::function<std::shared_ptr<const config::Config>()> current) {
  // Calling an empty std::function throws, so a missing reader is settled here once.
  if (!current) return [] { return std::vector<std::string>{}; };
  return [current = std::move(current)] {
    std::shared_ptr<const config::Config> snapshot = current();
    return configuredAliasesFromConfig(snapshot.get());
  };
}

}  // namespace qov::httpserver::dashboardhandler
