#include "telemetry/metric.h"

#include <gtest/gtest.h>

#include "telemetry/metric_data.h"
#include "telemetry/periodic_reader.h"
#include "testing/telemetry.h"

namespace qov::telemetry {
namespace {

using namespace std::chrono_literals;

// A reader the test drives by hand: each Collect is one collection.
class ManualReader final : public MetricReader {
 public:
  explicit ManualReader(MetricProducer** out) : out_(out) {}
  void Register(MetricProducer* producer) override { *out_ = producer; }
  base::Error Shutdown(const base::Context&) override { return {}; }

 private:
  MetricProducer** out_;
};

struct Fixture {
  MetricProducer* producer = nullptr;
  MeterProvider provider{std::make_shared<const Resource>(),
                         std::make_unique<ManualReader>(&producer)};
  ResourceMetrics Collect(TemporalitySelector t = SelectTemporality) {
    return producer->Collect(t);
  }
};

const MetricData* find(const ResourceMetrics& rm, std::string_view name) {
  for (auto& s : rm.scopes)
    for (auto& m : s.metrics)
      if (m.name == name) return &m;
  return nullptr;
}

TEST(MetricTest, SelectTemporalityIsDeltaOnlyForSynchronousCounters) {
  EXPECT_EQ(SelectTemporality(InstrumentKind::kCounter), Temporality::kDelta);
  for (InstrumentKind k :
       {InstrumentKind::kUpDownCounter, InstrumentKind::kHistogram, InstrumentKind::kGauge,
        InstrumentKind::kObservableCounter, InstrumentKind::kObservableUpDownCounter,
        InstrumentKind::kObservableGauge})
    EXPECT_EQ(SelectTemporality(k), Temporality::kCumulative) << int(k);
}

TEST(MetricTest, DeltaCounterReportsEachIntervalOnceAndOnlyWhatChanged) {
  Fixture f;
  auto counter = f.provider.GetMeter("qov.savings").NewInt64Counter("tokens", {.unit = "{token}"});
  ASSERT_TRUE(counter);
  // The same attribute set given in another order aggregates together.
  counter->Add({}, 3, {{"a", "x"}, {"b", "y"}});
  counter->Add({}, 4, {{"b", "y"}, {"a", "x"}});
  counter->Add({}, 5, {{"a", "other"}});
  counter->Add({}, -9, {{"a", "x"}});  // ignored: counters only grow

  ResourceMetrics first = f.Collect();
  const MetricData* m = find(first, "tokens");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(first.scopes[0].scope, "qov.savings");
  EXPECT_EQ(m->temporality, Temporality::kDelta);
  EXPECT_EQ(m->unit, "{token}");
  ASSERT_EQ(m->points.size(), 2u);
  int64_t x = 0, other = 0;
  for (auto& p : m->points) {
    ASSERT_FALSE(p.attributes.empty());
    const std::string& a = std::get<std::string>(p.attributes[0].value);
    (a == "x" ? x : other) = p.value;
  }
  EXPECT_EQ(x, 7);
  EXPECT_EQ(other, 5);
  auto first_time = m->points[0].time;

  EXPECT_TRUE(f.Collect().Empty());  // nothing happened since

  counter->Add({}, 1, {{"a", "x"}});
  ResourceMetrics third = f.Collect();
  m = find(third, "tokens");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->points.size(), 1u);
  EXPECT_EQ(m->points[0].value, 1);
  // A delta interval starts where the previous collection ended.
  EXPECT_GE(m->points[0].start_time, first_time);
}

TEST(MetricTest, CumulativeCounterAndGaugeKeepTheirState) {
  Fixture f;
  Meter meter = f.provider.GetMeter("qov.proxy");
  auto counter = meter.NewInt64Counter("c");
  auto gauge = meter.NewInt64Gauge("qov.server.tool_count", {.description = "tools"});
  ASSERT_TRUE(counter && gauge);
  counter->Add({}, 2);
  gauge->Record({}, 10, {{"qov.server.alias", "qov"}});
  gauge->Record({}, 12, {{"qov.server.alias", "qov"}});
  auto cumulative = [](InstrumentKind) { return Temporality::kCumulative; };
  f.Collect(cumulative);
  counter->Add({}, 3);
  ResourceMetrics rm = f.Collect(cumulative);
  const MetricData* c = find(rm, "c");
  const MetricData* g = find(rm, "qov.server.tool_count");
  ASSERT_TRUE(c && g);
  EXPECT_EQ(c->points.at(0).value, 5);
  EXPECT_EQ(g->kind, InstrumentKind::kGauge);
  EXPECT_EQ(g->description, "tools");
  ASSERT_EQ(g->points.size(), 1u);
  EXPECT_EQ(g->points[0].value, 12);  // the last value, reported again
}

TEST(MetricTest, SameNameGivesTheSameInstrument) {
  Fixture f;
  Meter meter = f.provider.GetMeter("s");
  auto a = meter.NewInt64Counter("n");
  auto b = meter.NewInt64Counter("n");
  a->Add({}, 1);
  b->Add({}, 1);
  ResourceMetrics rm = f.Collect();
  ASSERT_EQ(rm.scopes.size(), 1u);
  ASSERT_EQ(rm.scopes[0].metrics.size(), 1u);
  EXPECT_EQ(rm.scopes[0].metrics[0].points.at(0).value, 2);
}

TEST(MetricTest, InvalidInstrumentNamesAreRefused) {
  Fixture f;
  Meter meter = f.provider.GetMeter("s");
  for (std::string name : {std::string(""), std::string("1abc"), std::string("a b"),
                           std::string("a*"), std::string(256, 'a')})
    EXPECT_FALSE(meter.NewInt64Counter(name)) << name;
  for (std::string name : {std::string("a"), std::string("qov.server.tool_count"),
                           std::string("A_b-c/d.e"), std::string(255, 'a')})
    EXPECT_TRUE(meter.NewInt64Gauge(name)) << name;
  EXPECT_EQ(meter.NewInt64Counter("a b").error().Message(), "invalid instrument name: \"a b\"");
}

TEST(MetricTest, InstrumentsOfAProviderWithoutReaderWork) {
  MeterProvider provider(nullptr);
  auto counter = provider.GetMeter("s").NewInt64Counter("n");
  ASSERT_TRUE(counter);
  counter->Add({}, 1);
  Int64Counter().Add({}, 1);  // a default instrument records nothing
  EXPECT_FALSE(provider.Shutdown(base::Context::Background()));
}

// Records what the periodic reader sends.
class FakeMetricExporter final : public MetricExporter {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable changed;  // with mu
    std::vector<ResourceMetrics> exports;
    bool shut_down = false;
  };
  explicit FakeMetricExporter(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Temporality TemporalityFor(InstrumentKind kind) const override { return SelectTemporality(kind); }
  base::Error Export(const base::Context&, const ResourceMetrics& m) override {
    std::lock_guard lock(state_->mu);
    state_->exports.push_back(m);
    state_->changed.notify_all();
    return {};
  }
  base::Error Shutdown(const base::Context&) override {
    std::lock_guard lock(state_->mu);
    state_->shut_down = true;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

TEST(PeriodicReaderTest, ShutdownCollectsAndExportsALastTime) {
  auto state = std::make_shared<FakeMetricExporter::State>();
  MeterProvider provider(
      std::make_shared<const Resource>(),
      std::make_unique<PeriodicReader>(std::make_unique<FakeMetricExporter>(state),
                                       PeriodicReaderOptions{.interval = std::chrono::hours(1)}));
  auto counter = provider.GetMeter("qov.savings").NewInt64Counter("n");
  counter->Add({}, 6);
  EXPECT_FALSE(provider.Shutdown(base::Context::Background()));
  std::lock_guard lock(state->mu);
  ASSERT_EQ(state->exports.size(), 1u);
  const MetricData* m = find(state->exports[0], "n");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->temporality, Temporality::kDelta);
  EXPECT_EQ(m->points.at(0).value, 6);
  EXPECT_TRUE(state->shut_down);
}

TEST(PeriodicReaderTest, ExportsEveryIntervalAndSkipsEmptyCollections) {
  auto state = std::make_shared<FakeMetricExporter::State>();
  MeterProvider provider(
      std::make_shared<const Resource>(),
      std::make_unique<PeriodicReader>(std::make_unique<FakeMetricExporter>(state),
                                       PeriodicReaderOptions{.interval = 10ms}));
  auto counter = provider.GetMeter("s").NewInt64Counter("n");
  counter->Add({}, 1);
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    std::unique_lock lock(state->mu);
    ASSERT_TRUE(
        base::WaitOrDone(ctx, lock, state->changed, [&] { return !state->exports.empty(); }));
  }
  EXPECT_FALSE(provider.Shutdown(base::Context::Background()));
  std::lock_guard lock(state->mu);
  // One export with the point; the empty collections around it sent nothing.
  ASSERT_EQ(state->exports.size(), 1u);
  EXPECT_EQ(find(state->exports[0], "n")->points.at(0).value, 1);
}

}  // namespace
}  // namespace qov::telemetry
