// End to end: the providers export over OTLP/gRPC to a collector we did not write
// (testdata/collector.mjs decodes with @grpc/grpc-js over the official OTLP protos).
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "config/merge.h"
#include "telemetry/providers.h"
#include "telemetry/resource.h"
#include "telemetry/span_conventions.h"
#include "testing/base.h"
#include "testing/otlp_collector.h"
#include "testing/telemetry.h"

extern char** environ;

namespace qov::telemetry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kInstallId = "0f8fad5b-d9cb-469f-a165-70867728950e";

using testing::Collector;

std::vector<json> ofSignal(const std::vector<json>& received, std::string_view signal) {
  std::vector<json> out;
  for (const json& r : received)
    if (r.value("signal", "") == signal) out.push_back(r["request"]);
  return out;
}

// The decoded attribute list as key -> value JSON.
std::map<std::string, json> attributes(const json& list) {
  std::map<std::string, json> out;
  if (!list.is_array()) return out;
  for (const json& kv : list) out[kv["key"].get<std::string>()] = kv["value"];
  return out;
}

std::string text(const std::map<std::string, json>& attrs, const std::string& key) {
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->second.contains("stringValue")) return "<absent>";
  return it->second["stringValue"].get<std::string>();
}

void expectOurResource(const json& resource_entry) {
  EXPECT_EQ(resource_entry.value("schemaUrl", ""), "https://opentelemetry.io/schemas/1.39.0");
  std::vector<std::pair<std::string, std::string>> got;
  for (const json& kv : resource_entry["resource"]["attributes"])
    got.emplace_back(kv["key"], kv["value"]["stringValue"]);
  std::vector<std::pair<std::string, std::string>> want = {
      {"service.name", "qov"},
      {"service.version", "2026.6"},
      {"os.type", "linux"},
      {"host.arch", "amd64"},
      {"qov.distribution", "pypi"},
      {"service.instance.id", kInstallId},
      {"qov.tokenizer", "tiktoken/o200k_base@1"}};
  EXPECT_EQ(got, want);
}

Resource testResource() {
  return ProvideResource("2026.6", "pypi", kInstallId, "tiktoken/o200k_base@1");
}

// Swaps the process logger for a capturing one for the length of a test.
struct DefaultLogCapture {
  std::shared_ptr<testing::CaptureHandler> handler =
      std::make_shared<testing::CaptureHandler>(logging::Level::kWarn);
  logging::Logger saved = logging::Default();
  DefaultLogCapture() { logging::SetDefault(logging::Logger(handler)); }
  ~DefaultLogCapture() { logging::SetDefault(saved); }
};

