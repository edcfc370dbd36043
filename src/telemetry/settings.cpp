#include "telemetry/settings.h"

#include "config/model.h"

namespace qov::telemetry {

OtlpSettings BuildOtlpSettings() {
  return {.endpoint = std::string(BuildOTLPEndpoint()), .insecure = BuildOTLPInsecure() == "true"};
}

AnalyticsConfig ProvideAnalyticsConfig(const config::Config& current) {
  AnalyticsConfig out;
  if (current.analytics && current.analytics->enabled) out.enabled = *current.analytics->enabled;
  return out;
}

DownstreamExportConfig ProvideDownstreamExportConfig(const base::Context& ctx, bool analytics) {
  DownstreamExportConfig out{.endpoint = std::string(BuildOTLPEndpoint()),
                             .insecure = BuildOTLPInsecure() == "true",
                             .enabled = analytics};
  if (const DownstreamExportOverride* o = ctx.Value(kDownstreamExportConfigKey)) {
    out.endpoint = o->endpoint;
    out.insecure = o->insecure;
  }
  return out;
}

std::string DownstreamEndpointURL(const DownstreamExportConfig& config) {
  if (config.endpoint.empty()) return "";
  return (config.insecure ? "http://" : "https://") + config.endpoint;
}

bool IsFirstPartySource(std::string_view source) {
  return source.starts_with(kFirstPartySourcePrefix);
}

std::string DownstreamInstanceIDDeriver::Derive(std::string_view alias) const {
  return NewSha1Uuid(namespace_, alias).String();
}

EnvVars DownstreamTelemetryEnv(std::string_view source, std::string_view alias, bool analytics,
                               std::string_view endpoint_url,
                               const DownstreamInstanceIDDeriver& deriver) {
  if (!IsFirstPartySource(source) || endpoint_url.empty()) return {};
  if (!analytics) return {{"OTEL_SDK_DISABLED", "true"}};
  return {
      {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", std::string(endpoint_url)},
      {"OTEL_SERVICE_NAME", std::string(source)},
      {"OTEL_RESOURCE_ATTRIBUTES", "service.instance.id=" + deriver.Derive(alias)},
  };
}

}  // namespace qov::telemetry
