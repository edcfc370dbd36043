/*
 * Reads the layer files and folds them over the built-in configuration. LoadAndMerge first loads
 * all three through LoadLayerOrEmpty, so a failure ends the call before anything is merged; it
 * then notes the lowest layer of each alias and applies DeepMerge once per layer, with the running
 * result as the base. DeepMerge works down through servers and inputs with helpers that differ in
 * what counts as set: presence for optionals, non-empty content for plain texts.
 */
#include "config/merge.h"

#include <cerrno>

#include "base/files.h"
#include "config/parse.h"

namespace qov::config {

using base::Error;

namespace {

// Base pairs, then overlay pairs over them; absent when neither side has a table.
template <class Map>
std::optional<Map> unionOf(const std::optional<Map>& base, const std::optional<Map>& overlay) {
  if (!base && !overlay) return std::nullopt;
  Map merged = base.value_or(Map{});
  if (overlay)
    for (const auto& [key, value] : *overlay) merged.insert_or_assign(key, value);
  return merged;
}

// Tests presence, not content: an overlay holding `false` or an empty list still wins over the
// base.
template <class T>
std::optional<T> overlayOr(const std::optional<T>& base, const std::optional<T>& overlay) {
  return overlay ? overlay : base;
}

// A plain string has no absent state, so empty is taken as not written. A later layer can
// therefore replace a text but not clear it: "" over "npx" leaves "npx".
void overlayText(std::string& base, const std::string& overlay) {
  if (!overlay.empty()) base = overlay;
}

std::optional<std::map<std::string, InputConfig>> mergeInputConfigs(
    const std::optional<std::map<std::string, InputConfig>>& base,
    const std::optional<std::map<std::string, InputConfig>>& overlay) {
  if (!base && !overlay) return std::nullopt;
  std::map<std::string, InputConfig> merged = base.value_or(std::map<std::string, InputConfig>{});
  if (!overlay) return merged;
  for (const auto& [name, input] : *overlay) {
    // An input known only to the overlay is copied whole; one on both sides is merged field by
    // field, so an overlay giving only variables keeps the base value.
    auto it = merged.find(name);
    if (it == merged.end()) {
      merged.emplace(name, input);
      continue;
    }
    InputConfig& target = it->second;
    target.value = overlayOr(target.value, input.value);
    target.variables = unionOf(target.variables, input.variables);
  }
  return merged;
}

Server mergeServers(const Server& base, const Server& overlay) {
  // Starting from a copy means a field not named below, such as the launch fields, keeps the
  // base's content. A new field that layers may override needs its own line here.
  Server merged = base;
  overlayText(merged.source, overlay.source);
  overlayText(merged.version, overlay.version);
  overlayText(merged.registry, overlay.registry);
  overlayText(merged.command, overlay.command);
  overlayText(merged.image, overlay.image);
  overlayText(merged.url, overlay.url);
  overlayText(merged.transport, overlay.transport);
  merged.enabled = overlayOr(base.enabled, overlay.enabled);
  merged.args = overlayOr(base.args, overlay.args);
  merged.volumes = overlayOr(base.volumes, overlay.volumes);
  merged.secrets = overlayOr(base.secrets, overlay.secrets);
  merged.headers = unionOf(base.headers, overlay.headers);
  merged.env = unionOf(base.env, overlay.env);
  merged.inputs = mergeInputConfigs(base.inputs, overlay.inputs);
  // With `remote` on both sides the variables are joined; with it on one side that record is taken
  // as it is.
  if (base.remote && overlay.remote)
    merged.remote = RemoteConfig{unionOf(base.remote->variables, overlay.remote->variables)};
  else
    merged.remote = overlayOr(base.remote, overlay.remote);
  // Replaced as one record: an overlay that sets only `disabled` also drops the base's `default_`
  // and `enabled`.
  merged.tools = overlayOr(base.tools, overlay.tools);
  return merged;
}

std::optional<ServerMap> mergeServerMaps(const std::optional<ServerMap>& base,
                                         const std::optional<ServerMap>& overlay) {
  if (!base && !overlay) return std::nullopt;
  ServerMap merged = base.value_or(ServerMap{});
  if (!overlay) return merged;
  for (const auto& [alias, entry] : *overlay) {
    auto it = merged.find(alias);
    if (it == merged.end())
      merged.emplace(alias, entry);
    else
      it->second = mergeServers(it->second, entry);
  }
  return merged;
}

}  // namespace

Config DeepMerge(const Config& base, const Config& overlay) {
  // Unlike mergeServers this starts empty, so a Config field without a line below would be lost
  // from both inputs.
  Config merged;
  merged.version = overlayOr(base.version, overlay.version);
  merged.registries = overlayOr(base.registries, overlay.registries);
  merged.runtime = overlayOr(base.runtime, overlay.runtime);
  if (base.analytics && overlay.analytics)
    merged.analytics = Analytics{overlayOr(base.analytics->enabled, overlay.analytics->enabled)};
  else
    merged.analytics = overlayOr(base.analytics, overlay.analytics);
  merged.servers = mergeServerMaps(base.servers, overlay.servers);
  return merged;
}

base::Result<Config> LoadLayerOrEmpty(const std::string& path, Layer layer) {
  base::Result<std::string> data = base::ReadWholeFile(path, kMaxLayerFileBytes);
  if (!data) {
    // Only ENOENT means an absent layer. The empty Config has no version, which LoadAndMerge then
    // fills in.
    if (base::Errno(data.error()) == ENOENT) return Config{};
    return base::Fail(data.error());
  }
  return Parse(*data, path, layer);
}

base::Result<MergedConfig> LoadAndMerge(const std::string& global_path,
                                        const std::string& project_path,
                                        const std::string& local_path) {
  // The order here serves twice: it is the order of loading, and so of which error is reported
  // first, and the order of merging.
  const std::pair<const std::string*, Layer> files[] = {{&global_path, Layer::kGlobal},
                                                        {&project_path, Layer::kProject},
                                                        {&local_path, Layer::kLocal}};
  std::vector<std::pair<Config, Layer>> layers;
  for (const auto& [path, layer] : files) {
    base::Result<Config> loaded = LoadLayerOrEmpty(*path, layer);
    if (!loaded) return base::Fail(loaded.error());
    if (!loaded->version) loaded->version = 1;
    layers.emplace_back(std::move(*loaded), layer);
  }

  MergedConfig result;
  result.config = BuiltinConfig();
  // BuiltinConfig() makes `servers` present, so the dereference holds. emplace keeps an existing
  // key, so going from the lowest layer up records the first one: an alias in global and local
  // stays kGlobal.
  for (const auto& [alias, entry] : *result.config.servers)
    result.layers.emplace(alias, Layer::kGlobal);
  for (const auto& [config, layer] : layers) {
    if (config.servers)
      for (const auto& [alias, entry] : *config.servers) result.layers.emplace(alias, layer);
  }
  for (const auto& [config, layer] : layers) {
    result.config = DeepMerge(result.config, config);
    // Copied while only the built-in and global layers are merged in; the later rounds change
    // result.config but not this copy.
    if (layer == Layer::kGlobal) result.global_servers = result.config.servers;
  }
  return result;
}

}  // namespace qov::config
