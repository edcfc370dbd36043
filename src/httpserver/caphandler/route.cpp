/*
 * Answers with the names a CapabilityLister gives for the alias in the path. The handler shares
 * ownership of the lister, so it does not need the Route to outlive Register. An unknown alias
 * gives 404, while a known one without names gives 200 with empty lists.
 */
#include "httpserver/caphandler/route.h"

#include <nlohmann/json.hpp>

namespace qov::httpserver::caphandler {

using nlohmann::ordered_json;

namespace {

// Bytes that are not valid UTF-8 become replacement characters; with dump's default they would
// throw.
void writeJSON(Response& res, int status, const ordered_json& value) {
  WriteJSON(res, status, value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace

base::Error Route::Register(Router& router) const {
  return router.Handle(
      "GET /api/servers/{alias}/capabilities", [lister = lister](Request& req, Response& res) {
        CapabilityListing listing = lister->ListCapabilities(req.PathValue("alias"));
        if (!listing.known) return writeJSON(res, 404, ordered_json{{"error", "server not found"}});
        // Always four lists, in ascending key order.
        writeJSON(res, 200,
                  ordered_json{{"prompts", listing.names.prompts},
                               {"resource_templates", listing.names.resource_templates},
                               {"resources", listing.names.resources},
                               {"tools", listing.names.tools}});
      });
}

}  // namespace qov::httpserver::caphandler
