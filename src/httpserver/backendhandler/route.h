// GET /api/secrets/backend: which store receives new secret values ("keychain" or
// "file"), and the secrets file's path when it is the file.
#pragma once

#include <optional>

#include "base/error.h"
#include "httpserver/router.h"
#include "secrets/backend.h"

namespace qov::httpserver::backendhandler {

struct Route {
  std::optional<secrets::BackendSelector> selector;

  base::Error Register(Router& router) const;
};

}  // namespace qov::httpserver::backendhandler
