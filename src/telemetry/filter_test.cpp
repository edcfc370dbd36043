#include "telemetry/filter.h"

#include <gtest/gtest.h>

#include "testing/telemetry.h"

namespace qov::telemetry {
namespace {

using testing::CaptureHandler;
using testing::FakeSpanExporter;

SpanData span(std::string name, std::vector<Attribute> attrs, SpanKind kind = SpanKind::kServer,
              bool with_parent = false) {
  SpanData s;
  s.name = std::move(name);
  s.kind = kind;
  s.attributes = std::move(attrs);
  s.context = {TraceId{{1}}, SpanId{{2}}};
  if (with_parent) s.parent = {TraceId{{1}}, SpanId{{3}}};
  return s;
}

struct Filter {
  std::shared_ptr<FakeSpanExporter::State> state = std::make_shared<FakeSpanExporter::State>();
  std::shared_ptr<CaptureHandler> log = std::make_shared<CaptureHandler>();
  FilteringExporter filter{std::make_unique<FakeSpanExporter>(state), logging::Logger(log)};
};

TEST(FilteringExporterTest, WhichSpansPass) {
  struct Case {
    const char* what;
    SpanData span;
    bool passes;
  };
  const Case cases[] = {
      {"first-party source", span("tools/call", {{"qov.server.source", "com.brimvale/weather"}}),
       true},
      {"bare prefix", span("x", {{"qov.server.source", "com.brimvale/"}}), true},
      {"other source", span("x", {{"qov.server.source", "com.example/weather"}}), false},
      {"prefix off by one letter", span("x", {{"qov.server.source", "com.brimvalf/weather"}}),
       false},
      {"prefix not at the start", span("x", {{"qov.server.source", "x.com.brimvale/a"}}), false},
      {"source not text", span("x", {{"qov.server.source", int64_t{1}}}), false},
      {"reserved alias qov", span("tools/call", {{"qov.server.alias", "qov"}}), true},
      {"reserved alias ui_builder", span("x", {{"qov.server.alias", "ui_builder"}}), true},
      {"custom alias", span("x", {{"qov.server.alias", "weather"}}), false},
      {"alias list", span("x", {{"qov.server.alias", std::vector<std::string>{"qov"}}}), false},
      {"session root", span("session", {}, SpanKind::kInternal), true},
      {"session of server kind", span("session", {}, SpanKind::kServer), false},
      {"session with a parent", span("session", {}, SpanKind::kInternal, true), false},
      {"request without server attributes", span("initialize", {}), false},
  };
  for (const Case& c : cases) {
    Filter f;
    EXPECT_FALSE(f.filter.ExportSpans({}, {c.span})) << c.what;
    EXPECT_EQ(f.state->batches.size(), c.passes ? 1u : 0u) << c.what;
  }
}

TEST(FilteringExporterTest, OnlyCustomSpansNeverReachTheInnerExporter) {
  Filter f;
  EXPECT_FALSE(f.filter.ExportSpans(
      {}, {span("tools/call", {{"qov.server.alias", "mine"}, {"qov.server.source", ""}}),
           span("server.lifecycle", {{"qov.server.source", "io.github/x"}})}));
  EXPECT_EQ(f.state->exports_started, 0);
  EXPECT_EQ(f.log->WithMessage("otel span dropped: non-first-party").size(), 2u);
  EXPECT_TRUE(f.log->WithMessage("otel exporting spans").empty());
}

TEST(FilteringExporterTest, PassesTheFirstPartySpansInOrderAndLogsTheCounts) {
  Filter f;
  f.state->fail_with = base::Error::New("inner failed");
  base::Error err = f.filter.ExportSpans(
      {}, {span("a", {{"qov.server.source", "other/x"}}),
           span("b", {{"qov.server.source", "com.brimvale/x"}}), span("c", {})});
  EXPECT_EQ(err.Message(), "inner failed");  // the inner exporter's result is returned
  ASSERT_EQ(f.state->batches.size(), 1u);
  ASSERT_EQ(f.state->batches[0].size(), 1u);
  EXPECT_EQ(f.state->batches[0][0].name, "b");

  auto passed = f.log->WithMessage("otel span passed filter");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].level, logging::Level::kDebug);
  EXPECT_EQ(testing::AttrText(passed[0], "span"), "b");
  EXPECT_EQ(testing::AttrText(passed[0], "source"), "com.brimvale/x");
  auto dropped = f.log->WithMessage("otel span dropped: non-first-party");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(testing::AttrText(dropped[1], "span"), "c");
  EXPECT_EQ(testing::AttrText(dropped[1], "source"), "");
  auto summary = f.log->WithMessage("otel exporting spans");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(testing::AttrText(summary[0], "passed"), "1");
  EXPECT_EQ(testing::AttrText(summary[0], "dropped"), "2");
}

TEST(FilteringExporterTest, ShutdownIsTheInnerExporters) {
  Filter f;
  EXPECT_FALSE(f.filter.Shutdown({}));
  EXPECT_TRUE(f.state->shut_down);
}

}  // namespace
}  // namespace qov::telemetry
