#include "proxy/discovery_metrics.h"

#include "config/model.h"
#include "telemetry/settings.h"

namespace qov::proxy {

bool IsFirstPartyServer(std::string_view alias, std::string_view source) {
  return telemetry::IsFirstPartySource(source) || config::IsReservedAlias(alias);
}

DiscoveryMetrics NewDiscoveryMetrics(const telemetry::MeterProvider* provider,
                                     logging::Logger logger) {
  DiscoveryMetrics out;
  out.logger_ = std::move(logger);
  if (!provider) return out;
  telemetry::Meter meter = provider->GetMeter(kDiscoveryMeterName);
  auto tools = meter.NewInt64Gauge(
      kToolCountGauge, {.description = "Number of tools discovered from a downstream server"});
  if (!tools) return out;
  auto prompts = meter.NewInt64Gauge(
      kPromptCountGauge, {.description = "Number of prompts discovered from a downstream server"});
  if (!prompts) return out;
  auto resources = meter.NewInt64Gauge(
      kResourceCountGauge,
      {.description = "Number of resources discovered from a downstream server"});
  if (!resources) return out;
  out.tool_count_ = *tools;
  out.prompt_count_ = *prompts;
  out.resource_count_ = *resources;
  return out;
}

void DiscoveryMetrics::EmitGauges(const base::Context& ctx, std::string_view alias,
                                  std::string_view source, const DiscoveryResult& result) const {
  if (!tool_count_ || !prompt_count_ || !resource_count_) {
    logger_.Debug("discovery gauges skipped: no instruments", logging::String("server", alias),
                  logging::String("source", source),
                  logging::String("reason",
                                  "nil DiscoveryMetrics or nil instruments (no telemetry "
                                  "configured)"));
    return;
  }
  if (!IsFirstPartyServer(alias, source)) {
    logger_.Debug("discovery gauges dropped: non-first-party source",
                  logging::String("server", alias), logging::String("source", source),
                  logging::String("required_prefix", telemetry::kFirstPartySourcePrefix));
    return;
  }
  auto attributes = [&] {
    return std::vector<telemetry::Attribute>{
        {"qov.server.alias", std::string(alias)},
        {"qov.server.source", std::string(source)},
    };
  };
  auto tools = int64_t(result.tools.size());
  auto prompts = int64_t(result.prompts.size());
  auto resources = int64_t(result.resources.size());
  tool_count_->Record(ctx, tools, attributes());
  prompt_count_->Record(ctx, prompts, attributes());
  resource_count_->Record(ctx, resources, attributes());
  logger_.Debug("discovery gauges emitted", logging::String("server", alias),
                logging::String("source", source), logging::Int("tool_count", tools),
                logging::Int("prompt_count", prompts), logging::Int("resource_count", resources));
}

}  // namespace qov::proxy
