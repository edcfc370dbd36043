/*
 * Builds the savings report tool: its record with a generated input schema, and a handler around
 * the report operation it is given. A call runs from decodeRequest, which turns the arguments into
 * a savings::Request, through the report operation to JSON that serves as both text and metadata.
 * Decoding checks types alone; allowed values and combinations are left to the report operation.
 * Problems are answered as tool errors, not as a failed Result.
 */
#include "mgmt/metrics.h"

#include <utility>

#include "mgmt/json_values.h"
#include "mgmt/results.h"

namespace qov::mgmt {

namespace {

namespace savings = metrics::savings;
using detail::Json;

// Adjacent literals are joined without a separator, so a piece that ends mid-sentence needs its
// own trailing space.
constexpr std::string_view kDescription =
    "Report QOV's own token savings — how many tokens code mode kept out of this client's "
    "context. Use it when the user asks about QOV's savings or token counts. The figures are "
    "QOV's gateway accounting of qov__execute processing and progressive disclosure: execute "
    "savings break down with group_by, disclosure savings are aggregate-only. Returns percent "
    "reduction and absolute token counts; pct is signed, and negative means code mode added more "
    "context than it kept out. status no_activity means no code-mode activity in the range yet. "
    "An execute figure's basis is measured, or apportioned when its net was split proportionally "
    "across the entities a call touched.";

// Starts as an explicit array because a default Json is null, and an empty list would then be
// written as null instead of [].
Json enumOf(const std::vector<std::string_view>& values) {
  Json out = Json::array();
  for (std::string_view v : values) out.push_back(std::string(v));
  return out;
}

// A braced list of pairs that each begin with a string becomes an object, and ordered_json keeps
// them in the order written.
Json stringSchema(std::string_view description) {
  return Json{{"type", "string"}, {"description", std::string(description)}};
}

// The description is added after the enum and is therefore written after it; the tests compare the
// serialized text, so this order counts.
Json enumSchema(const std::vector<std::string_view>& values, std::string_view description) {
  Json s{{"type", "string"}, {"enum", enumOf(values)}};
  s["description"] = std::string(description);
  return s;
}

// One schema per query parameter, keyed by its name.
std::map<std::string_view, Json> metricsParameterSchemas() {
  // The map sorts by name, but that order never reaches the client: metricsInputSchema looks the
  // entries up in the order of RequestParameterNames. The string_view keys are literals and cannot
  // dangle.
  std::map<std::string_view, Json> s;
  Json metric = enumSchema(savings::FamilyValues(),
                           "Metric family: savings (default — both contributors), savings.execute "
                           "(in-sandbox processing), or savings.disclosure (progressive "
                           "disclosure).");
  // Tells the client about the default without applying it. When metric is absent, decodeRequest
  // stores an empty text and the report operation has to interpret that.
  metric["default"] = std::string(savings::kFamilySavings);
  s["metric"] = std::move(metric);
  s["since"] = stringSchema(
      "Start of the range of QOV's own code-mode activity to report, inclusive: an RFC 3339 "
      "timestamp, or a relative duration like 24h meaning that long ago. Default: all retained "
      "history.");
  // By this wording, 10:20 to 12:00 reads the hours starting at 10:00 and 11:00, while an until of
  // 12:01 also takes in the hour starting at 12:00.
  s["until"] = stringSchema(
      "End of the range of QOV's own code-mode activity, exclusive: an RFC 3339 timestamp, or a "
      "relative duration like 24h meaning that long ago. Default: now. Counts are kept by the "
      "hour, so the read is every hour the range touches, whole. A bound part-way through an hour "
      "therefore reads all of that hour. An until exactly on an hour boundary excludes the hour "
      "starting there. An until equal to since touches no hour and reads nothing. "
      "range.effective states the hours actually read, and its end sent back here reads the same "
      "window again.");
  Json scope = enumSchema(savings::ScopeValues(),
                          "Project scope: this (default — the project this process serves) or all "
                          "(every project on the machine).");
  scope["default"] = std::string(savings::kScopeThis);
  s["scope"] = std::move(scope);
  s["server"] = stringSchema(
      "Restrict to one server alias — counts QOV's code-mode calls to that server. Omit for all "
      "servers.");
  s["source"] = stringSchema(
      "Restrict to one registry source, such as com.example/acme — counts QOV's code-mode calls "
      "to servers from that source. Omit for all sources.");
  s["kind"] = enumSchema(savings::KindValues(),
                         "Restrict to gross or net. Omit for both. A restricted response reports "
                         "token counts with no percent — only one side of the ratio is in scope.");
  s["outcome"] = enumSchema(
      savings::OutcomeValues(),
      "Restrict to ok or error — the result of the qov__execute call, not of the downstream tool "
      "calls it dispatched. Omit for both. outcome also needs metric=savings or "
      "metric=savings.execute: disclosure carries no outcome.");
  // The combination rules are stated as prose for the client and are not checked in decodeRequest.
  // A request for tool without server decodes normally and is then refused by the report
  // operation.
  s["group_by"] = Json{
      {"type", "array"},
      {"items", Json{{"type", "string"}, {"enum", enumOf(savings::DimensionValues())}}},
      {"description",
       "Break results down by one or more dimensions. group_by=tool also needs group_by=server; "
       "server under scope=all also needs group_by=project; group_by=outcome also needs "
       "metric=savings or metric=savings.execute."}};
  return s;
}

// The schema is already JSON text, so it goes in through Set; SetString would store it as a quoted
// string.
mcp::JsonObject definition() {
  mcp::JsonObject tool;
  tool.SetString("name", kMetricsToolName)
      .SetString("description", kDescription)
      .Set("inputSchema", metricsInputSchema());
  return tool;
}

// The arguments as a request: group_by an array of strings, every other parameter a
// string; null counts as absent and unknown keys are ignored.
base::Result<savings::Request> decodeRequest(std::string_view params) {
  savings::Request request;
  auto args = detail::DecodeArguments(params);
  if (!args) return base::Fail(args.error());
  // Pairs each parameter name with the address of its field in the local request. Decoding stops
  // at the first bad member in this order, so with both metric and since wrong, the error names
  // metric. A new string parameter needs a row here as well as a schema.
  for (auto [name, field] :
       std::initializer_list<std::pair<const char*, std::string*>>{{"metric", &request.metric},
                                                                   {"since", &request.since},
                                                                   {"until", &request.until},
                                                                   {"scope", &request.scope},
                                                                   {"server", &request.server},
                                                                   {"source", &request.source},
                                                                   {"kind", &request.kind},
                                                                   {"outcome", &request.outcome}}) {
    // Absent, null and "" all give an empty field, so the report operation cannot tell them apart.
    auto value = detail::StringMember(*args, name);
    if (!value) return base::Fail(value.error());
    *field = std::move(*value);
  }
  auto group_by = detail::OptionalMember(*args, "group_by", Json::value_t::array);
  if (!group_by) return base::Fail(group_by.error());
  // The Result was tested above; this tests the pointer, which is null for an absent or null
  // group_by. The list then stays empty, just as for [].
  if (*group_by) {
    // The first star opens the Result, the second follows the pointer into `args`, which lives
    // until the function returns.
    for (const Json& element : **group_by) {
      // Null is tolerated as the whole member but not as an element: [null] fails with "got null".
      if (!element.is_string()) {
        return base::Fail(
            base::Errorf("group_by: expected an array of strings, got {}", element.type_name()));
      }
      request.group_by.push_back(element.get<std::string>());
    }
  }
  return request;
}

}  // namespace

// Joins two lists by name. A name without a schema is skipped silently, and a schema whose name is
// not listed never shows up, so a new parameter must be added to both. No "required" key is
// written, which makes each parameter optional.
std::string metricsInputSchema() {
  const auto schemas = metricsParameterSchemas();
  Json properties = Json::object();
  for (std::string_view name : savings::RequestParameterNames())
    if (auto it = schemas.find(name); it != schemas.end())
      properties[std::string(name)] = it->second;
  return detail::Dump(Json{{"type", "object"}, {"properties", std::move(properties)}});
}

// The handler owns `report` and keeps it as long as the tool entry lives. The record, schema
// included, is built once here and not per call.
mcp::ToolEntry NewMetricsTool(savings::ReportFunc report) {
  auto handler = [report = std::move(report)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    auto request = decodeRequest(req.params);
    // Decoding comes first, so a request with badly typed arguments never reaches the report
    // operation.
    if (!request) return toolError("invalid parameters: " + request.error().Message());
    auto answer = report(ctx, *request);
    if (!answer) {
      // An invalid request is something the client can correct, so its message is passed on. Other
      // failures get a fixed text, because their message may carry local details such as file
      // paths.
      if (base::Is(answer.error(), savings::kErrInvalidMetricsRequest))
        return toolError(answer.error().Message());
      return toolError("could not read the savings metrics store");
    }
    // Serialized once and used twice, so the text and the metadata cannot differ.
    std::string json = savings::ReportJSON(*answer);
    return toolResult(json, Meta{{"qov_savings", json}});
  };
  return mcp::ToolEntry{definition(), std::move(handler)};
}

}  // namespace qov::mgmt
