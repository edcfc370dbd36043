// What code mode adds to one downstream tool call: a qov__execute run that makes one
// callTool (fresh global, hardening, argument check, dispatch, result conversion,
// metering hooks and process admission), against the same tool called directly
// through the tool-call dispatch. Both reach the same in-process server over an
// in-memory MCP connection.
#include <benchmark/benchmark.h>

#include "admission/admission.h"
#include "base/check.h"
#include "lifecycle/health.h"
#include "mcp/client.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "proxy/dispatch.h"
#include "sandbox/bench_engine.h"
#include "sandbox/execute.h"

namespace qov::sandbox {
namespace {

ScriptEngine& engine() { return BenchScriptEngine(); }

class oneQuerier final : public proxy::SessionProviderQuerier {
 public:
  explicit oneQuerier(std::shared_ptr<lifecycle::SessionProvider> p) : provider_(std::move(p)) {}
  std::shared_ptr<lifecycle::SessionProvider> GetSessionProvider(std::string_view) const override {
    return provider_;
  }

 private:
  std::shared_ptr<lifecycle::SessionProvider> provider_;
};

class noRestarts final : public lifecycle::RestartRequester {
 public:
  void RestartServer(std::string_view) override {}
};

// The server "srv" with the tool "echo", published through a session provider.
struct Setup {
  Setup() : server(options()) {
    mcp::JsonObject tool;
    tool.SetString("name", "echo").Set("inputSchema", R"({"type":"object"})");
    (void)server.AddTool(
        tool, [](auto&, auto&) -> base::Result<mcp::JsonObject> { return mcp::TextResult("ok"); });
    proxy::ServerCapabilities record;
    record.tools = {tool};
    (void)index->Commit("srv", 0, std::move(record), {});
    auto [client_end, server_end] = mcp::NewInMemoryPair();
    server_session = server.Connect(std::move(server_end));
    mcp::ConnectionTransport transport(std::move(client_end));
    mcp::ClientOptions client_options;
    client_options.info = {"qov", "0.0.0", ""};
    mcp::Client client(std::move(client_options));
    auto session = client.Connect(base::Context(), transport);
    QOV_CHECK(session, session.error().Message());
    auto views = lifecycle::NewSessionProvider("srv", restarts, {});
    provider = views.provider;
    writer = views.issuer->IssueWriter("");
    writer->Publish(*session);

    deps.side_index = index;
    deps.querier = std::make_shared<oneQuerier>(provider);
    deps.health = proxy::NewHealthQuerier(std::make_shared<lifecycle::HealthRegistry>());
    deps.admit_process = [this](const base::Context& ctx) { return admission.Process(ctx); };
    deps.logger = logging::Logger::Discard();
    deps.engine = &engine();
  }
  static mcp::ServerOptions options() {
    mcp::ServerOptions o;
    o.info = {"srv", "1.0.0", ""};
    o.capabilities.tools = true;
    return o;
  }

  mcp::Server server;
  std::shared_ptr<mcp::ServerSession> server_session;
  std::shared_ptr<noRestarts> restarts = std::make_shared<noRestarts>();
  std::shared_ptr<lifecycle::SessionProvider> provider;
  std::shared_ptr<lifecycle::SessionWriter> writer;
  std::shared_ptr<proxy::SideIndex> index = std::make_shared<proxy::SideIndex>();
  admission::Admission admission{logging::Logger::Discard()};
  GlobalDeps deps;
};

void BM_ExecuteWithOneCallTool(benchmark::State& state) {
  Setup setup;
  mcp::ToolEntry execute = NewExecuteTool(setup.deps);
  mcp::ServerRequest req{
      nullptr, "tools/call",
      R"({"arguments":{"code":"return (await callTool('srv__echo', {a: 1}))[0].text"}})", "1"};
  for (auto _ : state) {
    auto result = execute.handler(base::Context(), req);
    if (!result || result->GetBool("isError")) state.SkipWithError("execute failed");
  }
}
BENCHMARK(BM_ExecuteWithOneCallTool)->Unit(benchmark::kMillisecond);

void BM_DirectDispatch(benchmark::State& state) {
  Setup setup;
  proxy::ToolCallParams params{"echo", R"({"a":1})"};
  for (auto _ : state) {
    auto admitted = setup.admission.Process(base::Context());
    if (!admitted) state.SkipWithError("not admitted");
    auto result = proxy::DispatchToolCall(admitted->ctx, setup.provider.get(), *setup.deps.health,
                                          "srv", nullptr, params, {});
    admission::Release(admitted->hold);
    if (!result || result->GetBool("isError")) state.SkipWithError("dispatch failed");
  }
}
BENCHMARK(BM_DirectDispatch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qov::sandbox
