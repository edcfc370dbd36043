// GET /api/servers/{alias}/capabilities: the names of a server's tools, prompts,
// resources and resource templates, as the server gives them (without the alias prefix).
#pragma once

#include <memory>

#include "base/error.h"
#include "httpserver/deps.h"
#include "httpserver/router.h"

namespace qov::httpserver::caphandler {

struct Route {
  std::shared_ptr<const CapabilityLister> lister;

  base::Error Register(Router& router) const;
};

}  // namespace qov::httpserver::caphandler
