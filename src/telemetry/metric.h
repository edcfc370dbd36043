// Metrics: the meter provider, meters and the two instrument kinds the program records.
//
// Instruments aggregate in memory as they are used; a reader attached to the provider
// collects the aggregates (as deltas or running totals, as its exporter asks) and
// exports them. A provider without reader still makes working instruments whose
// measurements go nowhere, and a default-constructed instrument records nothing, so
// callers never check whether telemetry is on.
//
//   Meter meter = provider->GetMeter("qov.savings");
//   Result<Int64Counter> tokens = meter.NewInt64Counter("qov.savings.tokens", {.unit = "{token}"});
//   tokens->Add(ctx, 42, {{"qov.server.alias", "weather"}});
//
// Light on purpose (no wire-format or RPC headers). Safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/trace.h"

namespace qov::telemetry {

enum class InstrumentKind {
  kCounter,
  kUpDownCounter,
  kHistogram,
  kGauge,
  kObservableCounter,
  kObservableUpDownCounter,
  kObservableGauge,
};

// The numbering is the wire format's.
enum class Temporality : int { kDelta = 1, kCumulative = 2 };

// Delta for synchronous counters, cumulative for every other kind: counters then report
// what happened in each interval, which is what the collector sums across processes.
Temporality SelectTemporality(InstrumentKind kind);

struct InstrumentOptions {
  std::string description{};
  std::string unit{};
};

namespace detail {
struct Instrument;
struct MeterProviderState;
}  // namespace detail

// A monotonic sum. Negative amounts are ignored.
class Int64Counter {
 public:
  Int64Counter() = default;
  void Add(const base::Context& ctx, int64_t value, std::vector<Attribute> attributes = {}) const;

 private:
  friend class Meter;
  explicit Int64Counter(std::shared_ptr<detail::Instrument> i) : instrument_(std::move(i)) {}
  std::shared_ptr<detail::Instrument> instrument_;
};

// The last value recorded for each attribute set.
class Int64Gauge {
 public:
  Int64Gauge() = default;
  void Record(const base::Context& ctx, int64_t value,
              std::vector<Attribute> attributes = {}) const;

 private:
  friend class Meter;
  explicit Int64Gauge(std::shared_ptr<detail::Instrument> i) : instrument_(std::move(i)) {}
  std::shared_ptr<detail::Instrument> instrument_;
};

class Meter {
 public:
  Meter() = default;
  // An instrument name is 1 to 255 characters: a letter, then letters, digits, "_",
  // ".", "-" and "/". Asking again for the same name and kind gives the same instrument.
  base::Result<Int64Counter> NewInt64Counter(std::string_view name,
                                             InstrumentOptions options = {}) const;
  base::Result<Int64Gauge> NewInt64Gauge(std::string_view name,
                                         InstrumentOptions options = {}) const;

 private:
  friend class MeterProvider;
  Meter(std::shared_ptr<detail::MeterProviderState> provider, std::string scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  std::shared_ptr<detail::MeterProviderState> provider_;
  std::string scope_;
};

struct Resource;
class MetricReader;

class MeterProvider {
 public:
  // Without a reader the instruments work and their data is never collected. A null
  // resource counts as an empty one.
  explicit MeterProvider(std::shared_ptr<const Resource> resource);
  MeterProvider(std::shared_ptr<const Resource> resource, std::unique_ptr<MetricReader> reader);
  ~MeterProvider();
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;

  Meter GetMeter(std::string_view scope) const;
  // Shuts the reader down (a last collection and export) within `ctx`. Only the first
  // call does anything.
  base::Error Shutdown(const base::Context& ctx);

 private:
  std::shared_ptr<detail::MeterProviderState> state_;
  std::unique_ptr<MetricReader> reader_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace qov::telemetry
