// What a launched server is given besides its command: the environment tiers and the
// argument list.
//
// Precedence, lowest first: the variables the gateway injects into every server
// (`QOVInjectedTier`), the server's resolved environment, the values its registry
// fixes. A child process also inherits the gateway's own environment beneath all of
// them, except the fallback secrets of the other configured servers.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.h"
#include "lifecycle/server_config.h"
#include "telemetry/settings.h"

namespace qov::connectivity {

using lifecycle::ServerConfig;

// A new map with the given maps copied in order: a later map's value replaces an
// earlier one's for the same name.
config::TextMap MergeEnv(std::initializer_list<std::reference_wrapper<const config::TextMap>> maps);

// QOV_PROJECT_DIR, QOV_VERSION and QOV_SERVER_ALIAS, and for a first-party server (its
// source begins with "com.brimvale/") the telemetry settings of `telemetry`: the OTLP
// exporter variables with analytics on, OTEL_SDK_DISABLED=true with analytics off, and
// nothing when no endpoint is built in. The instance ID comes from `deriver`.
config::TextMap QOVInjectedTier(std::string_view project_dir, std::string_view version,
                                std::string_view alias, std::string_view source,
                                const telemetry::DownstreamExportConfig& telemetry,
                                const telemetry::DownstreamInstanceIDDeriver& deriver);

// The arguments after the command: the runtime arguments with their `$NAME` and
// `${NAME}` references expanded from `merged_env` only (a missing name expands to
// nothing; the gateway's own environment is never consulted), then the arguments
// exactly as written.
std::vector<std::string> AssembleLaunchArgs(const ServerConfig& config,
                                            const config::TextMap& merged_env);

// The environment of a child process, as NAME=VALUE entries: `inherited` (the gateway's
// own, a null-terminated array like `environ`) less every variable that is the
// fallback secret of a configured alias other than `alias` (named "<ALIAS>__<name>",
// see config::SecretEnvVarName), then `merged`, whose values replace inherited ones of
// the same name. Where two aliases give the same prefix, the launched alias keeps its
// variables.
std::vector<std::string> ChildEnvironment(const char* const* inherited, std::string_view alias,
                                          const std::vector<std::string>& configured_aliases,
                                          const config::TextMap& merged);

}  // namespace qov::connectivity
