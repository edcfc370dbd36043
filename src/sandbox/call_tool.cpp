#include "sandbox/call_tool.h"

#include "base/format.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "proxy/dispatch.h"
#include "proxy/names.h"
#include "sandbox/metering.h"
#include "telemetry/span_conventions.h"

namespace qov::sandbox {

using base::Error;

const Error kErrToolNameRequired = Error::New("callTool: tool name is required");
const Error kErrToolNotFound = Error::New("callTool: tool not found");
const Error kErrToolDisabled = Error::New("callTool: tool is disabled");
const Error kErrNoSessionProvider = Error::New("callTool: no session provider available");
const Error kErrCallServerUnavailable = Error::New("callTool: server unavailable");
const Error kErrDownstreamCallFailed = Error::New("callTool: downstream call failed");
const Error kErrToolReturnedError = Error::New("tool returned error");
const Error kErrArgumentNotDispatchable = Error::New("callTool: argument is not dispatchable");

namespace {

// Arguments that are not JSON data: the fault text, then why no call was made.
struct notDispatchableError {
  std::string reason;
  std::string Message() const {
    return reason + "; tool arguments must be JSON data. No call was made.";
  }
};

// "<sentinel>: <detail>", wrapping the sentinel.
Error withDetail(const Error& sentinel, std::string_view detail) {
  return Error::WithCause(sentinel.Message() + ": " + std::string(detail), sentinel);
}

base::Result<AsyncValue> fail(std::string alias, std::string tool, Error cause) {
  return base::Fail(NewToolCallError({std::move(alias), std::move(tool), std::move(cause)}));
}

// Stands in when the wiring gave no health view: every alias without a record.
class noHealth final : public proxy::HealthQuerier {
 public:
  std::optional<lifecycle::HealthSnapshot> Snapshot(std::string_view, int64_t,
                                                    int64_t) const override {
    return std::nullopt;
  }
};

}  // namespace

MergedContext mergeContexts(const base::Context& base, const base::Context& bound) {
  auto deadline = bound.Deadline();
  if (!deadline) return {base, [] {}};
  auto [ctx, cancel] = base::WithDeadline(base, *deadline);
  auto watch = std::make_shared<base::DoneCallback>(bound.OnDone([cancel] { cancel(); }));
  return {ctx, [cancel, watch] {
            watch->Stop();
            cancel();
          }};
}

std::vector<telemetry::Attribute> buildSandboxClientSpanAttrs(std::string_view source,
                                                              std::string_view enablement,
                                                              bool found, std::string_view alias,
                                                              std::string_view tool_name) {
  std::vector<telemetry::Attribute> attrs{
      {std::string(telemetry::kAttrServerAlias), std::string(alias)},
      {std::string(telemetry::kAttrToolName), std::string(tool_name)},
      {std::string(telemetry::kAttrOperationName), std::string(telemetry::kOperationExecuteTool)},
  };
  if (found) {
    if (!source.empty())
      attrs.push_back({std::string(telemetry::kAttrServerSource), std::string(source)});
    if (!enablement.empty())
      attrs.push_back({std::string(telemetry::kAttrServerEnablement), std::string(enablement)});
  }
  return attrs;
}

std::vector<base::json::RawJson> marshalContentArray(std::string_view content) {
  std::vector<base::json::RawJson> items;
  (void)base::json::ForEachElement(content, [&](std::string_view item) {
    if (base::json::KindOf(item) == base::json::Kind::kObject && !base::json::Validate(item))
      items.emplace_back(base::json::Trim(item));
    return true;
  });
  return items;
}

namespace {

base::json::RawJson jsonArray(const std::vector<base::json::RawJson>& items) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& item : items) w.Raw(item);
  w.EndArray();
  return w.Take();
}

// What crossed the wire, as the meter counts it.
struct crossed {
  std::vector<base::json::RawJson> content;
  base::json::RawJson structured;
};

crossed crossedContent(const mcp::JsonObject& result) {
  crossed out;
  if (auto content = result.Get("content")) out.content = marshalContentArray(*content);
  if (auto structured = result.Get("structuredContent");
      structured && !base::json::IsNull(*structured) && !base::json::Validate(*structured))
    out.structured = base::json::RawJson(base::json::Trim(*structured));
  return out;
}

}  // namespace

