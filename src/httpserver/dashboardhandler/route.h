// The web app's dashboard routes: the script and style sheet built from a dashboard on
// every request, its static files, the list with thumbnails, and delete, change,
// duplicate and rename through the dashboard service. Service errors become structured
// bodies (`error`, `code`, `details`) through one ordered table of mappers, which the
// export and import routes share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "dashboard/service.h"
#include "httpserver/router.h"
#include "logging/logger.h"
#include "render/renderer.h"

namespace qov::httpserver::dashboardhandler {

// The largest thumbnail stored; a longer body is refused whole rather than cut.
inline constexpr size_t kMaxThumbnailBytes = 5242880;

// The web source of the page a dashboard runs in, on the dashboards' origin.
inline constexpr std::string_view kFramePage = "src/pages/dashboard-frame.tsx";

// Where the thumbnails live: one NAME.png per dashboard.
using ThumbnailDir = std::string;

struct Route {
  std::string working_dir;
  std::shared_ptr<dashboard::Service> service;
  ThumbnailDir thumbnail_dir;
  // Whether the built-in ui_builder server is enabled; absent counts as enabled.
  std::function<bool()> ui_builder_state;
  // Builds the bundles of patterns 1 and 2.
  std::shared_ptr<render::Renderer> renderer;
  logging::Logger logger;
  // The dashboards' origin: the script of the page a dashboard runs in (built from the
  // carried web sources), and the web app's origins, the only ones that page talks to.
  std::function<base::Result<std::string>(const base::Context&)> frame_page;
  std::vector<std::string> app_origins;

  // The web app's routes: list, change, delete, duplicate, rename, thumbnails, export and
  // import. A dashboard's code never runs on this origin.
  base::Error Register(Router& router) const;
  // The dashboards' origin: the page a dashboard runs in (GET /dashboards/{name}/), its
  // script and style bundles and its static files, which are never an active document
  // (Content-Security-Policy "sandbox").
  base::Error RegisterDashboardOrigin(Router& router) const;
};

// The page's inline context: window.__qov_frame = {"name": ..., "app_origins": [...]}.
std::string FrameContextScript(std::string_view name, const std::vector<std::string>& app_origins);

// What a mapper makes of a service error.
struct MappedError {
  int status = 500;
  std::string code;
  base::json::RawJson details = "{}";  // a JSON object
};

// A mapper recognises some errors (given the dashboard's name) and leaves the rest.
using ErrorMapper =
    std::function<std::optional<MappedError>(std::string_view name, const base::Error& err)>;

// The refusals of the dashboard store: not found, name taken, validation, pre-manifest.
std::optional<MappedError> mapDashboardStateRefusal(std::string_view name, const base::Error& err);

// The mappers in the order they are tried; the first that recognises an error decides.
const std::vector<ErrorMapper>& errorMappers();

// The first match of errorMappers(), else 500 "internal_error" with no details.
MappedError mapDashboardError(std::string_view name, const base::Error& err);

// {"error": text, "code": code, "details": details}
std::string structuredError(std::string_view text, std::string_view code, std::string_view details);

// The mapped error as the answer.
void writeServiceError(Response& res, std::string_view name, const base::Error& err);

// {"error": text}
void writeSimpleError(Response& res, int status, std::string_view text);

// The answer's JSON: the value, HTML-sensitive characters escaped, and a newline.
void writeJSON(Response& res, int status, std::string_view json_text);

}  // namespace qov::httpserver::dashboardhandler
