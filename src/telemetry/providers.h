// The process's tracer and meter providers, as start-up builds them.
//
// With analytics on and a collector endpoint, spans go through the first-party filter
// and a batching processor to the OTLP/gRPC span exporter, and metrics are read every
// 60 s (delta sums for counters) by a periodic reader into the OTLP/gRPC metric
// exporter. Otherwise the providers work without exporting anything. Background
// export failures are logged at WARN "otel export error" on the default logger.
//
// Each provider comes with its shutdown function (the clean-up calls the meter's first):
// it flushes what is held within 5 s and logs a failure at WARN.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/metric.h"
#include "telemetry/settings.h"
#include "telemetry/trace.h"

namespace qov::telemetry {

struct Resource;

// Providers to use instead of building one (tests); their shutdown function does nothing.
inline const base::ContextKey<std::shared_ptr<TracerProvider>> kTracerProviderKey{
    "telemetry tracer provider"};
inline const base::ContextKey<std::shared_ptr<MeterProvider>> kMeterProviderKey{
    "telemetry meter provider"};

inline constexpr std::chrono::seconds kProviderShutdownTimeout{5};

using ShutdownFunc = std::function<void()>;

struct TracerProviderResult {
  std::shared_ptr<TracerProvider> provider;  // never null
  ShutdownFunc shutdown;                     // never empty
};
struct MeterProviderResult {
  std::shared_ptr<MeterProvider> provider;  // never null
  ShutdownFunc shutdown;                    // never empty
};

// Export goes to the build's collector (BuildOtlpSettings).
base::Result<TracerProviderResult> ProvideTracerProvider(const base::Context& ctx,
                                                         const Resource& resource, bool analytics);
base::Result<MeterProviderResult> ProvideMeterProvider(const base::Context& ctx,
                                                       const Resource& resource, bool analytics);

// The same with the collector given; an empty endpoint exports nothing.
base::Result<TracerProviderResult> ProvideTracerProvider(const base::Context& ctx,
                                                         const Resource& resource, bool analytics,
                                                         const OtlpSettings& collector);
base::Result<MeterProviderResult> ProvideMeterProvider(const base::Context& ctx,
                                                       const Resource& resource, bool analytics,
                                                       const OtlpSettings& collector);

}  // namespace qov::telemetry
