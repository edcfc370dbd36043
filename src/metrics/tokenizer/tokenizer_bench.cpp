// Counting throughput of the o200k_base counter. The corpus is the file named by
// QOV_TOKENIZER_BENCH_CORPUS (scripts/bench/tokenizer.mjs writes one and runs the same
// corpus through the npm counters), else a built-in mix of tool schemas and prose.
//
//   build/bench/src/metrics/tokenizer/qov_metrics_tokenizer_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics/tokenizer/tokenizer.h"

namespace qov::metrics::tokenizer {
namespace {

// Resident set size in bytes, from /proc/self/statm.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * 4096.0;
}

// Restarts the kernel's peak resident set size (VmHWM) at the current size, and reads it.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return 0;
}

const std::string& corpus() {
  static const std::string text = [] {
    if (const char* path = std::getenv("QOV_TOKENIZER_BENCH_CORPUS")) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    std::string out;
    const std::string schema =
        R"({"name":"files__read_file","description":"Read the complete contents of a file from )"
        R"(the file system. Handles various text encodings and provides detailed error messages.",)"
        R"("inputSchema":{"type":"object","properties":{"path":{"type":"string","description":)"
        R"("Absolute path of the file"},"head":{"type":"number","minimum":0}},"required":["path"],)"
        R"("additionalProperties":false},"annotations":{"readOnlyHint":true}})";
    const std::string prose =
        "The gateway keeps every downstream server behind one surface. It's measured in tokens: "
        "what the model would have read without code mode, and what it read instead.\n\n";
    for (int i = 0; out.size() < 2 * 1024 * 1024; ++i) {
      out += i % 2 ? schema : prose;
      out += std::to_string(i);
    }
    return out;
  }();
  return text;
}

Tokenizer tokenizer() {
  auto tok = New();
  if (!tok) std::abort();
  return *tok;
}

void BM_CountCorpus(benchmark::State& state) {
  const std::string& text = corpus();
  // Taken once, before the first count: what the table's pages and the scratch of
  // counting add, whichever run of this function is reported.
  static const double before = [] {
    resetPeakResident();
    return residentBytes();
  }();
  Tokenizer tok = tokenizer();
  int64_t tokens = 0;
  for (auto _ : state) {
    tokens = tok.Count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["tokens"] = double(tokens);
  state.counters["corpus_mb"] = double(text.size()) / 1e6;
  state.counters["rss_added_mb"] = std::max(0.0, peakResidentBytes() - before) / 1e6;
}
BENCHMARK(BM_CountCorpus)->Unit(benchmark::kMillisecond);

// One word without spaces: a single piece of n bytes, so the merge itself must stay
// near linear.
void BM_CountNoSpaces(benchmark::State& state) {
  std::string text;
  uint32_t x = 12345;
  for (int64_t i = 0; i < state.range(0); ++i) {
    x = x * 1103515245u + 12345u;
    text += char('a' + (x >> 16) % 26);
  }
  Tokenizer tok = tokenizer();
  // Once, before the first long word: the allocator keeps freed scratch resident for
  // the next count, so later runs would show nothing added.
  static const double before = [] {
    resetPeakResident();
    return residentBytes();
  }();
  for (auto _ : state) benchmark::DoNotOptimize(tok.Count(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["rss_added_mb"] = std::max(0.0, peakResidentBytes() - before) / 1e6;
}
BENCHMARK(BM_CountNoSpaces)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qov::metrics::tokenizer
