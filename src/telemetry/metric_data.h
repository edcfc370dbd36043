// Collected metrics as readers and exporters see them, and their interfaces.
//
// A `MetricReader` is attached to one meter provider, which hands it a
// `MetricProducer`; each collection asks the producer for the aggregates in the
// temporality the reader's exporter wants, and the exporter sends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/metric.h"
#include "telemetry/span_data.h"

namespace qov::telemetry {

struct NumberPoint {
  std::vector<Attribute> attributes;  // sorted by key
  std::chrono::system_clock::time_point start_time;
  std::chrono::system_clock::time_point time;
  int64_t value = 0;
};

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::kCounter;
  Temporality temporality = Temporality::kCumulative;
  std::vector<NumberPoint> points;
};

struct ScopeMetrics {
  std::string scope;
  std::vector<MetricData> metrics;
};

struct ResourceMetrics {
  std::shared_ptr<const Resource> resource;
  std::vector<ScopeMetrics> scopes;  // only scopes and metrics that have points
  bool Empty() const { return scopes.empty(); }
};

using TemporalitySelector = std::function<Temporality(InstrumentKind)>;

class MetricProducer {
 public:
  virtual ~MetricProducer() = default;
  // The aggregates since the previous collection (delta) or since the start
  // (cumulative), as `temporality` chooses per instrument kind.
  virtual ResourceMetrics Collect(const TemporalitySelector& temporality) = 0;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual Temporality TemporalityFor(InstrumentKind kind) const = 0;
  virtual base::Error Export(const base::Context& ctx, const ResourceMetrics& metrics) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

class MetricReader {
 public:
  virtual ~MetricReader() = default;
  // Called once by the provider before any collection; `producer` outlives the reader.
  virtual void Register(MetricProducer* producer) = 0;
  // A last collection and export, then the exporter's shutdown, bounded by `ctx`.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

}  // namespace qov::telemetry
