#include "telemetry/providers.h"

#include "logging/logger.h"
#include "telemetry/batch_span_processor.h"
#include "telemetry/filter.h"
#include "telemetry/otlp/exporter.h"
#include "telemetry/periodic_reader.h"
#include "telemetry/resource.h"

namespace qov::telemetry {

namespace {

// What the exporters and processors report from their background threads. The default
// logger is looked up at each report, so it is the process logger in force then.
void reportExportError(const base::Error& err) {
  logging::Default().Warn("otel export error", logging::Err(err));
}

template <class Provider>
ShutdownFunc shutdownWithin(std::shared_ptr<Provider> provider, std::string_view failure) {
  return [provider = std::move(provider), failure = std::string(failure)] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProviderShutdownTimeout);
    if (base::Error err = provider->Shutdown(ctx))
      logging::Default().Warn(failure, logging::Err(err));
    cancel();
  };
}

}  // namespace

base::Result<TracerProviderResult> ProvideTracerProvider(const base::Context& ctx,
                                                         const Resource& resource, bool analytics) {
  return ProvideTracerProvider(ctx, resource, analytics, BuildOtlpSettings());
}

base::Result<MeterProviderResult> ProvideMeterProvider(const base::Context& ctx,
                                                       const Resource& resource, bool analytics) {
  return ProvideMeterProvider(ctx, resource, analytics, BuildOtlpSettings());
}

base::Result<TracerProviderResult> ProvideTracerProvider(const base::Context& ctx,
                                                         const Resource& resource, bool analytics,
                                                         const OtlpSettings& collector) {
  if (const auto* given = ctx.Value(kTracerProviderKey); given && *given)
    return TracerProviderResult{*given, [] {}};
  auto shared_resource = std::make_shared<const Resource>(resource);
  if (!analytics || collector.endpoint.empty())
    return TracerProviderResult{std::make_shared<TracerProvider>(shared_resource), [] {}};

  auto exporter = otlp::NewSpanExporter(collector);
  if (!exporter) return base::Fail(exporter.error());
  auto filter = std::make_unique<FilteringExporter>(std::move(*exporter), logging::Default());
  BatchSpanProcessorOptions options = BatchSpanProcessorOptionsFromEnv();
  options.on_error = reportExportError;
  auto provider = std::make_shared<TracerProvider>(
      shared_resource, std::make_unique<BatchSpanProcessor>(std::move(filter), std::move(options)));
  return TracerProviderResult{provider,
                              shutdownWithin(provider, "telemetry tracer shutdown failed")};
}

base::Result<MeterProviderResult> ProvideMeterProvider(const base::Context& ctx,
                                                       const Resource& resource, bool analytics,
                                                       const OtlpSettings& collector) {
  if (const auto* given = ctx.Value(kMeterProviderKey); given && *given)
    return MeterProviderResult{*given, [] {}};
  auto shared_resource = std::make_shared<const Resource>(resource);
  if (!analytics || collector.endpoint.empty())
    return MeterProviderResult{std::make_shared<MeterProvider>(shared_resource), [] {}};

  auto exporter = otlp::NewMetricExporter(collector, SelectTemporality);
  if (!exporter) return base::Fail(exporter.error());
  PeriodicReaderOptions options;
  options.on_error = reportExportError;
  auto provider = std::make_shared<MeterProvider>(
      shared_resource, std::make_unique<PeriodicReader>(std::move(*exporter), std::move(options)));
  return MeterProviderResult{provider, shutdownWithin(provider, "telemetry meter shutdown failed")};
}

}  // namespace qov::telemetry
