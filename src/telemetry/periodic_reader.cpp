#include "telemetry/periodic_reader.h"

namespace qov::telemetry {

PeriodicReader::PeriodicReader(std::unique_ptr<MetricExporter> exporter,
                               PeriodicReaderOptions options)
    : exporter_(std::move(exporter)),
      options_(std::move(options)),
      exports_(base::WithCancel(base::Context::Background())) {}

PeriodicReader::~PeriodicReader() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  exports_.cancel();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PeriodicReader::Register(MetricProducer* producer) {
  std::lock_guard lock(mu_);
  if (producer_ || stopping_) return;
  producer_ = producer;
  worker_ = std::thread([this] { run(); });
}

base::Error PeriodicReader::collectAndExport(const base::Context& parent) {
  ResourceMetrics metrics =
      producer_->Collect([this](InstrumentKind kind) { return exporter_->TemporalityFor(kind); });
  if (metrics.Empty()) return {};
  auto [ctx, cancel] = base::WithTimeout(parent, options_.export_timeout);
  base::Error err = exporter_->Export(ctx, metrics);
  cancel();
  return err;
}

void PeriodicReader::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto next = base::Clock::now() + options_.interval;
    if (wake_.wait_until(lock, next, [&] { return stopping_; })) return;
    lock.unlock();
    base::Error err = collectAndExport(exports_.ctx);
    if (err && options_.on_error) options_.on_error(err);
    lock.lock();
  }
}

base::Error PeriodicReader::Shutdown(const base::Context& ctx) {
  bool registered;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return {};
    shut_down_ = true;
    stopping_ = true;
    registered = producer_ != nullptr;
  }
  wake_.notify_all();
  base::Error err;
  {
    // A collection running now is aborted when `ctx` ends; the last one runs under `ctx`.
    base::DoneCallback abort = ctx.OnDone([this] { exports_.cancel(); });
    if (worker_.joinable()) worker_.join();
  }
  if (registered) err = collectAndExport(ctx);
  base::Error shut = exporter_->Shutdown(ctx);
  if (!err) err = shut;
  // Ending the caller's context is what cut the exports short: that is the failure.
  if (ctx.Err()) return ctx.Err();
  return err;
}

}  // namespace qov::telemetry
