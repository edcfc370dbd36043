#include "sandbox/metering.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/signal.h"
#include "proxy/names.h"

namespace qov::sandbox {

std::string clientIdentity(const mcp::ServerRequest& req) {
  if (!req.session) return {};
  auto params = req.session->Params();
  if (!params || !params->has_client_info) return {};
  return params->client_info.name;
}

std::shared_ptr<EnabledToolsMemo> NewEnabledToolsMemo() {
  return std::make_shared<EnabledToolsMemo>();
}

void accrueDisclosure(const base::Context& ctx, const GlobalDeps& deps, std::string_view client) {
  if (!deps.savings_meter) return;
  auto tools = deps.enabled_tools ? deps.enabled_tools->Get(deps) : EnabledToolsMemo().Get(deps);
  deps.savings_meter->AccrueDisclosure(ctx, client, *tools);
}

std::vector<EnabledTool> BuildEnabledTools(const GlobalDeps& deps) {
  return *EnabledToolsMemo().Get(deps);
}

struct EnabledToolsMemo::listing {
  struct tool {
    std::string name;       // downstream
    std::string qualified;  // prefixed
    std::string entry;      // marshalled
  };
  struct alias {
    std::string name;
    std::vector<tool> tools;  // those whose definition is JSON throughout
  };
  std::shared_ptr<const base::Signal> changed;  // the index's, when it was read
  std::vector<alias> aliases;
};

struct EnabledToolsMemo::built {
  std::shared_ptr<const listing> from;
  std::vector<std::string> sources;  // per alias
  std::vector<bool> visible;         // per listed tool, alias by alias
  std::shared_ptr<const std::vector<EnabledTool>> tools;
};

std::shared_ptr<const std::vector<EnabledTool>> EnabledToolsMemo::Get(const GlobalDeps& deps) {
  if (!deps.side_index) return std::make_shared<const std::vector<EnabledTool>>();
  // The signal first: a change after it is read renews it, so the listing is never older
  // than the signal it is kept under.
  auto changed = deps.side_index->Changed();
  std::shared_ptr<const listing> list;
  std::shared_ptr<const built> last;
  {
    std::lock_guard lock(mu_);
    list = listing_;
    last = built_;
  }
  if (!list || list->changed != changed) {
    auto fresh = std::make_shared<listing>();
    fresh->changed = std::move(changed);
    for (const auto& entry : deps.side_index->SnapshotTools()) {
      listing::alias& alias = fresh->aliases.emplace_back();
      alias.name = entry.alias;
      for (const auto& tool : entry.tools) {
        std::string name = tool.GetString("name");
        std::string qualified = proxy::PrefixName(entry.alias, name);
        auto schema = marshalToolListEntry(qualified, tool);
        if (!schema) continue;
        alias.tools.push_back({std::move(name), std::move(qualified), std::move(*schema)});
      }
    }
    list = fresh;
    std::lock_guard lock(mu_);
    listing_ = list;
  }

  // The verdicts are asked every call (the configuration behind them changes without the
  // index changing), outside the lock: they call into the filter and the server metadata.
  std::vector<std::string> sources;
  std::vector<bool> visible;
  sources.reserve(list->aliases.size());
  for (const auto& alias : list->aliases) {
    std::string& source = sources.emplace_back();
    if (deps.server_meta)
      if (auto meta = deps.server_meta->Lookup(alias.name)) source = std::move(meta->source);
    for (const auto& tool : alias.tools)
      visible.push_back(
          proxy::EvalVisibility(deps.filter, proxy::CapabilityType::kTool, tool.qualified) !=
          proxy::CapabilityVisibility::kHidden);
  }
  if (last && last->from == list && last->sources == sources && last->visible == visible)
    return last->tools;

  auto tools = std::make_shared<std::vector<EnabledTool>>();
  size_t at = 0;
  for (size_t i = 0; i < list->aliases.size(); ++i)
    for (const auto& tool : list->aliases[i].tools)
      if (visible[at++])
        tools->push_back({{sources[i], list->aliases[i].name, tool.name}, tool.entry});
  auto next = std::make_shared<const built>(
      built{std::move(list), std::move(sources), std::move(visible), tools});
  std::lock_guard lock(mu_);
  built_ = std::move(next);
  return tools;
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