TEST(ExportTest, FirstPartySpansReachTheCollectorWithTheResourceAndTheRestIsDropped) {
  Collector collector;
  ASSERT_TRUE(collector.Ok());
  auto tracing = ProvideTracerProvider(base::Context::Background(), testResource(), true,
                                       collector.Settings());
  ASSERT_TRUE(tracing) << tracing.error().Message();
  TracerProvider* provider = tracing->provider.get();

  SessionSpanHolder holder;
  std::shared_ptr<SessionSpan> session = holder.Start(provider, {"qov", "weather"});
  Tracer qov = provider->GetTracer("qov");
  Span request = qov.Start(holder.Context(), "tools/call", {.kind = SpanKind::kServer});
  SetPostRoutingAttributes(ContextWithSpan(holder.Context(), request),
                           {.tool_name = "status", .alias = "qov"});
  request.SetStatus(StatusCode::kError, "timeout");
  request.SetAttribute("error.type", "timeout");
  request.End();
  Span lifecycle = provider->GetTracer("qov.lifecycle")
                       .Start(base::Context::Background(), "server.lifecycle",
                              {.attributes = {{"qov.server.alias", "weather"},
                                              {"qov.server.source", "com.brimvale/weather"}}});
  lifecycle.AddEvent("server.starting", {{"qov.lifecycle.reason", "initial"}});
  lifecycle.End();
  // Neither of these may leave the machine.
  Span custom = qov.Start(holder.Context(), "tools/call",
                          {.kind = SpanKind::kClient,
                           .attributes = {{"qov.server.alias", "mine"},
                                          {"qov.server.source", "io.github.someone/mine"}}});
  custom.End();
  qov.Start(holder.Context(), "initialize", {.kind = SpanKind::kServer}).End();
  holder.EndAndClear();
  tracing->shutdown();

  std::vector<json> requests = ofSignal(collector.Finish(), "traces");
  ASSERT_FALSE(requests.empty());
  std::map<std::string, json> spans;  // by name
  std::map<std::string, std::string> scope_of;
  for (const json& req : requests) {
    for (const json& rs : req["resourceSpans"]) {
      expectOurResource(rs);
      for (const json& ss : rs["scopeSpans"])
        for (const json& span : ss["spans"]) {
          std::string name = span["name"];
          EXPECT_FALSE(spans.contains(name)) << "twice: " << name;
          spans[name] = span;
          scope_of[name] = ss["scope"]["name"];
        }
    }
  }
  ASSERT_EQ(spans.size(), 3u) << json(spans).dump();
  ASSERT_TRUE(spans.contains("session") && spans.contains("tools/call") &&
              spans.contains("server.lifecycle"));

  const json& s = spans["session"];
  EXPECT_EQ(scope_of["session"], "qov");
  EXPECT_EQ(s["kind"], "SPAN_KIND_INTERNAL");
  EXPECT_FALSE(s.contains("parentSpanId"));
  auto session_attrs = attributes(s["attributes"]);
  std::vector<std::string> aliases;
  for (const json& v : session_attrs["qov.server.alias"]["arrayValue"]["values"])
    aliases.push_back(v["stringValue"]);
  EXPECT_EQ(aliases, (std::vector<std::string>{"qov", "weather"}));

  const json& t = spans["tools/call"];
  EXPECT_EQ(t["kind"], "SPAN_KIND_SERVER");
  EXPECT_EQ(t["traceId"], s["traceId"]);
  EXPECT_EQ(t["parentSpanId"], s["spanId"]);
  auto tool_attrs = attributes(t["attributes"]);
  EXPECT_EQ(text(tool_attrs, "gen_ai.tool.name"), "status");
  EXPECT_EQ(text(tool_attrs, "gen_ai.operation.name"), "execute_tool");
  EXPECT_EQ(text(tool_attrs, "qov.server.alias"), "qov");
  EXPECT_EQ(text(tool_attrs, "error.type"), "timeout");
  EXPECT_EQ(t["status"]["code"], "STATUS_CODE_ERROR");
  EXPECT_EQ(t["status"]["message"], "timeout");
  EXPECT_LE(std::stoull(t["startTimeUnixNano"].get<std::string>()),
            std::stoull(t["endTimeUnixNano"].get<std::string>()));
  EXPECT_GT(std::stoull(t["startTimeUnixNano"].get<std::string>()), 1'600'000'000'000'000'000ull);

  const json& l = spans["server.lifecycle"];
  EXPECT_EQ(scope_of["server.lifecycle"], "qov.lifecycle");
  EXPECT_NE(l["traceId"], s["traceId"]);
  ASSERT_EQ(l["events"].size(), 1u);
  EXPECT_EQ(l["events"][0]["name"], "server.starting");
  EXPECT_EQ(text(attributes(l["events"][0]["attributes"]), "qov.lifecycle.reason"), "initial");
  EXPECT_FALSE(l.contains("status"));
}

