#include "mcprecover/mcprecover.h"

#include "telemetry/trace.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/panic.h"
#include "logging/logger.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

namespace qov::mcprecover {
namespace {

constexpr std::string_view kRefusalText =
    "internal error in the QOV gateway while handling this request — this is a defect in QOV, "
    "not in the request, so retrying with different arguments will not help";
constexpr std::string_view kErrorKind = "internal_error";

// {"qov_error_kind":"internal_error"}, built once.
const base::json::RawJson& refusalPayload() {
  static const base::json::RawJson payload = [] {
    base::json::Writer w;
    w.BeginObject().Member("qov_error_kind", kErrorKind).EndObject();
    return w.Take();
  }();
  return payload;
}

void logPanic(const Scope& scope, const mcp::ServerRequest& req, const std::string& value,
              const std::string& stack) {
  std::vector<logging::Attr> attrs;
  if (!scope.surface.empty()) attrs.push_back(logging::String("surface", scope.surface));
  if (!scope.server.empty()) attrs.push_back(logging::String("server", scope.server));
  attrs.push_back(logging::String("method", req.method));
  if (req.method == "tools/call") {
    std::string tool;
    if (auto name = base::json::Member(req.params, "name"))
      tool = base::json::AsString(*name).value_or(std::string());
    if (!tool.empty()) attrs.push_back(logging::String("tool", tool));
  }
  attrs.push_back(logging::String("panic", value));
  attrs.push_back(logging::String("stack", stack));
  logging::Default()
      .Component("mcprecover")
      .Log(base::Context::Background(), logging::Level::kError,
           "recovered panic while dispatching an mcp request", std::move(attrs));
}

base::Result<base::json::RawJson> refuse(const base::Context& ctx, std::string_view method) {
  if (method.starts_with("notifications/")) return base::json::RawJson();
  if (method == "tools/call") {
    mcp::JsonObject result = mcp::TextResult(kRefusalText, /*is_error=*/true);
    result.Set("_meta", refusalPayload());
    telemetry::SetResultErrorType(ctx, kErrorKind);
    return result.Encode();
  }
  base::Error err =
      mcp::NewJsonRpcError(mcp::kInternalError, std::string(kRefusalText), refusalPayload());
  telemetry::SetErrorType(ctx, err, kErrorKind);
  return base::Fail(std::move(err));
}

}  // namespace

mcp::ReceivingMiddleware Middleware(Scope scope) {
  return [scope = std::move(scope)](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [scope, next = std::move(next)](
               const base::Context& ctx,
               mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
      try {
        return next(ctx, req);
      } catch (...) {
        try {
          // The stack is this thread's at the point of recovery.
          logPanic(scope, req, base::CurrentExceptionText(), base::StackTrace());
        } catch (...) {
          // Describing the fault failed too (out of memory): the refusal still goes out.
        }
        return refuse(ctx, req.method);
      }
    };
  };
}

}  // namespace qov::mcprecover
