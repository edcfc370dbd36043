#include "proxy/dispatch.h"

#include <chrono>

#include "base/check.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "mcp/client.h"
#include "proxy/errors.h"
#include "proxy/names.h"
#include "telemetry/span_conventions.h"

namespace qov::proxy {
namespace {

using SnapshotOpt = std::optional<lifecycle::HealthSnapshot>;

class RegistryHealth final : public HealthQuerier {
 public:
  explicit RegistryHealth(std::shared_ptr<lifecycle::HealthRegistry> h) : health_(std::move(h)) {}
  SnapshotOpt Snapshot(std::string_view alias, int64_t offset, int64_t limit) const override {
    return health_->Snapshot(alias, offset, limit);
  }

 private:
  std::shared_ptr<lifecycle::HealthRegistry> health_;
};

uint64_t generationOf(const SnapshotOpt& s) { return s ? s->generation : 0; }

struct SessionError {
  bool retry = false;
  SnapshotOpt now;
  base::Error err;
};

SessionError handleSessionError(const HealthQuerier* health, std::string_view alias,
                                const SnapshotOpt& before, base::Error err) {
  if (base::Is(err, lifecycle::kErrServerDisabled)) return {false, std::nullopt, std::move(err)};
  SnapshotOpt now = health ? health->Snapshot(alias, 0, 1) : std::nullopt;
  if (generationOf(now) != generationOf(before)) return {true, std::move(now), {}};
  base::Error unavailable = unavailableError(alias, now);
  return {false, std::move(now), std::move(unavailable)};
}

void prefixToolResult(std::string_view alias, mcp::JsonObject& result) {
  auto content = result.Get("content");
  if (!content) return;
  result.Set("content", MapObjects(*content, [&](mcp::JsonObject& item) {
               PrefixResourceURIInContent(alias, item);
             }));
}

base::json::RawJson prefixPromptResult(std::string_view alias, const base::json::RawJson& raw) {
  auto result = mcp::JsonObject::Parse(raw);
  if (!result) return raw;
  auto messages = result->Get("messages");
  if (!messages) return raw;
  result->Set("messages", MapObjects(*messages, [&](mcp::JsonObject& message) {
                auto content = message.Get("content");
                if (!content) return;
                if (auto item = mcp::JsonObject::Parse(*content)) {
                  PrefixResourceURIInContent(alias, *item);
                  message.Set("content", item->Encode());
                } else if (base::json::KindOf(*content) == base::json::Kind::kArray) {
                  message.Set("content", MapObjects(*content, [&](mcp::JsonObject& it) {
                                PrefixResourceURIInContent(alias, it);
                              }));
                }
              }));
  return result->Encode();
}

logging::Logger loggerOf(const HandlerDeps& deps) {
  return deps.surface.logger ? *deps.surface.logger : logging::Default();
}

ServerMeta serverMetaOf(const HandlerDeps& deps) {
  if (!deps.surface.server_meta) return {};
  return deps.surface.server_meta->Lookup(deps.alias).value_or(ServerMeta{});
}

base::Result<admission::Admitted> admitOf(const HandlerDeps& deps, const base::Context& ctx) {
  if (!deps.admit) return admission::Admitted{ctx, nullptr};
  return deps.admit(ctx, deps.alias);
}

std::optional<std::string> stringMember(std::string_view params, std::string_view key) {
  auto raw = base::json::Member(params, key);
  if (!raw) return std::nullopt;
  return base::json::AsString(*raw);
}

base::json::RawJson rawMember(std::string_view params, std::string_view key) {
  auto raw = base::json::Member(params, key);
  return raw ? base::json::RawJson(base::json::Trim(*raw)) : base::json::RawJson();
}

// Releases the hold on every way out, after the bound check.
struct HoldGuard {
  const base::Context& admitted;
  const base::Context& inbound;
  const HandlerDeps& deps;
  std::string_view method;
  admission::HoldPtr hold;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~HoldGuard() {
    warnCallReleasedOnItsBound(admitted, inbound, loggerOf(deps), deps.alias, method,
                               std::chrono::steady_clock::now() - start);
    admission::Release(hold);
  }
};

mcp::ResourceHandler resourceHandler(HandlerDeps deps, std::string_view strip_prefix) {
  return [deps = std::move(deps), strip_prefix](
             const base::Context& ctx,
             const mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
    ServerMeta meta = serverMetaOf(deps);
    telemetry::SetPostRoutingAttributes(
        ctx, {.alias = deps.alias, .source = meta.source, .enablement = meta.enablement});
    if (!deps.provider) return base::Fail(unknownServerError(ctx, deps.alias));
    auto split = UnprefixURI(stringMember(req.params, "uri").value_or(""));
    if (!split) return base::Fail(base::Wrap(split.error(), strip_prefix));
    auto admitted = admitOf(deps, ctx);
    if (!admitted)
      return base::Fail(admissionError(ctx, deps.surface.surface, deps.alias, admitted.error()));
    HoldGuard guard{admitted->ctx, ctx, deps, "resources/read", admitted->hold};
    if (!deps.surface.reader) return base::Fail(unknownServerError(ctx, deps.alias));
    auto result = deps.surface.reader->Read(admitted->ctx, deps.alias, split->name);
    if (!result) return result;
    return prefixResourceContentsURIs(deps.alias, *result);
  };
}

}  // namespace

std::shared_ptr<HealthQuerier> NewHealthQuerier(std::shared_ptr<lifecycle::HealthRegistry> health) {
  return std::make_shared<RegistryHealth>(std::move(health));
}

base::Result<admission::Admitted> noopAdmit(const base::Context& ctx, std::string_view) {
  return admission::Admitted{ctx, nullptr};
}

admission::Admit orNoopAdmit(admission::Admit admit) {
  return admit ? std::move(admit) : admission::Admit(noopAdmit);
}

bool surfaceListsToolDescriptors(lifecycle::Surface surface) {
  switch (surface) {
    case lifecycle::Surface::kStdio:
      return false;
    case lifecycle::Surface::kDashboard:
      return true;
    case lifecycle::Surface::kUnset:
      base::Fatal("no tool-surface rule for an unset surface");
  }
  base::Fatal(fmt::format("unhandled Surface({})", static_cast<int>(surface)));
}

bool surfaceRunsReverseFlows(lifecycle::Surface surface) {
  switch (surface) {
    case lifecycle::Surface::kStdio:
      return true;
    case lifecycle::Surface::kDashboard:
      return false;
    case lifecycle::Surface::kUnset:
      base::Fatal("no reverse-flow rule for an unset surface");
  }
  base::Fatal(fmt::format("unhandled Surface({})", static_cast<int>(surface)));
}

base::Result<mcp::JsonObject> DispatchToolCall(const base::Context& ctx,
                                               lifecycle::SessionProvider* provider,
                                               const HealthQuerier& health, std::string_view alias,
                                               const telemetry::TracerProvider* tracer,
                                               const ToolCallParams& params,
                                               const std::vector<telemetry::Attribute>& attrs) {
  if (!provider) return base::Fail(unknownServerError(ctx, alias));
  ObtainedSession got = ObtainSession(ctx, *provider, &health, alias);
  if (!got.sample) {
    if (base::Is(got.err, kErrUnavailable)) return unavailableErrorResult(alias, got.snapshot);
    return base::Fail(std::move(got.err));
  }
  auto [span_ctx, span] = telemetry::StartClientSpan(ctx, tracer, "tools/call");
  if (span.IsRecording())
    for (const auto& a : attrs) span.SetAttribute(a.key, a.value);
  auto result = got.sample->session->CallTool(span_ctx, params.name, params.arguments);
  telemetry::EndClientSpan(span, result ? base::Error{} : result.error());
  if (result) prefixToolResult(alias, *result);
  return attributeCallResult(alias, std::move(result));
}

ReadResource::ReadResource(std::shared_ptr<SessionProviderQuerier> querier,
                           std::shared_ptr<HealthQuerier> health,
                           std::shared_ptr<telemetry::TracerProvider> tracer_provider)
    : querier_(std::move(querier)),
      health_(std::move(health)),
      tracer_provider_(std::move(tracer_provider)) {}

base::Result<base::json::RawJson> ReadResource::Read(const base::Context& ctx,
                                                     std::string_view alias,
                                                     std::string_view uri) const {
  auto provider = querier_ ? querier_->GetSessionProvider(alias) : nullptr;
  if (!provider) return base::Fail(unknownServerError(ctx, alias));
  ObtainedSession got = ObtainSession(ctx, *provider, health_.get(), alias);
  if (!got.sample) return base::Fail(std::move(got.err));
  auto [span_ctx, span] = telemetry::StartClientSpan(ctx, tracer_provider_.get(), "resources/read");
  auto result = got.sample->session->ReadResource(span_ctx, uri);
  telemetry::EndClientSpan(span, result ? base::Error{} : result.error());
  if (!result) return base::Fail(attributeDownstreamError(alias, result.error()));
  return result;
}

mcp::ToolHandler NewToolHandler(HandlerDeps deps, std::string tool_name) {
  return [deps = std::move(deps), tool_name = std::move(tool_name)](
             const base::Context& ctx,
             const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    ServerMeta meta = serverMetaOf(deps);
    telemetry::SetPostRoutingAttributes(ctx, {.tool_name = tool_name,
                                              .alias = deps.alias,
                                              .source = meta.source,
                                              .enablement = meta.enablement});
    if (!deps.provider) return base::Fail(unknownServerError(ctx, deps.alias));
    auto attrs = buildClientSpanAttrs(deps, meta.source, meta.enablement, tool_name);
    auto admitted = admitOf(deps, ctx);
    if (!admitted)
      return admissionErrorResult(ctx, deps.surface.surface, deps.alias, admitted.error());
    HoldGuard guard{admitted->ctx, ctx, deps, "tools/call", admitted->hold};
    // Only the routing fields go downstream: the client's _meta (progress token
    // included) stays here.
    ToolCallParams params{tool_name, rawMember(req.params, "arguments")};
    return DispatchToolCall(admitted->ctx, deps.provider.get(), *deps.surface.health, deps.alias,
                            deps.surface.tracer_provider.get(), params, attrs);
  };
}

mcp::PromptHandler NewPromptHandler(HandlerDeps deps, std::string prompt_name) {
  return [deps = std::move(deps), prompt_name = std::move(prompt_name)](
             const base::Context& ctx,
             const mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
    ServerMeta meta = serverMetaOf(deps);
    telemetry::SetPostRoutingAttributes(ctx, {.prompt_name = prompt_name,
                                              .alias = deps.alias,
                                              .source = meta.source,
                                              .enablement = meta.enablement});
    if (!deps.provider) return base::Fail(unknownServerError(ctx, deps.alias));
    auto admitted = admitOf(deps, ctx);
    if (!admitted)
      return base::Fail(admissionError(ctx, deps.surface.surface, deps.alias, admitted.error()));
    HoldGuard guard{admitted->ctx, ctx, deps, "prompts/get", admitted->hold};
    ObtainedSession got =
        ObtainSession(admitted->ctx, *deps.provider, deps.surface.health.get(), deps.alias);
    if (!got.sample) return base::Fail(std::move(got.err));
    auto [span_ctx, span] = telemetry::StartClientSpan(
        admitted->ctx, deps.surface.tracer_provider.get(), "prompts/get");
    auto result =
        got.sample->session->GetPrompt(span_ctx, prompt_name, rawMember(req.params, "arguments"));
    telemetry::EndClientSpan(span, result ? base::Error{} : result.error());
    if (!result) return base::Fail(attributeDownstreamError(deps.alias, result.error()));
    return prefixPromptResult(deps.alias, *result);
  };
}

mcp::ResourceHandler NewResourceHandler(HandlerDeps deps) {
  return resourceHandler(std::move(deps), "strip resource URI prefix");
}

mcp::ResourceHandler NewResourceTemplateHandler(HandlerDeps deps) {
  return resourceHandler(std::move(deps), "strip resource template URI prefix");
}

std::vector<telemetry::Attribute> buildClientSpanAttrs(const HandlerDeps& deps,
                                                       std::string_view source,
                                                       std::string_view enablement,
                                                       std::string_view tool_name) {
  std::vector<telemetry::Attribute> attrs{
      {std::string(telemetry::kAttrServerAlias), deps.alias},
      {std::string(telemetry::kAttrToolName), std::string(tool_name)},
      {std::string(telemetry::kAttrOperationName), std::string(telemetry::kOperationExecuteTool)},
  };
  if (!source.empty())
    attrs.push_back({std::string(telemetry::kAttrServerSource), std::string(source)});
  if (!enablement.empty())
    attrs.push_back({std::string(telemetry::kAttrServerEnablement), std::string(enablement)});
  return attrs;
}

base::json::RawJson prefixResourceContentsURIs(std::string_view alias,
                                               const base::json::RawJson& raw) {
  auto result = mcp::JsonObject::Parse(raw);
  if (!result) return raw;
  auto contents = result->Get("contents");
  if (!contents) return raw;
  result->Set("contents", MapObjects(*contents, [&](mcp::JsonObject& item) {
                std::string uri = item.GetString("uri");
                if (!uri.empty()) item.SetString("uri", PrefixURI(alias, uri));
              }));
  return result->Encode();
}

void warnCallReleasedOnItsBound(const base::Context& admission_ctx,
                                const base::Context& inbound_ctx, const logging::Logger& logger,
                                std::string_view alias, std::string_view method,
                                std::chrono::nanoseconds elapsed) {
  if (!admission_ctx.Done() || !base::Is(admission_ctx.Err(), base::kErrDeadlineExceeded)) return;
  if (inbound_ctx.Done()) return;
  logger.Component("proxy").Log(base::WithoutCancel(admission_ctx), logging::Level::kWarn,
                                "downstream call released on the bound its admission carried",
                                logging::String("server", alias), logging::String("method", method),
                                logging::Duration("elapsed", elapsed));
}

ObtainedSession ObtainSession(const base::Context& ctx, lifecycle::SessionProvider& provider,
                              const HealthQuerier* health, std::string_view alias) {
  for (;;) {
    SnapshotOpt before = health ? health->Snapshot(alias, 0, 1) : std::nullopt;
    auto got = provider.AcquireClientSession(ctx);
    if (got && got->session) return {std::move(*got), {}, std::move(before)};
    base::Error err = got ? lifecycle::kErrServerUnavailable : got.error();
    SessionError handled = handleSessionError(health, alias, before, std::move(err));
    if (!handled.retry) return {std::nullopt, std::move(handled.err), std::move(handled.now)};
  }
}

}  // namespace qov::proxy
