#include "app/adapters.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "config/merge.h"
#include "proxy/names.h"

namespace qov::app {

namespace {

const config::Server* findEntry(const std::shared_ptr<const config::Config>& cfg,
                                std::string_view alias) {
  if (!cfg || !cfg->servers) return nullptr;
  auto it = cfg->servers->find(std::string(alias));
  return it == cfg->servers->end() ? nullptr : &it->second;
}

bool contains(const std::optional<config::TextList>& list, std::string_view name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

// The downstream part of a surface name or URI; the whole text when it has no prefix.
template <typename Unprefix>
std::vector<std::string> unprefixedSorted(const std::vector<mcp::JsonObject>& items,
                                          std::string_view key, Unprefix unprefix) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::string text = item.GetString(key);
    auto split = unprefix(text);
    out.push_back(split ? split->name : text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<mgmt::ToolInfo> sideIndexToolLister::EnabledToolsForAlias(
    std::string_view alias) const {
  std::vector<mgmt::ToolInfo> out;
  auto caps = side_index_->LookupAlias(alias);
  if (!caps) return out;
  for (const auto& tool : caps->tools) {
    mgmt::ToolInfo info;
    info.name = proxy::PrefixName(alias, tool.GetString("name"));
    info.description = tool.GetString("description");
    if (auto schema = tool.Get("inputSchema");
        schema && base::json::KindOf(*schema) == base::json::Kind::kObject)
      info.input_schema = base::json::RawJson(std::string(*schema));
    out.push_back(std::move(info));
  }
  return out;
}

void serverRemovalNotifier::NotifyServerRemoved(std::string_view alias) {
  side_index_->Remove(alias);
  if (changed_) changed_(alias);
}

mgmt::DisabledState configStateChecker::IsDisabled(std::string_view alias) const {
  if (const config::Server* entry = findEntry(current_(), alias))
    return {!entry->enabled.value_or(false), true};
  if (config::IsVirtualAlias(alias)) return {false, true};
  return {false, false};
}

MergedDesiredChecker NewMergedDesiredChecker(std::string global_path, std::string project_path,
                                             std::string local_path) {
  return [global_path = std::move(global_path), project_path = std::move(project_path),
          local_path = std::move(local_path)](std::string_view alias) -> base::Result<bool> {
    auto merged = config::LoadAndMerge(global_path, project_path, local_path);
    if (!merged) return std::unexpected(merged.error());
    auto cfg = std::make_shared<const config::Config>(merged->config);
    const config::Server* entry = findEntry(cfg, alias);
    return entry && entry->enabled.value_or(false);
  };
}

void sideIndexRemovalNotifier::NotifyServerRemoved(std::string_view alias) {
  auto desired = still_desired_(alias);
  if (!desired) {
    logger_.Warn(
        "could not re-read the merged config after a removal; leaving the session writer and "
        "side index entry in place until the layer files parse",
        logging::String("server", alias), logging::Err(desired.error()));
    return;
  }
  if (*desired) {
    logger_.Info(
        "server is still enabled in the merged config after its removal; leaving its session "
        "writer and side index entry in place",
        logging::String("server", alias));
    return;
  }
  if (auto writer = session_writers_->GetSessionWriter(alias)) writer->Disable();
  side_index_->Remove(alias);
  if (changed_) changed_(alias);
}

base::Error configToucher::Touch() {
  // utimensat with null times sets both to now and never creates the file.
  if (::utimensat(AT_FDCWD, project_path_.c_str(), nullptr, 0) != 0)
    return base::Wrap(base::PathError("touch", project_path_, errno), "touching config file");
  return {};
}

httpserver::CapabilityListing capabilityLister::ListCapabilities(std::string_view alias) const {
  lifecycle::StateReading reading = health_->CurrentState(alias);
  if (!reading.found && !findEntry(current_(), alias)) return {};
  httpserver::CapabilityListing out;
  out.known = true;
  if (!reading.found || reading.state != lifecycle::State::kRunning) return out;
  auto caps = side_index_->LookupAlias(alias);
  if (!caps) return out;
  for (const auto& tool : caps->tools) out.names.tools.push_back(tool.GetString("name"));
  std::sort(out.names.tools.begin(), out.names.tools.end());
  out.names.resources = unprefixedSorted(caps->resources, "uri", proxy::UnprefixURI);
  out.names.resource_templates =
      unprefixedSorted(caps->resource_templates, "uriTemplate", proxy::UnprefixURI);
  out.names.prompts = unprefixedSorted(caps->prompts, "name", proxy::UnprefixName);
  return out;
}

std::optional<proxy::ServerMeta> serverMetaLookup::Lookup(std::string_view alias) const {
  auto cfg = current_();
  const config::Server* entry = findEntry(cfg, alias);
  if (!entry) return std::nullopt;
  return proxy::ServerMeta{entry->source, entry->source.empty() ? "manual" : "discovery"};
}

mgmt::EnabledChecker NewEnabledChecker(CurrentConfigFunc current) {
  return [current = std::move(current)](std::string_view source) {
    auto cfg = current();
    if (!cfg || !cfg->servers) return false;
    return std::any_of(cfg->servers->begin(), cfg->servers->end(),
                       [&](const auto& kv) { return kv.second.source == source; });
  };
}

mgmt::AliasChecker NewAliasChecker(CurrentConfigFunc current) {
  return [current = std::move(current)]() -> std::optional<std::map<std::string, std::string>> {
    auto cfg = current();
    if (!cfg || !cfg->servers || cfg->servers->empty()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [alias, entry] : *cfg->servers) out[alias] = entry.source;
    return out;
  };
}

mgmt::SecretChecker NewSecretChecker(std::shared_ptr<const config::SecretResolver> resolver,
                                     std::shared_ptr<const lifecycle::ScopeLookup> scopes,
                                     CurrentConfigFunc current, config::Scope project) {
  return [resolver = std::move(resolver), scopes = std::move(scopes), current = std::move(current),
          project = std::move(project)](std::string_view alias,
                                        const std::vector<config::SecretPath>& paths) {
    if (!resolver) return paths;
    const bool configured = !current || findEntry(current(), alias) != nullptr;
    config::Scope scope = !configured ? project
                          : scopes    ? scopes->ScopeFor(alias)
                                      : config::Scope();
    std::vector<config::SecretPath> missing;
    for (const auto& path : paths)
      if (!resolver->Resolve(scope, alias, path)) missing.push_back(path);
    return missing;
  };
}

proxy::FilterFunc NewToolFilter(CurrentConfigFunc current) {
  return [current = std::move(current)](proxy::CapabilityType type, std::string_view name) {
    using proxy::CapabilityVisibility;
    if (type != proxy::CapabilityType::kTool) return CapabilityVisibility::kVisible;
    auto split = proxy::UnprefixName(name);
    if (!split) return CapabilityVisibility::kVisible;
    auto cfg = current();
    const config::Server* entry = findEntry(cfg, split->alias);
    if (!entry || !entry->tools) return CapabilityVisibility::kVisible;
    const config::Tools& tools = *entry->tools;
    if (contains(tools.enabled, split->name)) return CapabilityVisibility::kVisible;
    if (contains(tools.disabled, split->name)) return CapabilityVisibility::kHidden;
    if (tools.default_ == "disabled") return CapabilityVisibility::kHidden;
    return CapabilityVisibility::kVisible;
  };
}

mgmt::UIBuilderStateFunc NewUIBuilderState(CurrentConfigFunc current) {
  return [current = std::move(current)] {
    const config::Server* entry = findEntry(current(), "ui_builder");
    return !entry || entry->enabled.value_or(true);
  };
}

}  // namespace qov::app
