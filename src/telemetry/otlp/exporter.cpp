// The exporters' constructors in the program: they load the OTLP module on first use.
#include "telemetry/otlp/exporter.h"

#include "base/module.h"
#include "telemetry/metric.h"
#include "telemetry/otlp/module_api.h"

namespace qov::telemetry::otlp {

namespace {

const base::Result<const ModuleApi*>& moduleApi() {
  static const base::Result<const ModuleApi*> api =
      base::LoadModuleApi<ModuleApi>(kModuleName, kModuleEntry);
  return api;
}

base::Error exporterError(const base::Error& cause) { return base::Wrap(cause, "OTLP exporter"); }

}  // namespace

base::Result<std::unique_ptr<SpanExporter>> NewSpanExporter(const OtlpSettings& settings) {
  if (settings.endpoint.empty())
    return base::Fail(base::Error::New("OTLP exporter: empty endpoint"));
  const base::Result<const ModuleApi*>& api = moduleApi();
  if (!api) return base::Fail(exporterError(api.error()));
  return (*api)->new_span_exporter(settings);
}

base::Result<std::unique_ptr<MetricExporter>> NewMetricExporter(const OtlpSettings& settings,
                                                                TemporalitySelector temporality) {
  if (settings.endpoint.empty())
    return base::Fail(base::Error::New("OTLP exporter: empty endpoint"));
  const base::Result<const ModuleApi*>& api = moduleApi();
  if (!api) return base::Fail(exporterError(api.error()));
  if (!temporality) temporality = SelectTemporality;
  return (*api)->new_metric_exporter(settings, std::move(temporality));
}

}  // namespace qov::telemetry::otlp
