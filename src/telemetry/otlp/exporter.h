// The OTLP/gRPC exporters for spans and metrics.
//
// Each opens one gRPC channel to the collector, lazily: creating an exporter never
// waits for the network, and a collector that cannot be reached only makes exports
// fail. Every export is bounded by 10 s and by its context (ending the context aborts
// the call). Only success or failure of an export is read from the answer.
//
// They live in the module qov-otlp.so beside the program (gRPC and protobuf with them),
// opened by the first constructor call; when it cannot be opened, the constructors fail
// with the reason.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "telemetry/metric_data.h"
#include "telemetry/settings.h"
#include "telemetry/span_data.h"

namespace qov::telemetry::otlp {

inline constexpr std::chrono::seconds kExportTimeout{10};

// "OTLP exporter: empty endpoint" when there is nowhere to send to.
base::Result<std::unique_ptr<SpanExporter>> NewSpanExporter(const OtlpSettings& settings);
// Aggregates in the temporality `temporality` picks for each instrument kind.
base::Result<std::unique_ptr<MetricExporter>> NewMetricExporter(const OtlpSettings& settings,
                                                                TemporalitySelector temporality);

}  // namespace qov::telemetry::otlp
