#include "telemetry/span_conventions.h"

#include "base/check.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "config/model.h"

namespace qov::telemetry {

namespace {

// What one request's handlers recorded for `error.type`. Handlers of one request may
// run on several threads, hence the lock.
struct ErrorTypeSlot {
  std::mutex mu;
  base::Error err;              // guarded by mu
  std::string err_type;         // guarded by mu
  std::string result_err_type;  // guarded by mu
};

const base::ContextKey<std::shared_ptr<ErrorTypeSlot>> kErrorTypeSlotKey{
    "telemetry error type slot"};

ErrorTypeSlot* slotOf(const base::Context& ctx) {
  const auto* slot = ctx.Value(kErrorTypeSlotKey);
  return slot ? slot->get() : nullptr;
}

std::string recordedErrorType(const base::Context& ctx, const base::Error& err) {
  ErrorTypeSlot* slot = slotOf(ctx);
  if (!slot || !err) return "";
  std::lock_guard lock(slot->mu);
  if (slot->err && base::Is(err, slot->err)) return slot->err_type;
  return "";
}

std::string recordedResultErrorType(const base::Context& ctx) {
  ErrorTypeSlot* slot = slotOf(ctx);
  if (!slot) return "";
  std::lock_guard lock(slot->mu);
  return slot->result_err_type;
}

std::string_view contextErrorType(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, base::kErrCanceled)) return kErrorTypeCancelled;
  if (base::Is(err, base::kErrDeadlineExceeded)) return kErrorTypeTimeout;
  return "";
}

void markFailed(Span& span, std::string_view type) {
  span.SetStatus(StatusCode::kError, type);
  span.SetAttribute(kAttrErrorType, std::string(type));
}

bool isErrorToolResult(std::string_view result) {
  auto is_error = base::json::Member(result, "isError");
  return is_error && base::json::AsBool(*is_error).value_or(false);
}

}  // namespace

void SetErrorType(const base::Context& ctx, const base::Error& err, std::string_view type) {
  ErrorTypeSlot* slot = slotOf(ctx);
  if (!slot) return;
  std::lock_guard lock(slot->mu);
  slot->err = err;
  slot->err_type = std::string(type);
}

void SetResultErrorType(const base::Context& ctx, std::string_view type) {
  ErrorTypeSlot* slot = slotOf(ctx);
  if (!slot) return;
  std::lock_guard lock(slot->mu);
  slot->result_err_type = std::string(type);
}

mcp::ReceivingMiddleware NewRequestSpanMiddleware(std::shared_ptr<TracerProvider> provider,
                                                  std::string surface) {
  QOV_CHECK(provider, "qov: the request-span middleware was built without a tracer provider");
  Tracer tracer = provider->GetTracer(kScopeQov);
  return [tracer, surface = std::move(surface),
          provider = std::move(provider)](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [tracer, surface, next = std::move(next)](
               const base::Context& ctx,
               mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
      Span span = tracer.Start(ctx, req.method,
                               {.kind = SpanKind::kServer,
                                .attributes = {{std::string(kAttrMethodName), req.method},
                                               {std::string(kAttrSurface), surface}}});
      base::ScopeExit end([&span] { span.End(); });
      base::Context span_ctx = ContextWithSpan(
          ctx.WithValue(kErrorTypeSlotKey, std::make_shared<ErrorTypeSlot>()), span);

      if (req.method == "tools/call" && !req.params.empty()) {
        auto name = base::json::Member(req.params, "name");
        std::optional<std::string> text = name ? base::json::AsString(*name) : std::nullopt;
        if (text) {
          config::ReservedAliasPrefix split = config::SplitReservedAliasPrefix(*text);
          if (split.found)
            SetPostRoutingAttributes(span_ctx, {.tool_name = std::string(split.rest),
                                                .alias = std::string(split.prefix)});
        }
      }

      base::Result<base::json::RawJson> result = next(span_ctx, req);
      if (!result) {
        std::string type = recordedErrorType(span_ctx, result.error());
        if (type.empty()) type = std::string(contextErrorType(result.error()));
        if (type.empty()) type = std::string(kErrorTypeServerError);
        markFailed(span, type);
      } else if (req.method == "tools/call" && isErrorToolResult(*result)) {
        std::string type = recordedResultErrorType(span_ctx);
        if (type.empty()) type = std::string(kErrorTypeToolError);
        markFailed(span, type);
      }
      return result;
    };
  };
}

std::pair<base::Context, Span> StartClientSpan(const base::Context& ctx,
                                               const TracerProvider* provider,
                                               std::string_view name) {
  if (!provider) return {ctx, Span()};
  Span span = provider->GetTracer(kScopeQov).Start(ctx, name, {.kind = SpanKind::kClient});
  return {ContextWithSpan(ctx, span), span};
}

