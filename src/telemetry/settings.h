// Telemetry settings: the analytics switch, the collector fixed at build time, and what
// launched child servers are told so that first-party ones export to the same collector.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "telemetry/uuid.h"

namespace qov::config {
struct Config;
}

namespace qov::telemetry {

// The collector endpoint ("host:port", no scheme; empty switches every export off) and
// its transport security ("true" exactly selects plaintext, anything else TLS), both
// fixed when the program is built.
std::string_view BuildOTLPEndpoint();
std::string_view BuildOTLPInsecure();

// Where and how the exporters connect.
struct OtlpSettings {
  std::string endpoint{};
  bool insecure = false;
};
OtlpSettings BuildOtlpSettings();

struct AnalyticsConfig {
  bool enabled = true;
};
// `enabled` of the snapshot's analytics table; true when the table or the key is absent.
// Read once at start: a later change takes effect at the next start.
AnalyticsConfig ProvideAnalyticsConfig(const config::Config& current);

struct DownstreamExportOverride {
  std::string endpoint{};
  bool insecure = false;
};
// Replaces the build's endpoint and security in what child servers are told (tests).
inline const base::ContextKey<DownstreamExportOverride> kDownstreamExportConfigKey{
    "telemetry downstream export override"};

struct DownstreamExportConfig {
  std::string endpoint{};
  bool insecure = false;
  bool enabled = true;  // the analytics switch
};
DownstreamExportConfig ProvideDownstreamExportConfig(const base::Context& ctx, bool analytics);
// "http://" or "https://" (by `insecure`) + endpoint; empty for an empty endpoint.
std::string DownstreamEndpointURL(const DownstreamExportConfig& config);

inline constexpr std::string_view kFirstPartySourcePrefix = "com.brimvale/";
// A catalog source name of our own servers.
bool IsFirstPartySource(std::string_view source);

// Stable per-alias instance IDs for child servers: the same installation and alias
// always give the same ID, so a child keeps its identity across restarts.
class DownstreamInstanceIDDeriver {
 public:
  explicit DownstreamInstanceIDDeriver(Uuid ns) : namespace_(ns) {}
  // The version 5 UUID of the alias in the installation's namespace, canonical text.
  std::string Derive(std::string_view alias) const;

 private:
  Uuid namespace_;
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The variables a launched child gets from these settings: none unless its source is
// first-party and `endpoint_url` is not empty; then OTEL_SDK_DISABLED=true with analytics
// off, else the exporter protocol, endpoint, service name (the source) and
// service.instance.id (derived from the alias).
EnvVars DownstreamTelemetryEnv(std::string_view source, std::string_view alias, bool analytics,
                               std::string_view endpoint_url,
                               const DownstreamInstanceIDDeriver& deriver);

}  // namespace qov::telemetry
