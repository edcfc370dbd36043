// Discovery gauges: how many tools, prompts and resources each of our own servers
// offers, recorded whenever start-up discovery or a refresh stores its capabilities.
//
// Only first-party servers are recorded (a "com.brimvale/" source or a reserved alias),
// the same rule the span filter applies, so nothing about a user's own servers leaves
// the machine. Metrics never fail a discovery: missing instruments and other servers
// only produce a DEBUG line.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "logging/logger.h"
#include "proxy/discovery.h"
#include "telemetry/metric.h"

namespace qov::proxy {

inline constexpr std::string_view kDiscoveryMeterName = "qov.proxy";
inline constexpr std::string_view kToolCountGauge = "qov.server.tool_count";
inline constexpr std::string_view kPromptCountGauge = "qov.server.prompt_count";
inline constexpr std::string_view kResourceCountGauge = "qov.server.resource_count";

class DiscoveryMetrics;
// Never fails: without a provider, or when any gauge cannot be made, the result has no
// instruments.
DiscoveryMetrics NewDiscoveryMetrics(const telemetry::MeterProvider* provider,
                                     logging::Logger logger = logging::Default());

// Cheap to copy; shared by start-up discovery and the refresh service. A
// default-constructed one has no instruments and records nothing.
class DiscoveryMetrics {
 public:
  DiscoveryMetrics() = default;

  // Records the tool, prompt and resource counts of `result` (templates are not counted)
  // with the attributes `qov.server.alias` and `qov.server.source`. Any thread.
  void EmitGauges(const base::Context& ctx, std::string_view alias, std::string_view source,
                  const DiscoveryResult& result) const;

  bool HasInstruments() const { return tool_count_.has_value(); }

 private:
  friend DiscoveryMetrics NewDiscoveryMetrics(const telemetry::MeterProvider*, logging::Logger);

  std::optional<telemetry::Int64Gauge> tool_count_;
  std::optional<telemetry::Int64Gauge> prompt_count_;
  std::optional<telemetry::Int64Gauge> resource_count_;
  logging::Logger logger_ = logging::Default();
};

// Our own servers: a source under "com.brimvale/" or a reserved alias.
bool IsFirstPartyServer(std::string_view alias, std::string_view source);

}  // namespace qov::proxy
