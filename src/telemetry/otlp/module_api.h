// What the OTLP module (qov-otlp.so, made of grpc_exporter.cpp and the generated
// messages) offers the program: the exporters' constructors, through one C entry point.
// gRPC and protobuf live in the module alone, so a program that never exports never
// loads them.
#pragma once

#include <memory>

#include "base/error.h"
#include "telemetry/metric_data.h"
#include "telemetry/settings.h"
#include "telemetry/span_data.h"

namespace qov::telemetry::otlp {

inline constexpr char kModuleName[] = "qov-otlp.so";
inline constexpr char kModuleEntry[] = "qov_otlp_module";

struct ModuleApi {
  // Raised whenever this table or a type it passes changes shape.
  static constexpr int kAbi = 1;
  int abi;
  // Called with a non-empty endpoint.
  base::Result<std::unique_ptr<SpanExporter>> (*new_span_exporter)(const OtlpSettings& settings);
  base::Result<std::unique_ptr<MetricExporter>> (*new_metric_exporter)(
      const OtlpSettings& settings, TemporalitySelector temporality);
};

}  // namespace qov::telemetry::otlp
