/*
 * Times single log calls through a line handler whose writer throws the text away, so formatting
 * and locking count but output does not. Two benchmarks log the same record as text and as JSON;
 * the third logs below the threshold.
 */
#include <benchmark/benchmark.h>

#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "logging/logger.h"

namespace qov::logging {
namespace {

using namespace std::chrono_literals;

class NullWriter final : public base::Writer {
 public:
  // Handing the pointer to DoNotOptimize keeps the compiler from treating the text as unused.
  void Write(std::string_view text) override { benchmark::DoNotOptimize(text.data()); }
};

Logger nullLogger(std::shared_ptr<const Formatter> formatter) {
  return Logger(std::make_shared<LineHandler>(
      std::move(formatter), Level::kInfo,
      std::vector<std::shared_ptr<base::Writer>>{std::make_shared<NullWriter>()}));
}

void BM_TextRecordFourAttrs(benchmark::State& state) {
  // The component is attached before the loop, so deriving the logger is not timed.
  Logger log = nullLogger(NewTextFormatter()).Component("proxy");
  for (auto _ : state)
    log.Info("request finished", String("method", "tools/call"), Int("status", 200),
             Duration("duration", 1500us), Bool("cached", false));
}
BENCHMARK(BM_TextRecordFourAttrs);

void BM_JsonRecordFourAttrs(benchmark::State& state) {
  Logger log = nullLogger(NewJsonFormatter()).Component("proxy");
  for (auto _ : state)
    log.Info("request finished", String("method", "tools/call"), Int("status", 200),
             Duration("duration", 1500us), Bool("cached", false));
}
BENCHMARK(BM_JsonRecordFourAttrs);

void BM_DisabledLevel(benchmark::State& state) {
  Logger log = nullLogger(NewTextFormatter());
  // Debug is below the handler's kInfo, so Log returns after the Enabled call; the Int attribute
  // is still built on each pass.
  for (auto _ : state) log.Debug("detail", Int("n", 1));
}
BENCHMARK(BM_DisabledLevel);

}  // namespace
}  // namespace qov::logging
