#include "connectivity/launch_env.h"

#include <map>

#include "base/expand.h"
#include "config/secret_ref.h"

namespace qov::connectivity {

config::TextMap MergeEnv(
    std::initializer_list<std::reference_wrapper<const config::TextMap>> maps) {
  config::TextMap out;
  for (const config::TextMap& m : maps)
    for (const auto& [name, value] : m) out[name] = value;
  return out;
}

config::TextMap QOVInjectedTier(std::string_view project_dir, std::string_view version,
                                std::string_view alias, std::string_view source,
                                const telemetry::DownstreamExportConfig& telemetry,
                                const telemetry::DownstreamInstanceIDDeriver& deriver) {
  config::TextMap tier{{"QOV_PROJECT_DIR", std::string(project_dir)},
                       {"QOV_VERSION", std::string(version)},
                       {"QOV_SERVER_ALIAS", std::string(alias)}};
  for (auto& [name, value] : telemetry::DownstreamTelemetryEnv(
           source, alias, telemetry.enabled, telemetry::DownstreamEndpointURL(telemetry), deriver))
    tier[name] = value;
  return tier;
}

std::vector<std::string> AssembleLaunchArgs(const ServerConfig& config,
                                            const config::TextMap& merged_env) {
  std::vector<std::string> args;
  args.reserve(config.runtime_args.size() + config.args.size());
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = merged_env.find(std::string(name));
    if (it == merged_env.end()) return std::nullopt;
    return it->second;
  };
  for (const std::string& arg : config.runtime_args)
    args.push_back(base::ExpandVariables(arg, lookup));
  args.insert(args.end(), config.args.begin(), config.args.end());
  return args;
}

std::vector<std::string> ChildEnvironment(const char* const* inherited, std::string_view alias,
                                          const std::vector<std::string>& configured_aliases,
                                          const config::TextMap& merged) {
  const std::string own_prefix = config::SecretEnvVarName(alias, "");
  std::vector<std::string> foreign_prefixes;
  for (const std::string& other : configured_aliases) {
    if (other == alias) continue;
    std::string prefix = config::SecretEnvVarName(other, "");
    if (prefix != own_prefix) foreign_prefixes.push_back(std::move(prefix));
  }
  auto foreign = [&](std::string_view name) {
    if (name.starts_with(own_prefix)) return false;
    for (const std::string& prefix : foreign_prefixes)
      if (name.starts_with(prefix)) return true;
    return false;
  };

  std::vector<std::string> env;
  std::map<std::string, size_t, std::less<>> at;  // name -> index in env
  auto put = [&](std::string_view name, std::string entry) {
    if (auto it = at.find(name); it != at.end()) {
      env[it->second] = std::move(entry);
    } else {
      at.emplace(std::string(name), env.size());
      env.push_back(std::move(entry));
    }
  };
  for (const char* const* e = inherited; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (foreign(name)) continue;
    put(name, std::string(entry));
  }
  for (const auto& [name, value] : merged) put(name, name + "=" + value);
  return env;
}

}  // namespace qov::connectivity
