// The gateway's own cost per tool call: DispatchToolCall against an in-process
// downstream whose tool answers at once, compared with the same call made directly on
// the client session. The difference is the dispatch path's overhead (health snapshots,
// session acquisition, span, URI prefixing, attribution).
#include <benchmark/benchmark.h>

#include "lifecycle/health.h"
#include "proxy/dispatch.h"
#include "testing/proxy.h"

namespace qov::proxy {
namespace {

struct Fixture {
  Fixture() : down("alpha") {
    (void)down.server.AddTool(testing::Tool("echo"), [](auto&, auto&) -> base::Result<mcp::JsonObject> {
      return *mcp::JsonObject::Parse(
          R"({"content":[{"type":"text","text":"hi"},{"type":"resource_link","uri":"file:///n","name":"n"}]})");
    });
    health->RecordTransition("alpha", lifecycle::State::kRunning, "", "");
    provided = testing::NewProvided("alpha", std::make_shared<testing::ChannelRestarter>());
    provided.Publish(down);
    session = provided.provider->PeekClientSession().session;
  }
  testing::Downstream down;
  std::shared_ptr<lifecycle::HealthRegistry> health = std::make_shared<lifecycle::HealthRegistry>();
  std::shared_ptr<HealthQuerier> querier = NewHealthQuerier(health);
  std::shared_ptr<telemetry::TracerProvider> tracer =
      std::make_shared<telemetry::TracerProvider>(nullptr);
  testing::Provided provided;
  lifecycle::ClientSessionPtr session;
};

void BM_DirectCall(benchmark::State& state) {
  Fixture f;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = f.session->CallTool(ctx, "echo", R"({"x":1})");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DirectCall)->UseRealTime();

void BM_DispatchToolCall(benchmark::State& state) {
  Fixture f;
  auto ctx = base::Context::Background();
  std::vector<telemetry::Attribute> attrs{{"qov.server.alias", std::string("alpha")},
                                          {"gen_ai.tool.name", std::string("echo")}};
  ToolCallParams params{"echo", R"({"x":1})"};
  for (auto _ : state) {
    auto r = DispatchToolCall(ctx, f.provided.provider.get(), *f.querier, "alpha", f.tracer.get(),
                              params, attrs);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DispatchToolCall)->UseRealTime();

}  // namespace
}  // namespace qov::proxy
