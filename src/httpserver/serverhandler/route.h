// The web app's JSON interface for one configured server: read it (with its catalog
// settings), add it, change it, delete it, and enable, disable or restart it. A thin
// layer over the ServerManager and the same checks the management tools use, so an
// entry written from the browser obeys the same rules: secret values never reach the
// configuration files, only the project layer is written, and every write is serialised
// by the manager. The routes answer at once (201, 202 or 204) and leave starting and
// stopping to the reconciler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/model.h"
#include "config/secret_ref.h"
#include "httpserver/deps.h"
#include "httpserver/router.h"
#include "lifecycle/session.h"
#include "mgmt/deps.h"
#include "mgmt/server_manager.h"
#include "registry/catalog_entry.h"
#include "registry/per_server.h"

namespace qov::httpserver::serverhandler {

// The merged configuration and the secret scope of an alias.
using mgmt::ConfigReader;

// The versions a registry holds of a source, newest first.
class CatalogVersionLister {
 public:
  virtual ~CatalogVersionLister() = default;
  virtual std::vector<registry::VersionInfo> AvailableVersions(
      const base::Context& ctx, std::string_view source, std::string_view registry_url) const = 0;
};

// Deletes one stored secret value; config::kErrSecretNotFound when none was stored.
class SecretPurger {
 public:
  virtual ~SecretPurger() = default;
  virtual base::Error DeleteSecretByPath(const base::Context& ctx, const config::Scope& scope,
                                         std::string_view alias,
                                         const config::SecretPath& path) = 0;
};

// The check of a version re-pin of a catalog server (what `version` of GET and PATCH
// asks), and the parse of a tools override patch (null clears it).
using VersionRepinCheck = std::function<base::Error(const base::Context&, std::string_view alias,
                                                    std::string_view version)>;
using ToolsPatchParser =
    std::function<base::Result<std::optional<config::Tools>>(std::string_view raw_json)>;

extern const base::Error kErrInvalidEnvKey;    // "invalid env key name"
extern const base::Error kErrEnvValueType;     // "env value must be a string or null"
extern const base::Error kErrNotAvailableYet;  // "not available in this build"

struct Route {
  std::shared_ptr<const ConfigReader> config;
  std::shared_ptr<const registry::CatalogGetter> catalog;
  std::shared_ptr<const CatalogVersionLister> versions;  // optional
  std::shared_ptr<mgmt::ServerEnabler> enabler;
  std::shared_ptr<mgmt::ServerAdder> adder;
  std::shared_ptr<mgmt::ServerConfigurer> configurer;
  std::shared_ptr<mgmt::ServerRemover> remover;
  std::shared_ptr<mgmt::ServerReenabler> reenabler;
  std::shared_ptr<mgmt::ServerDisabler> disabler;
  std::shared_ptr<lifecycle::RestartRequester> restarter;
  std::shared_ptr<const registry::StoredLister> stored_lister;
  std::shared_ptr<ServerRemovalNotifier> removal_notifier;  // optional
  std::shared_ptr<SecretPurger> secret_purger;              // optional
  // Optional: without them a `version` or `tools` in a request is refused with 422.
  VersionRepinCheck version_repin;
  ToolsPatchParser tools_patch;
  // Optional: which launch secrets of a catalog server already resolve. Without it a
  // required secret must come with the request's `secret_values`.
  mgmt::SecretChecker secrets;

  // GET, POST, PATCH and DELETE of /api/servers/{alias} (POST on /api/servers), and
  // POST of its enable, disable and restart.
  base::Error Register(Router& router) const;
};

// The status of a ServerManager or catalog error, by identity through any wrapping.
int MapErrorStatus(const base::Error& err);

}  // namespace qov::httpserver::serverhandler
