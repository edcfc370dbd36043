// What a code-mode run costs: a fresh global on a warm loop thread, the hardening of the
// global scope, the run and its teardown; and host calls, each a thread of its own
// whose result is posted back to the loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "sandbox/bench_engine.h"
#include "sandbox/instance.h"
#include "sandbox/runner.h"
#include "sandbox/vm/engine.h"

namespace qov::sandbox {
namespace {

vm::Engine& engine() { return BenchEngine(); }

// Exec of "return 1": create the global, harden it, run, write the result, tear down.
void BM_TrivialRun(benchmark::State& state) {
  Instance instance(engine(), kModeExecute);
  for (auto _ : state) {
    auto result = instance.Exec(base::Context(), "return 1", {});
    if (!result || *result != "1") state.SkipWithError("unexpected result");
  }
}
BENCHMARK(BM_TrivialRun)->Unit(benchmark::kMillisecond);

// The same, each run asked for a little after the last one ended, as a client's next
// request comes: what the loop thread does between runs is then off the run's path.
void BM_TrivialRunAtAClientsPace(benchmark::State& state) {
  Instance instance(engine(), kModeExecute);
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    state.ResumeTiming();
    auto result = instance.Exec(base::Context(), "return 1", {});
    if (!result || *result != "1") state.SkipWithError("unexpected result");
  }
}
BENCHMARK(BM_TrivialRunAtAClientsPace)->Unit(benchmark::kMillisecond);

// The same without the instance's hardening and console shim: the runner alone.
void BM_TrivialRunBareRunner(benchmark::State& state) {
  Runner runner(engine());
  for (auto _ : state) {
    auto result = runner.Run(base::Context(), "return 1");
    if (!result) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_TrivialRunBareRunner)->Unit(benchmark::kMillisecond);

// One run awaiting a host function 1,000 times in a row.
void BM_ThousandHostCalls(benchmark::State& state) {
  Instance instance(engine(), kModeExecute);
  Invocation invocation;
  invocation.call_tool = [](const base::Context&, const AsyncArgs& args) {
    return base::Result<AsyncValue>(AsyncValue{args.Value(1), {}});
  };
  for (auto _ : state) {
    auto result = instance.Exec(base::Context(),
                                "let s = 0;\n"
                                "for (let i = 0; i < 1000; i++) s += await callTool('srv__t', i);\n"
                                "return s;",
                                invocation);
    if (!result || *result != "499500") state.SkipWithError("unexpected result");
  }
}
BENCHMARK(BM_ThousandHostCalls)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qov::sandbox