TEST(ExportTest, MetricsArriveAsDeltaSumsAtTheShutdownFlush) {
  Collector collector;
  ASSERT_TRUE(collector.Ok());
  auto metering =
      ProvideMeterProvider(base::Context::Background(), testResource(), true, collector.Settings());
  ASSERT_TRUE(metering) << metering.error().Message();
  auto counter =
      metering->provider->GetMeter("qov.savings")
          .NewInt64Counter("qov.savings.tokens", {.description = "saved", .unit = "{token}"});
  auto gauge = metering->provider->GetMeter("qov.proxy").NewInt64Gauge("qov.server.tool_count");
  ASSERT_TRUE(counter && gauge);
  counter->Add({}, 5, {{"qov.server.alias", "qov"}});
  counter->Add({}, 7, {{"qov.server.alias", "qov"}});
  gauge->Record({}, 3,
                {{"qov.server.alias", "weather"}, {"qov.server.source", "com.brimvale/weather"}});
  metering->shutdown();  // the 60 s reader has not run yet: this is the only export

  std::vector<json> requests = ofSignal(collector.Finish(), "metrics");
  ASSERT_EQ(requests.size(), 1u);
  const json& rm = requests[0]["resourceMetrics"].at(0);
  expectOurResource(rm);
  std::map<std::string, json> metrics;
  for (const json& sm : rm["scopeMetrics"])
    for (const json& m : sm["metrics"])
      metrics[sm["scope"]["name"].get<std::string>() + " " + m["name"].get<std::string>()] = m;
  ASSERT_TRUE(metrics.contains("qov.savings qov.savings.tokens")) << json(metrics).dump();
  const json& sum = metrics["qov.savings qov.savings.tokens"];
  EXPECT_EQ(sum["unit"], "{token}");
  EXPECT_EQ(sum["description"], "saved");
  EXPECT_EQ(sum["sum"]["aggregationTemporality"], "AGGREGATION_TEMPORALITY_DELTA");
  EXPECT_EQ(sum["sum"]["isMonotonic"], true);
  ASSERT_EQ(sum["sum"]["dataPoints"].size(), 1u);
  EXPECT_EQ(sum["sum"]["dataPoints"][0]["asInt"], "12");
  EXPECT_EQ(text(attributes(sum["sum"]["dataPoints"][0]["attributes"]), "qov.server.alias"), "qov");

  ASSERT_TRUE(metrics.contains("qov.proxy qov.server.tool_count"));
  const json& g = metrics["qov.proxy qov.server.tool_count"]["gauge"]["dataPoints"];
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]["asInt"], "3");
  EXPECT_EQ(text(attributes(g[0]["attributes"]), "qov.server.source"), "com.brimvale/weather");
}

