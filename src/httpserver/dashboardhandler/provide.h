// The dashboard store as start-up builds it: one per process, shared by the dashboard
// routes and the UI-builder tools, and the configuration reader it is given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dashboard/service.h"
#include "logging/logger.h"

namespace qov::config {
struct Config;
}

namespace qov::httpserver::dashboardhandler {

// What the store is built from.
struct DashboardServiceDeps {
  std::string working_dir;    // the project directory
  std::string thumbnail_dir;  // <project>/.qov/cache/thumbnails
  dashboard::ConfiguredAliasesFunc configured_aliases;
  std::shared_ptr<dashboard::PageValidator> validator;  // the renderer's build check
  logging::Logger logger;
  // The export's manifest deriver (ProvideExportDeriver).
  std::shared_ptr<const dashboard::artifact::Deriver> deriver{};
  // The import flow's gates, mapper and staging area.
  dashboard::ImportDeps import{};
};

// The store over the project's .qov/dashboards and .qov/ui-components.
std::shared_ptr<dashboard::Service> ProvideDashboardService(DashboardServiceDeps deps);

// Every key of the snapshot's servers map, enabled or not, in byte order; nothing
// without a snapshot or servers.
std::vector<std::string> configuredAliasesFromConfig(const config::Config* snapshot);

// configuredAliasesFromConfig over the snapshot current at each call.
dashboard::ConfiguredAliasesFunc ProvideConfiguredAliasesFunc(
    std::function<std::shared_ptr<const config::Config>()> current);

}  // namespace qov::httpserver::dashboardhandler
