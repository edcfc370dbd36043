#include "httpserver/mux.h"

#include "mcp/streamable_http_server.h"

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

base::Result<std::shared_ptr<Router>> ProvideHTTPMux(const std::vector<RouteGroup>& groups,
                                                     std::shared_ptr<mcp::Server> dashboard_mcp) {
  auto router = std::make_shared<Router>();
  for (const auto& group : groups)
    if (base::Error err = group(*router)) return base::Fail(err);
  if (base::Error err = MountDashboardAPIProxy(*router, std::move(dashboard_mcp)))
    return base::Fail(err);
  return router;
}

}  // namespace qov::httpserver
