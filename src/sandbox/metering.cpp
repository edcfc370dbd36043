#include "sandbox/metering.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "proxy/names.h"

namespace qov::sandbox {

std::string clientIdentity(const mcp::ServerRequest& req) {
  if (!req.session) return {};
  auto params = req.session->Params();
  if (!params || !params->has_client_info) return {};
  return params->client_info.name;
}

void accrueDisclosure(const base::Context& ctx, const GlobalDeps& deps, std::string_view client) {
  if (!deps.savings_meter) return;
  deps.savings_meter->AccrueDisclosure(ctx, client, BuildEnabledTools(deps));
}

std::vector<EnabledTool> BuildEnabledTools(const GlobalDeps& deps) {
  std::vector<EnabledTool> out;
  if (!deps.side_index) return out;
  for (const auto& entry : deps.side_index->SnapshotTools()) {
    std::string source;
    if (deps.server_meta)
      if (auto meta = deps.server_meta->Lookup(entry.alias)) source = meta->source;
    for (const auto& tool : entry.tools) {
      std::string name = tool.GetString("name");
      std::string qualified = proxy::PrefixName(entry.alias, name);
      if (proxy::EvalVisibility(deps.filter, proxy::CapabilityType::kTool, qualified) ==
          proxy::CapabilityVisibility::kHidden)
        continue;
      auto schema = marshalToolListEntry(qualified, tool);
      if (!schema) continue;
      out.push_back({{source, entry.alias, name}, std::move(*schema)});
    }
  }
  return out;
}

std::optional<std::string> marshalToolListEntry(std::string_view qualified_name,
                                                const mcp::JsonObject& tool) {
  base::json::Writer w;
  w.BeginObject();
  w.Member("name", qualified_name);
  for (std::string_view key : {"description", "inputSchema", "annotations"}) {
    auto raw = tool.Get(key);
    if (!raw) continue;
    if (base::json::Validate(*raw)) return std::nullopt;
    w.RawMember(key, base::json::Trim(*raw));
  }
  w.EndObject();
  return w.Take();
}

std::optional<std::string> sandboxJsonText(std::string_view raw) {
  nlohmann::json value = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return base::json::HtmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void meterDispatchedCall(ExecuteMeter* meter, const ToolIdentity& identity,
                         const std::optional<std::string>& arguments,
                         const std::optional<std::vector<base::json::RawJson>>& content,
                         const base::json::RawJson& structured, const ToolCallError* failure) {
  if (!meter) return;
  MeteredCall call;
  call.identity = identity;
  if (arguments)
    if (auto text = sandboxJsonText(*arguments)) call.out.push_back(std::move(*text));
  if (failure) {
    call.failed = true;
    for (const std::string& text : {failure->Message(), failure->server, failure->tool})
      if (!text.empty()) call.in.push_back(text);
  } else {
    if (content) {
      base::json::Writer w;
      w.BeginArray();
      for (const auto& item : *content) w.Raw(item);
      w.EndArray();
      if (auto text = sandboxJsonText(w.Text())) call.in.push_back(std::move(*text));
    }
    if (!structured.empty())
      if (auto text = sandboxJsonText(structured)) call.in.push_back(std::move(*text));
  }
  meter->MeterCall(call);
}

}  // namespace qov::sandbox
