// The periodic metric reader: a background thread collects and exports the provider's
// metrics at a fixed interval, and once more at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/metric_data.h"

namespace qov::telemetry {

struct PeriodicReaderOptions {
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds export_timeout{30000};
  ErrorHandler on_error{};  // failed background exports; may be empty
};

class PeriodicReader final : public MetricReader {
 public:
  PeriodicReader(std::unique_ptr<MetricExporter> exporter, PeriodicReaderOptions options);
  // Without a shutdown first, a running export is aborted and nothing more is sent.
  ~PeriodicReader() override;
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  // Starts the collection thread.
  void Register(MetricProducer* producer) override;
  // Stops the thread, collects and exports a last time, then shuts the exporter down,
  // all within `ctx`. Later calls do nothing.
  base::Error Shutdown(const base::Context& ctx) override;

 private:
  void run();
  base::Error collectAndExport(const base::Context& parent);

  const std::unique_ptr<MetricExporter> exporter_;
  const PeriodicReaderOptions options_;
  const base::CancelableContext exports_;  // cancelled to abort exports at once

  MetricProducer* producer_ = nullptr;  // set once by Register
  std::mutex mu_;
  std::condition_variable wake_;  // with mu_: stopping
  bool stopping_ = false;         // guarded by mu_
  bool shut_down_ = false;        // guarded by mu_
  std::thread worker_;
};

}  // namespace qov::telemetry