base::Result<AsyncValue> contentToValue(const mcp::JsonObject& result) {
  auto content = result.Get("content");
  if (result.GetBool("isError")) {
    std::string text;
    bool first = true;
    if (content)
      (void)base::json::ForEachElement(*content, [&](std::string_view item) {
        auto obj = mcp::JsonObject::Parse(item);
        if (!obj || obj->GetString("type") != "text") return true;
        if (!first) text += '\n';
        text += obj->GetString("text");
        first = false;
        return true;
      });
    return base::Fail(withDetail(kErrToolReturnedError, text));
  }
  crossed parts = crossedContent(result);
  base::json::RawJson items = jsonArray(parts.content);
  if (parts.structured.empty()) return AsyncValue{std::move(items), {}};
  return AsyncValue{std::move(items), {{"structuredContent", std::move(parts.structured)}}};
}

asyncFunc NewCallToolFunc(const GlobalDeps& deps, base::Context admission_ctx,
                          std::shared_ptr<ExecuteMeter> meter) {
  return [deps, admission_ctx = std::move(admission_ctx), meter = std::move(meter)](
             const base::Context& call_ctx, const AsyncArgs& args) -> base::Result<AsyncValue> {
    if (args.Len() == 0) return base::Fail(kErrToolNameRequired);
    const std::string name = args.Text(0);
    if (std::string reason = args.NotDispatchable(1, "args"); !reason.empty())
      return fail(
          "", name,
          Error::Typed(notDispatchableError{std::move(reason)}, kErrArgumentNotDispatchable));

    // Only a plain object is an arguments map; anything else sends none.
    std::optional<std::string> arguments = args.Value(1);
    if (arguments && base::json::KindOf(*arguments) != base::json::Kind::kObject) arguments.reset();

    auto found = deps.side_index ? deps.side_index->LookupTool(name) : std::nullopt;
    if (!found) return fail("", name, withDetail(kErrToolNotFound, base::Quote(name)));
    const std::string& alias = found->alias;
    const std::string tool_name = found->tool.GetString("name");
    if (proxy::EvalVisibility(deps.filter, proxy::CapabilityType::kTool, name) ==
        proxy::CapabilityVisibility::kHidden)
      return fail(alias, name,
                  Error::WithCause(kErrToolDisabled.Message() + ": " + base::Quote(name) +
                                       " is disabled and cannot be called",
                                   kErrToolDisabled));
    if (!deps.querier) return fail(alias, name, kErrNoSessionProvider);
    auto provider = deps.querier->GetSessionProvider(alias);
    if (!provider)
      return fail(alias, name, withDetail(kErrCallServerUnavailable, base::Quote(alias)));

    MergedContext merged = mergeContexts(admission_ctx, call_ctx);
    base::ScopeExit cancel_merged([&] { merged.cancel(); });

    std::optional<proxy::ServerMeta> meta =
        deps.server_meta ? deps.server_meta->Lookup(alias) : std::nullopt;
    auto attrs = buildSandboxClientSpanAttrs(meta ? meta->source : "", meta ? meta->enablement : "",
                                             meta.has_value(), alias, tool_name);
    const ToolIdentity identity{meta ? meta->source : "", alias, tool_name};

    noHealth no_health;
    const proxy::HealthQuerier& health = deps.health ? *deps.health : no_health;
    proxy::ToolCallParams params{tool_name, arguments.value_or("")};
    auto result = proxy::DispatchToolCall(merged.ctx, provider.get(), health, alias,
                                          deps.tracer_provider.get(), params, attrs);

    auto reportFailure = [&](Error cause) -> base::Result<AsyncValue> {
      ToolCallError failure{alias, name, std::move(cause)};
      meterDispatchedCall(meter.get(), identity, arguments, std::nullopt, {}, &failure);
      return base::Fail(NewToolCallError(std::move(failure)));
    };
    if (!result)
      return reportFailure(
          Error::WithCauses(kErrDownstreamCallFailed.Message() + ": " + result.error().Message(),
                            {kErrDownstreamCallFailed, result.error()}));
    auto value = contentToValue(*result);
    if (!value) return reportFailure(value.error());
    crossed parts = crossedContent(*result);
    meterDispatchedCall(meter.get(), identity, arguments, std::move(parts.content),
                        parts.structured, nullptr);
    return value;
  };
}

}  // namespace qov::sandbox
