#include "httpserver/backendhandler/route.h"

#include <nlohmann/json.hpp>

namespace qov::httpserver::backendhandler {

using nlohmann::ordered_json;

base::Error Route::Register(Router& router) const {
  return router.Handle("GET /api/secrets/backend", [selector = selector](Request&, Response& res) {
    ordered_json out{
        {"backend", selector ? selector->Backend() : std::string(secrets::kBackendFile)},
        {"path", nullptr}};
    if (selector && selector->Backend() == secrets::kBackendFile)
      out["path"] = selector->FilePath();
    WriteJSON(res, 200, out.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  });
}

}  // namespace qov::httpserver::backendhandler
