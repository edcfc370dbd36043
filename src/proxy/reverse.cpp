/*
 * Relays requests and notifications from downstream servers to the client's session, changing
 * names on the way. Elicitation and sampling first ask the attributor whether a caller is waiting,
 * and are answered with an error if not; listing roots skips that check. Sampling is the one flow
 * rewritten in both directions: names gain the alias prefix going out and tool names lose it
 * coming back. Requests hand their errors back to the asking server, while notification handlers
 * return nothing and can only log a failure. The session is looked up anew on each call, so
 * callbacks may be built before the client connects.
 */
#include "proxy/reverse.h"

#include "base/check.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "proxy/dispatch.h"
#include "proxy/names.h"

namespace qov::proxy {

// The earlier extern declaration in the header gives this const external linkage; without it the
// object would be private to this file.
const base::Error kErrReverseNoClientSession =
    base::Error::New("reverse: no client session available");

namespace {

using base::json::RawJson;
using mcp::JsonObject;
namespace json = base::json;

// A message's content is one block or a list of them.
void rewriteContent(JsonObject& holder, const std::function<void(JsonObject&)>& fn) {
  auto content = holder.Get("content");
  if (!content) return;
  if (json::KindOf(*content) == json::Kind::kArray) {
    holder.Set("content", MapObjects(*content, fn));
  } else if (auto block = JsonObject::Parse(*content)) {
    // The block is a parsed copy, so the edit is lost unless it is encoded back into the holder.
    // Content that is neither a list nor an object is left as it stands.
    fn(*block);
    holder.Set("content", block->Encode());
  }
}

// Tool "read" of alias "alpha" is offered as "alpha__read", and resource URIs inside message
// content get the alias's prefix as well. Params that do not parse as an object go on unchanged.
RawJson prefixSamplingRequest(std::string_view alias, const RawJson& params) {
  auto request = JsonObject::Parse(params);
  if (!request) return params;
  if (auto tools = request->Get("tools")) {
    request->Set("tools", MapObjects(*tools, [&](JsonObject& tool) {
                   tool.SetString("name", PrefixName(alias, tool.GetString("name")));
                 }));
  }
  if (auto messages = request->Get("messages")) {
    request->Set("messages", MapObjects(*messages, [&](JsonObject& message) {
                   rewriteContent(message, [&](JsonObject& block) {
                     PrefixResourceURIInContent(alias, block);
                   });
                 }));
  }
  return request->Encode();
}

// Without an attributor the answer is kNoCaller, so a missing one blocks requests instead of
// letting them through. The outcome is logged in either case, which leaves a trace of refused
// requests.
admission::Attribution attributeInbound(const CallAttributor* attributor, std::string_view alias,
                                        std::string_view method, const logging::Logger& logger) {
  admission::Attribution a =
      attributor ? attributor->Attribute(alias) : admission::Attribution::kNoCaller;
  logger.Debug("server-initiated input request attributed", logging::String("server", alias),
               logging::String("method", method),
               logging::String("attribution", admission::String(a)));
  return a;
}

// The server gets the JSON-RPC code for an unknown method, as if the client did not offer it at
// all.
base::Error noCaller(std::string_view method) {
  return mcp::NewJsonRpcError(mcp::kMethodNotFound,
                              std::string(method) + ": no caller is waiting on this request");
}

// The return type is spelled out because the two returns differ in type, std::unexpected and the
// call's own result, and plain auto could not deduce one from both.
template <typename Fn>
auto withSession(const std::shared_ptr<mcp::ServerSession>& session, Fn fn) -> decltype(fn()) {
  if (!session) return std::unexpected(kErrReverseNoClientSession);
  return fn();
}

bool checkedReverseSurface(lifecycle::Surface surface) {
  if (surface == lifecycle::Surface::kUnset)
    base::Fatal("reverse flows asked for the unset surface");
  return surfaceRunsReverseFlows(surface);
}

}  // namespace

void LazySessionHandle::SetSession(std::shared_ptr<mcp::ServerSession> session) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
}

// Hands out an owning copy, so a call in progress keeps its session alive even if SetSession
// replaces or clears it meanwhile.
std::shared_ptr<mcp::ServerSession> LazySessionHandle::Session() const {
  std::lock_guard lock(mu_);
  return session_;
}

base::Result<RawJson> LazySessionHandle::CreateMessageWithTools(const base::Context& ctx,
                                                                const RawJson& params) {
  auto s = Session();
  return withSession(s, [&] { return s->CreateMessage(ctx, params); });
}

base::Result<RawJson> LazySessionHandle::Elicit(const base::Context& ctx, const RawJson& params) {
  auto s = Session();
  return withSession(s, [&] { return s->Elicit(ctx, params); });
}

base::Result<RawJson> LazySessionHandle::ListRoots(const base::Context& ctx) {
  auto s = Session();
  return withSession(s, [&] { return s->ListRoots(ctx); });
}

base::Error LazySessionHandle::Log(const base::Context& ctx, mcp::LogLevel level,
                                   std::string_view logger, const RawJson& data) {
  auto s = Session();
  // Checked by hand because withSession wraps the failure in std::unexpected, which suits a Result
  // but not the plain Error returned here.
  if (!s) return kErrReverseNoClientSession;
  return s->Log(ctx, level, logger, data);
}

