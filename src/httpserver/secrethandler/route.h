// The web app's secret routes: store a value for one of a server's secrets, list which
// of its secrets have a value (and where it was found), and delete one. Values go to
// the secret manager only: no route returns a value, and none reaches a configuration
// file. After a store or delete the project configuration file is touched so that the
// configuration reloads and the servers resolve their secrets again.
#pragma once

#include <memory>

#include "base/error.h"
#include "httpserver/deps.h"
#include "httpserver/router.h"
#include "logging/logger.h"
#include "mgmt/deps.h"
#include "mgmt/server_manager.h"
#include "registry/catalog_entry.h"
#include "secrets/keys.h"

namespace qov::httpserver::secrethandler {

struct Route {
  std::shared_ptr<secrets::SecretManager> manager;
  std::shared_ptr<const mgmt::ConfigReader> config;
  std::shared_ptr<ConfigToucher> toucher;
  std::shared_ptr<const registry::CatalogGetter> catalog;  // optional
  // Optional: without it a user-defined secret is deleted from the stores only.
  std::shared_ptr<mgmt::ServerConfigurer> configurer;
  logging::Logger logger = logging::Default();

  // POST /api/secrets, GET and DELETE /api/servers/{alias}/secrets.
  base::Error Register(Router& router) const;
};

}  // namespace qov::httpserver::secrethandler
