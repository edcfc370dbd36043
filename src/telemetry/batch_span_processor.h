// The batching span processor: ending a span costs a queue insertion; a background
// thread sends the queue to the exporter in batches.
//
// A batch leaves when it is full or when the schedule delay has passed since the last
// one; each export is bounded by the export time-out. A full queue drops new spans
// rather than blocking the code that ends them. Shutdown sends everything still queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/span_data.h"

namespace qov::telemetry {

struct BatchSpanProcessorOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;  // at most max_queue_size
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  ErrorHandler on_error{};  // failed background exports; may be empty
};

// The defaults, each replaced by its standard variable when that holds a positive
// integer (OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_MAX_EXPORT_BATCH_SIZE, and the two delays
// in milliseconds: OTEL_BSP_SCHEDULE_DELAY, OTEL_BSP_EXPORT_TIMEOUT).
BatchSpanProcessorOptions BatchSpanProcessorOptionsFromEnv();

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options);
  // Without a shutdown first, what is queued is dropped and a running export aborted.
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void OnEnd(SpanData span) override;
  // Exports what is queued, then shuts the exporter down. When `ctx` ends first the
  // running export is aborted and its error returned. Later calls do nothing.
  base::Error Shutdown(const base::Context& ctx) override;

 private:
  void run();
  base::Error exportBatch(std::vector<SpanData> batch);

  const std::unique_ptr<SpanExporter> exporter_;
  const BatchSpanProcessorOptions options_;
  // The parent of every export's context: cancelled to abort exports at once.
  const base::CancelableContext exports_;

  std::mutex mu_;
  std::condition_variable wake_;  // with mu_: a full batch, or stopping
  std::deque<SpanData> queue_;    // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  bool discard_ = false;          // guarded by mu_: stop without sending the queue
  base::Error drain_err_;         // written by the worker before it exits; read after join
  std::thread worker_;
};

}  // namespace qov::telemetry