base::Error LazySessionHandle::NotifyProgress(const base::Context& ctx, const RawJson& params) {
  auto s = Session();
  if (!s) return kErrReverseNoClientSession;
  return s->Notify(ctx, "notifications/progress", params);
}

// Undoes the prefixing of the sampling request: a tool_use block named "alpha__read" becomes
// "read", the name the server knows. Other blocks are not touched, and a result that does not
// parse is returned as it came.
RawJson UnrewriteSamplingToolNames(const RawJson& result, const logging::Logger& logger) {
  auto message = JsonObject::Parse(result);
  if (!message) return result;
  rewriteContent(*message, [&](JsonObject& block) {
    if (block.GetString("type") != "tool_use") return;
    std::string name = block.GetString("name");
    auto split = UnprefixName(name);
    if (!split) {
      logger.Warn("sampling unprefix failed", logging::String("name", name),
                  logging::Err(split.error()));
      // Leaves only this block's name as it was; the remaining blocks are still processed and the
      // result is still delivered.
      return;
    }
    block.SetString("name", split->name);
  });
  return message->Encode();
}

// The callbacks hold their own copies of the alias, logger and shared pointers, so they may
// outlive this call. The attributor may be null, but the session handle must not be, as it is used
// unchecked.
std::optional<ReverseCallbacks> NewReverseCallbacks(
    lifecycle::Surface surface, std::string alias, std::shared_ptr<ClientSessionHandle> session,
    std::shared_ptr<const CallAttributor> attributor, logging::Logger logger) {
  if (!checkedReverseSurface(surface)) return std::nullopt;
  ReverseCallbacks cb;
  cb.elicit = [alias, session, attributor, logger](const base::Context& ctx,
                                                   const RawJson& params) -> base::Result<RawJson> {
    constexpr std::string_view kMethod = "elicitation/create";
    // Asked afresh for each request, since whether a caller is waiting changes over time, and
    // before anything is sent to the client.
    if (attributeInbound(attributor.get(), alias, kMethod, logger) ==
        admission::Attribution::kNoCaller)
      return std::unexpected(noCaller(kMethod));
    return session->Elicit(ctx, params);
  };
  cb.create_message = [alias, session, attributor, logger](
                          const base::Context& ctx,
                          const RawJson& params) -> base::Result<RawJson> {
    constexpr std::string_view kMethod = "sampling/createMessage";
    if (attributeInbound(attributor.get(), alias, kMethod, logger) ==
        admission::Attribution::kNoCaller)
      return std::unexpected(noCaller(kMethod));
    auto result = session->CreateMessageWithTools(ctx, prefixSamplingRequest(alias, params));
    // Only a successful answer carries tool names to restore; an error goes back to the server
    // untouched.
    if (!result) return result;
    return UnrewriteSamplingToolNames(*result, logger);
  };
  cb.list_roots = [session](const base::Context& ctx) { return session->ListRoots(ctx); };
  return cb;
}

std::optional<ReverseNotificationHandlers> NewReverseNotificationHandlers(
    lifecycle::Surface surface, std::string alias, std::shared_ptr<ClientSessionHandle> session,
    std::shared_ptr<MCPServerHandle> server, logging::Logger logger) {
  if (!checkedReverseSurface(surface)) return std::nullopt;
  ReverseNotificationHandlers h;
  h.logging_message = [alias, session, logger](const base::Context& ctx, const RawJson& params) {
    auto message = JsonObject::Parse(params);
    std::string server_logger = message ? message->GetString("logger") : "";
    // Logger "db" of alias "alpha" appears as "alpha.db"; with no logger name it is just "alpha".
    std::string name = server_logger.empty() ? alias : alias + "." + server_logger;
    // A missing or unknown level falls back to info, so the message is still forwarded.
    mcp::LogLevel level = mcp::LogLevel::kInfo;
    if (message)
      if (auto parsed = mcp::ParseLogLevel(message->GetString("level"))) level = *parsed;
    // Absent data becomes the JSON literal null, so the forwarded field always holds a JSON value.
    RawJson data = message && message->Get("data") ? RawJson(*message->Get("data")) : "null";
    if (base::Error err = session->Log(ctx, level, name, data))
      logger.Warn("forward log failed", logging::String("server", alias), logging::Err(err));
  };
  h.progress = [alias, session, logger](const base::Context& ctx, const RawJson& params) {
    if (base::Error err = session->NotifyProgress(ctx, params))
      logger.Warn("forward progress failed", logging::String("server", alias), logging::Err(err));
  };
  h.resource_updated = [alias, server, logger](const base::Context& ctx, const RawJson& params) {
    auto notice = JsonObject::Parse(params);
    std::string uri = PrefixURI(alias, notice ? notice->GetString("uri") : "");
    // A missing server handle is reported like a missing session, so both end in the warning
    // below.
    base::Error err = server ? server->ResourceUpdated(ctx, uri) : kErrReverseNoClientSession;
    if (err)
      logger.Warn("forward resource update failed", logging::String("server", alias),
                  logging::Err(err));
  };
  return h;
}

}  // namespace qov::proxy