void EndClientSpan(Span& span, const base::Error& err) {
  if (err) {
    std::string_view type = contextErrorType(err);
    markFailed(span, type.empty() ? kErrorTypeServerError : type);
  }
  span.End();
}

void SetPostRoutingAttributes(const base::Context& ctx, const PostRoutingAttributes& attrs) {
  Span span = SpanFromContext(ctx);
  if (!span.IsRecording()) return;
  if (!attrs.tool_name.empty()) {
    span.SetAttribute(kAttrToolName, attrs.tool_name);
    span.SetAttribute(kAttrOperationName, std::string(kOperationExecuteTool));
  }
  if (!attrs.prompt_name.empty()) span.SetAttribute(kAttrPromptName, attrs.prompt_name);
  if (!attrs.alias.empty()) span.SetAttribute(kAttrServerAlias, attrs.alias);
  if (!attrs.source.empty()) span.SetAttribute(kAttrServerSource, attrs.source);
  if (!attrs.enablement.empty()) span.SetAttribute(kAttrServerEnablement, attrs.enablement);
}

SessionSpan::SessionSpan(Span span)
    : span_(span), ctx_(ContextWithSpan(base::Context::Background(), span)), has_span_(true) {}

base::Context SessionSpan::Context() const { return ctx_; }

void SessionSpan::setText(std::string_view key, std::string_view value) {
  if (value.empty()) return;
  std::lock_guard lock(mu_);
  if (has_span_) span_.SetAttribute(key, std::string(value));
}

void SessionSpan::SetSessionID(std::string_view id) { setText(kAttrSessionId, id); }

void SessionSpan::SetProtocolVersion(std::string_view version) {
  setText(kAttrProtocolVersion, version);
}

void SessionSpan::SetClientInfo(std::string_view name, std::string_view version) {
  setText(kAttrUserAgentName, name);
  setText(kAttrUserAgentVersion, version);
}

void SessionSpan::UpdateAliases(std::vector<std::string> aliases) {
  std::lock_guard lock(mu_);
  if (has_span_) span_.SetAttribute(kAttrServerAlias, std::move(aliases));
}

void SessionSpan::End() {
  std::lock_guard lock(mu_);
  if (!has_span_) return;
  has_span_ = false;
  span_.End();
}

std::shared_ptr<SessionSpan> SessionSpanHolder::Start(const TracerProvider* provider,
                                                      std::vector<std::string> aliases) {
  std::shared_ptr<SessionSpan> session;
  if (!provider) {
    session = std::make_shared<SessionSpan>();
  } else {
    SpanStartOptions options{.kind = SpanKind::kInternal, .attributes = {}};
    if (!aliases.empty()) options.attributes.push_back({std::string(kAttrServerAlias), aliases});
    session = std::make_shared<SessionSpan>(provider->GetTracer(kScopeQov).Start(
        base::Context::Background(), "session", std::move(options)));
  }
  Set(session);
  return session;
}

void SessionSpanHolder::Set(std::shared_ptr<SessionSpan> span) {
  std::lock_guard lock(mu_);
  session_ = std::move(span);
}

std::shared_ptr<SessionSpan> SessionSpanHolder::Span() const {
  std::lock_guard lock(mu_);
  return session_;
}

void SessionSpanHolder::EndAndClear() {
  std::shared_ptr<SessionSpan> session;
  {
    std::lock_guard lock(mu_);
    session = std::move(session_);
  }
  if (session) session->End();
}

base::Context SessionSpanHolder::Context() const {
  std::lock_guard lock(mu_);
  return session_ ? session_->Context() : base::Context::Background();
}

mcp::ReceivingMiddleware NewSessionSpanMiddleware(std::function<base::Context()> session_context) {
  return [session_context = std::move(session_context)](mcp::MethodHandler next) {
    return [session_context, next = std::move(next)](
               const base::Context& ctx,
               mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
      telemetry::Span session = SpanFromContext(session_context());
      if (session.Context().IsValid()) return next(ContextWithSpan(ctx, session), req);
      return next(ctx, req);
    };
  };
}

mcp::ReceivingMiddleware NewHandshakeAttributesMiddleware(
    std::shared_ptr<SessionSpanHolder> holder) {
  return [holder = std::move(holder)](mcp::MethodHandler next) {
    return [holder, next = std::move(next)](
               const base::Context& ctx,
               mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
      base::Result<base::json::RawJson> result = next(ctx, req);
      if (req.method != "initialize" || !result || !holder) return result;
      std::shared_ptr<SessionSpan> session = holder->Span();
      if (!session || !req.session) return result;
      std::optional<mcp::InitializeParams> params = req.session->Params();
      if (!params) return result;
      session->SetProtocolVersion(params->protocol_version);
      if (params->has_client_info)
        session->SetClientInfo(params->client_info.name, params->client_info.version);
      return result;
    };
  };
}

}  // namespace qov::telemetry
