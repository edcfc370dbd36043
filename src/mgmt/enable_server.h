// qov__enable_server: the AI client turns on a catalog server for the project.
//
// One call re-enables a disabled project entry of the server, reports that it is already
// enabled, or resolves the source in the catalog, checks the given inputs against its
// settings schema, moves secret-looking environment variables out of the request and has
// the server manager write a registry-sourced entry. After a write it waits for the
// server's health to settle and answers with one text and `_meta`. Secret values never
// travel through the tool: the answer sends the user to the web app's secret page.
// Starting the server is the reconciler's work, set off by the configuration change.
//
// An explicit `alias` that is configured for another source is refused as a clash; it
// is never taken for the server asked for.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lifecycle/health.h"
#include "mcp/server.h"
#include "mgmt/deps.h"
#include "mgmt/server_manager.h"
#include "registry/catalog_entry.h"
#include "registry/per_server.h"

namespace qov::mgmt {

inline constexpr std::string_view kEnableServerToolName = "qov__enable_server";

// Any dependency may be absent. Without `aliases` there is no re-enable, already-enabled
// or alias-clash check (the server manager still refuses an alias of the project layer);
// without `states` there is no re-enable and every entry counts as enabled; without
// `secrets` every declared secret counts as missing; without `tools` a running server is
// reported with no tools; without `config` the per-server schema has no configured values
// and takes the global secret scope; without `health` the server is reported starting.
struct EnableServerDeps {
  std::shared_ptr<const registry::CatalogGetter> catalog;
  std::shared_ptr<ServerEnabler> enabler;
  std::shared_ptr<lifecycle::HealthRegistry> health;
  AliasChecker aliases;
  std::shared_ptr<const ServerStateChecker> states;
  SecretChecker secrets;
  std::shared_ptr<const ToolLister> tools;
  std::string dashboard_url;
  std::shared_ptr<const ConfigReader> config;
  std::shared_ptr<const registry::StoredLister> stored;
};

// The tool record and its handler; the handler answers every call with a call result,
// never a protocol error.
mcp::ToolEntry NewEnableServerTool(EnableServerDeps deps);

}  // namespace qov::mgmt
