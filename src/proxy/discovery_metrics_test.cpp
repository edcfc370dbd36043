#include "proxy/discovery_metrics.h"

#include <gtest/gtest.h>

#include "telemetry/metric_data.h"
#include "testing/telemetry.h"

namespace qov::proxy {
namespace {

using telemetry::testing::AttrText;
using telemetry::testing::CaptureHandler;

// A reader the test collects through by hand.
class ManualReader final : public telemetry::MetricReader {
 public:
  explicit ManualReader(telemetry::MetricProducer** out) : out_(out) {}
  void Register(telemetry::MetricProducer* producer) override { *out_ = producer; }
  base::Error Shutdown(const base::Context&) override { return {}; }

 private:
  telemetry::MetricProducer** out_;
};

struct Fixture {
  telemetry::MetricProducer* producer = nullptr;
  telemetry::MeterProvider provider{std::make_shared<const telemetry::Resource>(),
                                    std::make_unique<ManualReader>(&producer)};
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  DiscoveryMetrics metrics = NewDiscoveryMetrics(&provider, logging::Logger(capture));

  // alias → value of `gauge`, with the source each point carried.
  std::map<std::string, std::pair<int64_t, std::string>> Points(std::string_view gauge) {
    std::map<std::string, std::pair<int64_t, std::string>> out;
    for (auto& scope : producer->Collect(telemetry::SelectTemporality).scopes) {
      EXPECT_EQ(scope.scope, "qov.proxy");
      for (auto& m : scope.metrics) {
        if (m.name != gauge) continue;
        EXPECT_EQ(m.kind, telemetry::InstrumentKind::kGauge);
        EXPECT_EQ(m.unit, "");
        for (auto& p : m.points) {
          std::string alias, source;
          for (auto& a : p.attributes) {
            if (a.key == "qov.server.alias") alias = std::get<std::string>(a.value);
            if (a.key == "qov.server.source") source = std::get<std::string>(a.value);
          }
          EXPECT_EQ(p.attributes.size(), 2u);
          out[alias] = {p.value, source};
        }
      }
    }
    return out;
  }
};

DiscoveryResult Counts(size_t tools, size_t prompts, size_t resources, size_t templates) {
  DiscoveryResult r;
  r.tools.resize(tools);
  r.prompts.resize(prompts);
  r.resources.resize(resources);
  r.resource_templates.resize(templates);
  return r;
}

TEST(DiscoveryMetrics, RecordsTheCountsOfFirstPartyServersOnly) {
  struct Case {
    const char* alias;
    const char* source;
    bool recorded;
  } cases[] = {
      {"weather", "com.brimvale/weather", true},
      {"exact", "com.brimvale/", true},
      {"noslash", "com.brimvale", false},
      {"other", "io.github.someone/weather", false},
      {"custom", "", false},
      {"prefix", "xcom.brimvale/weather", false},
      {"ui_builder", "", true},
      {"qov", "io.github.someone/qov", true},
  };
  Fixture f;
  ASSERT_TRUE(f.metrics.HasInstruments());
  for (const Case& c : cases)
    f.metrics.EmitGauges(base::Context::Background(), c.alias, c.source, Counts(3, 0, 2, 5));
  auto tools = f.Points("qov.server.tool_count");
  auto prompts = f.Points("qov.server.prompt_count");
  auto resources = f.Points("qov.server.resource_count");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    ASSERT_EQ(tools.count(c.alias), size_t(c.recorded));
    if (!c.recorded) continue;
    EXPECT_EQ(tools[c.alias], std::make_pair(int64_t(3), std::string(c.source)));
    EXPECT_EQ(prompts[c.alias].first, 0);
    EXPECT_EQ(resources[c.alias].first, 2);  // templates are not counted
  }
  EXPECT_EQ(tools.size(), 4u);
  auto dropped = f.capture->WithMessage("discovery gauges dropped: non-first-party source");
  ASSERT_EQ(dropped.size(), 4u);
  EXPECT_EQ(AttrText(dropped[0], "required_prefix"), "com.brimvale/");
  auto emitted = f.capture->WithMessage("discovery gauges emitted");
  ASSERT_EQ(emitted.size(), 4u);
  EXPECT_EQ(AttrText(emitted[0], "tool_count"), "3");
  EXPECT_EQ(AttrText(emitted[0], "resource_count"), "2");
}

TEST(DiscoveryMetrics, ALaterStoreReplacesTheValue) {
  Fixture f;
  f.metrics.EmitGauges(base::Context::Background(), "qov", "", Counts(3, 1, 1, 0));
  f.metrics.EmitGauges(base::Context::Background(), "qov", "", Counts(1, 0, 4, 0));
  auto tools = f.Points("qov.server.tool_count");
  EXPECT_EQ(tools["qov"].first, 1);
  EXPECT_EQ(f.Points("qov.server.resource_count")["qov"].first, 4);
}

TEST(DiscoveryMetrics, WithoutProviderOrReaderNothingFails) {
  auto capture = std::make_shared<CaptureHandler>();
  // No provider, and a default one: every call only logs the skip.
  for (DiscoveryMetrics m :
       {NewDiscoveryMetrics(nullptr, logging::Logger(capture)), DiscoveryMetrics()}) {
    EXPECT_FALSE(m.HasInstruments());
    m.EmitGauges(base::Context::Background(), "ui_builder", "", Counts(1, 1, 1, 1));
  }
  auto skipped = capture->WithMessage("discovery gauges skipped: no instruments");
  ASSERT_EQ(skipped.size(), 1u);  // the default one logs on the process logger
  EXPECT_EQ(AttrText(skipped[0], "reason"),
            "nil DiscoveryMetrics or nil instruments (no telemetry configured)");
  EXPECT_EQ(AttrText(skipped[0], "server"), "ui_builder");

  // A provider without a reader (analytics off) still makes and records the gauges.
  telemetry::MeterProvider no_reader(nullptr);
  DiscoveryMetrics m = NewDiscoveryMetrics(&no_reader, logging::Logger(capture));
  EXPECT_TRUE(m.HasInstruments());
  m.EmitGauges(base::Context::Background(), "ui_builder", "", Counts(1, 1, 1, 1));
  EXPECT_EQ(capture->WithMessage("discovery gauges emitted").size(), 1u);
}

}  // namespace
}  // namespace qov::proxy