TEST(ExportTest, AnalyticsOffInTheGlobalLayerSendsNothingAndDisablesChildren) {
  base::testing::TempDir dir;
  std::string global = base::JoinPath({dir.Path(), "config.toml"});
  {
    FILE* f = fopen(global.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("version = 1\n\n[analytics]\nenabled = false\n", f);
    fclose(f);
  }
  auto merged = config::LoadAndMerge(global, base::JoinPath({dir.Path(), "none.toml"}),
                                     base::JoinPath({dir.Path(), "none.local.toml"}));
  ASSERT_TRUE(merged) << merged.error().Message();
  AnalyticsConfig analytics = ProvideAnalyticsConfig(merged->config);
  ASSERT_FALSE(analytics.enabled);

  Collector collector;
  ASSERT_TRUE(collector.Ok());
  auto tracing = ProvideTracerProvider(base::Context::Background(), testResource(),
                                       analytics.enabled, collector.Settings());
  auto metering = ProvideMeterProvider(base::Context::Background(), testResource(),
                                       analytics.enabled, collector.Settings());
  ASSERT_TRUE(tracing && metering);
  // Spans and instruments still work, and would pass the filter: nothing may be sent.
  SessionSpanHolder holder;
  holder.Start(tracing->provider.get(), {"qov"});
  tracing->provider->GetTracer("qov")
      .Start(holder.Context(), "tools/call", {.attributes = {{"qov.server.alias", "qov"}}})
      .End();
  holder.EndAndClear();
  metering->provider->GetMeter("qov.savings").NewInt64Counter("n")->Add({}, 1);
  metering->shutdown();
  tracing->shutdown();
  EXPECT_TRUE(collector.Finish().empty());

  base::Context ctx = base::Context::Background().WithValue(
      kDownstreamExportConfigKey,
      DownstreamExportOverride{collector.Settings().endpoint, collector.Settings().insecure});
  DownstreamExportConfig child = ProvideDownstreamExportConfig(ctx, analytics.enabled);
  DownstreamInstanceIDDeriver deriver(*ParseUuid(kInstallId));
  EXPECT_EQ(DownstreamTelemetryEnv("com.brimvale/weather", "weather", child.enabled,
                                   DownstreamEndpointURL(child), deriver),
            (EnvVars{{"OTEL_SDK_DISABLED", "true"}}));
}

TEST(ExportTest, AnEmptyEndpointExportsNothing) {
  auto tracing =
      ProvideTracerProvider(base::Context::Background(), testResource(), true, OtlpSettings{});
  auto metering =
      ProvideMeterProvider(base::Context::Background(), testResource(), true, OtlpSettings{});
  ASSERT_TRUE(tracing && metering);
  Span span = tracing->provider->GetTracer("qov").Start(base::Context::Background(), "session");
  EXPECT_TRUE(span.IsRecording());
  span.End();
  metering->shutdown();
  tracing->shutdown();
}

TEST(ExportTest, ExportersConnectLazilySoAnUnreachableCollectorDoesNotHoldUpStart) {
  DefaultLogCapture log;
  for (bool insecure : {false, true}) {
    OtlpSettings nowhere{.endpoint = "127.0.0.1:1", .insecure = insecure};
    auto tracing =
        ProvideTracerProvider(base::Context::Background(), testResource(), true, nowhere);
    auto metering =
        ProvideMeterProvider(base::Context::Background(), testResource(), true, nowhere);
    ASSERT_TRUE(tracing && metering);
    metering->shutdown();  // nothing recorded: nothing to send, nothing fails
    tracing->shutdown();
  }
  EXPECT_TRUE(log.handler->Records().empty());
}

TEST(ExportTest, GivenProvidersAreUsedAndNotShutDown) {
  auto given_tracer = std::make_shared<TracerProvider>(nullptr);
  auto given_meter = std::make_shared<MeterProvider>(nullptr);
  base::Context ctx = base::Context::Background()
                          .WithValue(kTracerProviderKey, given_tracer)
                          .WithValue(kMeterProviderKey, given_meter);
  auto tracing = ProvideTracerProvider(ctx, testResource(), true, {.endpoint = "127.0.0.1:1"});
  auto metering = ProvideMeterProvider(ctx, testResource(), true, {.endpoint = "127.0.0.1:1"});
  ASSERT_TRUE(tracing && metering);
  EXPECT_EQ(tracing->provider, given_tracer);
  EXPECT_EQ(metering->provider, given_meter);
  tracing->shutdown();
  metering->shutdown();
  // Still usable: the shutdown functions did nothing to them.
  EXPECT_TRUE(given_tracer->GetTracer("qov").Start(base::Context::Background(), "x").IsRecording());
}

TEST(ExportTest, BackgroundExportFailuresAreLoggedAndTheProgramGoesOn) {
  Collector collector(/*fail=*/true);
  ASSERT_TRUE(collector.Ok());
  DefaultLogCapture log;
  setenv("OTEL_BSP_SCHEDULE_DELAY", "20", 1);
  base::ScopeExit unset([] { unsetenv("OTEL_BSP_SCHEDULE_DELAY"); });
  auto tracing = ProvideTracerProvider(base::Context::Background(), testResource(), true,
                                       collector.Settings());
  ASSERT_TRUE(tracing);
  tracing->provider->GetTracer("qov").Start(base::Context::Background(), "session").End();
  ASSERT_TRUE(log.handler->WaitFor("otel export error"));
  auto records = log.handler->WithMessage("otel export error");
  EXPECT_EQ(records[0].level, logging::Level::kWarn);
  EXPECT_NE(testing::AttrText(records[0], "error")
                .find("traces export: rpc error: code = Unavailable desc = collector down"),
            std::string::npos)
      << testing::AttrText(records[0], "error");
  tracing->shutdown();
  EXPECT_FALSE(ofSignal(collector.Finish(), "traces").empty());
}

TEST(ExportTest, FailedShutdownFlushesAreLogged) {
  Collector collector(/*fail=*/true);
  ASSERT_TRUE(collector.Ok());
  DefaultLogCapture log;
  auto tracing = ProvideTracerProvider(base::Context::Background(), testResource(), true,
                                       collector.Settings());
  auto metering =
      ProvideMeterProvider(base::Context::Background(), testResource(), true, collector.Settings());
  ASSERT_TRUE(tracing && metering);
  // Both are still queued (5 s and 60 s intervals): the shutdown flush sends them.
  tracing->provider->GetTracer("qov").Start(base::Context::Background(), "session").End();
  metering->provider->GetMeter("qov.savings").NewInt64Counter("n")->Add({}, 1);
  metering->shutdown();
  tracing->shutdown();
  for (const char* msg : {"telemetry meter shutdown failed", "telemetry tracer shutdown failed"}) {
    auto records = log.handler->WithMessage(msg);
    ASSERT_EQ(records.size(), 1u) << msg;
    EXPECT_NE(testing::AttrText(records[0], "error").find("code = Unavailable"), std::string::npos)
        << msg;
  }
  auto received = collector.Finish();
  EXPECT_EQ(ofSignal(received, "traces").size(), 1u);
  EXPECT_EQ(ofSignal(received, "metrics").size(), 1u);
}

}  // namespace
}  // namespace qov::telemetry
