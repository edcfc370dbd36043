#include "telemetry/batch_span_processor.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace qov::telemetry {

namespace {

// A positive integer from the environment, else `fallback`.
int64_t positiveFromEnv(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (!text) return fallback;
  std::string_view v(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return fallback;
  return n;
}

}  // namespace

BatchSpanProcessorOptions BatchSpanProcessorOptionsFromEnv() {
  BatchSpanProcessorOptions o;
  o.max_queue_size = size_t(positiveFromEnv("OTEL_BSP_MAX_QUEUE_SIZE", int64_t(o.max_queue_size)));
  o.max_export_batch_size =
      size_t(positiveFromEnv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", int64_t(o.max_export_batch_size)));
  o.schedule_delay = std::chrono::milliseconds(
      positiveFromEnv("OTEL_BSP_SCHEDULE_DELAY", o.schedule_delay.count()));
  o.export_timeout = std::chrono::milliseconds(
      positiveFromEnv("OTEL_BSP_EXPORT_TIMEOUT", o.export_timeout.count()));
  return o;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions options)
    : exporter_(std::move(exporter)),
      options_([&] {
        if (options.max_queue_size < 1) options.max_queue_size = 1;
        options.max_export_batch_size =
            std::clamp<size_t>(options.max_export_batch_size, 1, options.max_queue_size);
        return std::move(options);
      }()),
      exports_(base::WithCancel(base::Context::Background())) {
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    discard_ = true;
  }
  exports_.cancel();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= options_.max_queue_size) return;
  queue_.push_back(std::move(span));
  if (queue_.size() >= options_.max_export_batch_size) wake_.notify_one();
}

base::Error BatchSpanProcessor::exportBatch(std::vector<SpanData> batch) {
  auto [ctx, cancel] = base::WithTimeout(exports_.ctx, options_.export_timeout);
  base::Error err = exporter_->ExportSpans(ctx, std::move(batch));
  cancel();
  return err;
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mu_);
  auto take = [&] {
    size_t n = std::min(queue_.size(), options_.max_export_batch_size);
    std::vector<SpanData> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  };
  auto next = base::Clock::now() + options_.schedule_delay;
  for (;;) {
    wake_.wait_until(lock, next,
                     [&] { return stopping_ || queue_.size() >= options_.max_export_batch_size; });
    if (stopping_) break;
    if (!queue_.empty()) {
      std::vector<SpanData> batch = take();
      lock.unlock();
      base::Error err = exportBatch(std::move(batch));
      if (err && options_.on_error) options_.on_error(err);
      lock.lock();
    }
    // A queue that filled up meanwhile goes at once; otherwise wait out the delay.
    if (queue_.size() < options_.max_export_batch_size)
      next = base::Clock::now() + options_.schedule_delay;
  }
  while (!discard_ && !queue_.empty()) {
    std::vector<SpanData> batch = take();
    lock.unlock();
    base::Error err = exportBatch(std::move(batch));
    lock.lock();
    if (err && !drain_err_) drain_err_ = err;
  }
}

base::Error BatchSpanProcessor::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    stopping_ = true;
  }
  wake_.notify_all();
  {
    base::DoneCallback abort = ctx.OnDone([this] { exports_.cancel(); });
    worker_.join();
  }
  base::Error err = drain_err_;
  base::Error shut = exporter_->Shutdown(ctx);
  if (!err) err = shut;
  // Ending the caller's context is what cut the exports short: that is the failure.
  if (ctx.Err()) return ctx.Err();
  return err;
}

}  // namespace qov::telemetry
