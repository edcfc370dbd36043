// The program's span conventions for MCP traffic: request spans on both server
// surfaces, client spans for calls to downstream servers, routing attributes, and the
// stdio session's long-lived root span.
//
// Every request or notification a surface receives gets a server-kind span named by
// its method from the tracer "qov" (`NewRequestSpanMiddleware`). Handlers add what
// routing found (`SetPostRoutingAttributes`) and record why they failed
// (`SetErrorType`, `SetResultErrorType` in trace.h); the middleware reports the outcome
// as the span's status and `error.type`:
//   1. an error the handler recorded with SetErrorType (the returned error is it or
//      wraps it) gives the recorded type;
//   2. else a context cancellation gives "cancelled", a passed deadline "timeout",
//      anything else "server_error";
//   3. a tools/call result with `isError` gives the type recorded with
//      SetResultErrorType, else "tool_error".
//
// On the stdio surface the handshake, session-span and request-span middleware are
// added in that reverse order (the request-span one first), so every request span is a
// child of the "session" span.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"
#include "telemetry/trace.h"

namespace qov::telemetry {

// Attribute keys.
inline constexpr std::string_view kAttrMethodName = "mcp.method.name";
inline constexpr std::string_view kAttrSurface = "qov.surface";
inline constexpr std::string_view kAttrToolName = "gen_ai.tool.name";
inline constexpr std::string_view kAttrOperationName = "gen_ai.operation.name";
inline constexpr std::string_view kAttrPromptName = "gen_ai.prompt.name";
inline constexpr std::string_view kAttrServerAlias = "qov.server.alias";
inline constexpr std::string_view kAttrServerSource = "qov.server.source";
inline constexpr std::string_view kAttrServerEnablement = "qov.server.enablement";
inline constexpr std::string_view kAttrErrorType = "error.type";
inline constexpr std::string_view kAttrSessionId = "mcp.session.id";
inline constexpr std::string_view kAttrProtocolVersion = "mcp.protocol.version";
inline constexpr std::string_view kAttrUserAgentName = "user_agent.name";
inline constexpr std::string_view kAttrUserAgentVersion = "user_agent.version";
inline constexpr std::string_view kAttrLifecycleReason = "qov.lifecycle.reason";
inline constexpr std::string_view kAttrHttpStatusCode = "http.response.status_code";
inline constexpr std::string_view kOperationExecuteTool = "execute_tool";

// One server-kind span per incoming message, parented on the current span of the
// message's context. `provider` must not be null (the surfaces always have one).
mcp::ReceivingMiddleware NewRequestSpanMiddleware(std::shared_ptr<TracerProvider> provider,
                                                  std::string surface);

// Starts a client-kind span `name` (the method sent downstream) and returns the context
// to send the call with. Without a provider: `ctx` unchanged and a span recording nothing.
std::pair<base::Context, Span> StartClientSpan(const base::Context& ctx,
                                               const TracerProvider* provider,
                                               std::string_view name);
// With an error, marks the span failed ("cancelled", "timeout" or "server_error"); then
// ends it. A tool result with `isError` is not a failure of the call.
void EndClientSpan(Span& span, const base::Error& err);

// What routing learnt about a request; empty texts are left out.
struct PostRoutingAttributes {
  std::string tool_name{};
  std::string prompt_name{};
  std::string alias{};
  std::string source{};
  std::string enablement{};  // "discovery" or "manual"
};
// Sets the attributes on the context's current span when it is recording.
void SetPostRoutingAttributes(const base::Context& ctx, const PostRoutingAttributes& attrs);

// The stdio session's root span ("session", internal kind, a trace of its own) and the
// context that carries it. Attribute writes and the end are serialised; writes after
// the end are skipped.
class SessionSpan {
 public:
  // No span: every operation does nothing and the context is the background one.
  SessionSpan() = default;
  explicit SessionSpan(Span span);

  base::Context Context() const;
  void SetSessionID(std::string_view id);
  void SetProtocolVersion(std::string_view version);
  void SetClientInfo(std::string_view name, std::string_view version);
  // Sets `qov.server.alias` to the list, also when it is empty.
  void UpdateAliases(std::vector<std::string> aliases);
  // Ends the span; later calls do nothing.
  void End();

 private:
  void setText(std::string_view key, std::string_view value);

  mutable std::mutex mu_;
  Span span_;              // guarded by mu_; records nothing once ended
  base::Context ctx_;      // carries the span (background when there is none); fixed
  bool has_span_ = false;  // guarded by mu_
};

// Which session span is current; one per process, shared by the stdio server's
// middleware and the stdio start-up service.
class SessionSpanHolder {
 public:
  // Starts and holds a new session span (replacing, without ending, any held one), with
  // `qov.server.alias` = `aliases` when not empty. Without a provider the held session
  // span has no span.
  std::shared_ptr<SessionSpan> Start(const TracerProvider* provider,
                                     std::vector<std::string> aliases);
  void Set(std::shared_ptr<SessionSpan> span);
  std::shared_ptr<SessionSpan> Span() const;
  // Takes the held span out and ends it; nothing when none is held.
  void EndAndClear();
  // The held span's context, else the background context.
  base::Context Context() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SessionSpan> session_;  // guarded by mu_
};

// Makes the span of the context `session_context` returns the current span of every
// request (when its span context is valid).
mcp::ReceivingMiddleware NewSessionSpanMiddleware(std::function<base::Context()> session_context);

// After a successful "initialize", records the client's protocol version and identity on
// the held session span. A null holder counts as an empty one.
mcp::ReceivingMiddleware NewHandshakeAttributesMiddleware(
    std::shared_ptr<SessionSpanHolder> holder);

}  // namespace qov::telemetry
