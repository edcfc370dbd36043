#include "httpserver/mux.h"

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "httpserver/etag.h"
#include "httpserver/server.h"
#include "mcp/streamable_http_server.h"
#include "ui/asset.h"

namespace qov::httpserver {

base::Error MountDashboardAPIProxy(Router& router, std::shared_ptr<mcp::Server> dashboard_mcp) {
  auto handler = std::make_shared<mcp::StreamableHTTPHandler>(std::move(dashboard_mcp));
  return router.Handle("POST /api/mcp", [handler](Request& req, Response& res) {
    mcp::StreamableHTTPResponse answer =
        handler->Handle({req.method, req.Header("Content-Type"), req.Header("Accept"),
                         req.Header("Mcp-Protocol-Version"), std::move(req.body), req.ctx});
    res.status = answer.status;
    for (auto& [k, v] : answer.headers) res.SetHeader(k, std::move(v));
    res.body = std::move(answer.body);
  });
}

namespace {

// The listing of one directory of the assets ("" is their root): its files, and the
// sub-directories as "name/". Empty when there is no such directory.
std::string assetListing(std::string_view dir) {
  std::string entries;
  std::string last_dir;
  for (std::string_view name : ui::AssetNames()) {
    if (!name.starts_with(dir)) continue;
    std::string_view rest = name.substr(dir.size());
    std::size_t slash = rest.find('/');
    std::string entry(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (slash != std::string_view::npos) {
      if (entry == last_dir) continue;
      last_dir = entry;
    }
    entries += "<a href=\"" + base::HtmlEscape(entry) + "\">" + base::HtmlEscape(entry) + "</a>\n";
  }
  return entries;
}

void serveAsset(Request& req, Response& res) {
  res.SetHeader("Cache-Control", "no-cache");
  std::string_view path = req.raw_path;
  if (!path.starts_with("/qov/")) return WritePlainError(res, 404, "404 page not found");
  std::string name = Unescape(path.substr(5));
  if (auto file = ui::Asset(name)) {
    res.status = 200;
    res.SetHeader("Content-Type", std::string(file->content_type));
    res.body.assign(file->bytes);
    AnswerWithETag(req, res, std::string(file->etag));
    return;
  }
  if (name.empty() || name.ends_with('/')) {
    std::string entries = assetListing(name);
    if (!entries.empty()) {
      res.status = 200;
      res.SetHeader("Content-Type", "text/html; charset=utf-8");
      res.body =
          "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n" +
          entries + "</pre>\n";
      return;
    }
  } else if (!assetListing(name + "/").empty()) {
    // A directory asked without its final slash: to its listing, as a file server does.
    std::size_t slash = name.rfind('/');
    res.status = 301;
    res.SetHeader("Location",
                  "./" + (slash == std::string::npos ? name : name.substr(slash + 1)) + "/");
    return;
  }
  WritePlainError(res, 404, "404 page not found");
}

}  // namespace

base::Error MountVendorAssets(Router& router) { return router.Handle("/qov/", serveAsset); }

base::Result<std::shared_ptr<Router>> ProvideHTTPMux(const std::vector<RouteGroup>& groups,
                                                     std::shared_ptr<mcp::Server> dashboard_mcp) {
  auto router = std::make_shared<Router>();
  for (const auto& group : groups)
    if (base::Error err = group(*router)) return base::Fail(err);
  if (base::Error err = MountDashboardAPIProxy(*router, std::move(dashboard_mcp)))
    return base::Fail(err);
  if (base::Error err = MountVendorAssets(*router)) return base::Fail(err);
  return router;
}

base::Result<std::shared_ptr<Router>> ProvideDashboardMux(
    const std::vector<RouteGroup>& groups, std::shared_ptr<mcp::Server> dashboard_mcp) {
  // The same steps: only the groups differ.
  return ProvideHTTPMux(groups, std::move(dashboard_mcp));
}

std::string AppContentSecurityPolicy(int dashboard_port) {
  // "[::1]" is no source expression a browser takes; the web app frames the dashboards
  // under the loopback name it was itself opened with, or localhost. No page may frame
  // the web app: a page of another site could lay it under its own and have the user
  // click its buttons, which carry the request header the guards ask for.
  return fmt::format(
      "{}; frame-src http://localhost:{} http://127.0.0.1:{}; frame-ancestors 'none'", kDefaultCSP,
      dashboard_port, dashboard_port);
}

std::string DashboardContentSecurityPolicy(int web_port) {
  // Only the web app frames a dashboard.
  return fmt::format("{}; frame-ancestors http://localhost:{} http://127.0.0.1:{}", kDefaultCSP,
                     web_port, web_port);
}

}  // namespace qov::httpserver
