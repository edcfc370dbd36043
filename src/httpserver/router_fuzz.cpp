// Request targets from any local process: any method and path (escaped or not, dot
// segments, NUL, doubled slashes) is routed, redirected or refused without crashing; a
// routed request's wildcard values never hold a NUL, and the rest of a path never a "."
// or ".." piece; a path is clean exactly when cleaning keeps it; Unescape never grows a text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/check.h"
#include "httpserver/http.h"
#include "httpserver/router.h"

namespace http = qov::httpserver;

namespace {

const char* const kPatterns[] = {
    "GET /api/health",
    "GET /servers/{alias}/secrets",
    "GET /{$}",
    "GET /servers/{alias}/{tab}",
    "GET /servers/{alias}",
    "GET /catalog/{source...}",
    "GET /dashboards/",
    "PATCH /api/servers/{alias}",
    "HEAD /api/servers/{alias}/resources",
    "/api/servers/{alias}/resources",
    "GET /dashboards/{name}/files/{path...}",
    "DELETE /dashboards/{name}/",
    "POST /api/mcp",
    "/qov/",
};

std::shared_ptr<http::Router> makeRouter() {
  auto router = std::make_shared<http::Router>();
  for (const char* pattern : kPatterns) {
    // The name of the pattern's wildcard for the rest of the path, if it has one.
    std::string_view text(pattern);
    std::string rest;
    if (text.ends_with("...}"))
      rest = text.substr(text.rfind('{') + 1, text.size() - text.rfind('{') - 5);
    QOV_CHECK(!router->Handle(pattern, [rest](http::Request& req, http::Response& res) {
      for (const auto& [name, value] : req.path_values) {
        QOV_CHECK(value.find('\0') == std::string::npos, "a wildcard value never holds a NUL");
        if (name != rest) continue;
        std::string_view left = value;
        while (!left.empty()) {
          size_t slash = left.find('/');
          std::string_view segment = left.substr(0, slash);
          QOV_CHECK(segment != "." && segment != "..", "the rest of a path never climbs");
          left = slash == std::string_view::npos ? std::string_view{} : left.substr(slash + 1);
        }
      }
      res.status = 200;
    }));
  }
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<http::Router> router = makeRouter();
  if (size < 1) return 0;
  static const char* const kMethods[] = {"GET",    "HEAD",    "POST", "PATCH",
                                         "DELETE", "OPTIONS", "PUT",  "BREW"};
  std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  http::Request req;
  req.method = kMethods[data[0] % 8];
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  (void)router->PatternFor(req);
  http::Response res;
  router->Serve(req, res);
  QOV_CHECK(res.status >= 200 && res.status < 600);
  QOV_CHECK(http::IsCleanPath(req.raw_path) == (http::CleanPath(req.raw_path) == req.raw_path),
            "a path is clean exactly when cleaning leaves it as it is");
  (void)req.Query("name");
  QOV_CHECK(http::Unescape(target).size() <= target.size());
  QOV_CHECK(http::Unescape(target, true).size() <= target.size());
  return 0;
}
