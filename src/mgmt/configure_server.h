// qov__configure_server: changes an existing server entry (input values, remote
// variables, environment, arguments, the tools override, the pinned version of a
// catalog server) through the server manager, and answers as soon as the entry is
// written; the reconciler restarts the server when its execution changed.
//
// A re-pin is checked against the catalog first, and while the new version lacks
// required inputs or secrets the call is answered with what is missing instead of a
// write. Secret-looking environment values are dropped and their names added to the
// entry's secrets; the user enters the values on the web app's secret page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "mgmt/deps.h"
#include "mgmt/server_manager.h"
#include "registry/catalog_entry.h"
#include "registry/per_server.h"

namespace qov::mgmt {

inline constexpr std::string_view kConfigureServerToolName = "qov__configure_server";

// Any dependency may be absent: without `config` or `catalog` a re-pin is refused as
// "catalog unavailable" and no settings schema is checked or shown; without `secrets`
// every launch secret of a re-pinned version counts as missing.
struct ConfigureServerDeps {
  std::shared_ptr<ServerConfigurer> configurer;
  std::string dashboard_url;
  std::shared_ptr<const ConfigReader> config;
  std::shared_ptr<const registry::CatalogGetter> catalog;
  SecretChecker secrets;
  std::shared_ptr<const registry::StoredLister> stored;
};

mcp::ToolEntry NewConfigureServerTool(ConfigureServerDeps deps);

}  // namespace qov::mgmt
