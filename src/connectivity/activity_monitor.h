// Watches a child's initialisation for signs of life.
//
// A child's MCP handshake is not cut off at a short fixed time: the monitor cancels it
// only when the child shows no sign of life for a whole idle window, and every chunk
// the child writes to standard output or standard error pushes the window forward. The
// server service's overall init time-out still bounds the whole start. Traffic from the
// gateway to the child never counts; activity after the handshake is ignored (the
// monitor is disarmed by then).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/writer.h"

namespace qov::connectivity {

// The idle window of every stdio start.
inline constexpr std::chrono::seconds kInitIdleWindow{180};

class InitActivityMonitor {
 public:
  // `cancel` cancels the handshake of the start being watched; it is called at most
  // once, on the monitor's own thread, without the monitor's lock.
  InitActivityMonitor(std::chrono::nanoseconds idle, std::function<void()> cancel);
  // Disarms and joins the watcher.
  ~InitActivityMonitor();
  InitActivityMonitor(const InitActivityMonitor&) = delete;
  InitActivityMonitor& operator=(const InitActivityMonitor&) = delete;

  // Starts the window now and the watcher with it. Once per monitor.
  void Arm();
  // Stops the window and waits for the watcher to end. Harmless when repeated.
  void Disarm();
  // A sign of life: while armed, the window starts again from now.
  void Bump();
  // True once the window ended without activity (and the handshake was cancelled).
  bool DidTrip() const;

 private:
  void watch();

  const std::chrono::nanoseconds idle_;
  const std::function<void()> cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;        // with mu_: wakes the watcher on Disarm
  base::Clock::time_point deadline_;  // guarded by mu_
  bool armed_ = false;                // guarded by mu_
  bool tripped_ = false;              // guarded by mu_; never cleared
  bool stopped_ = false;              // guarded by mu_; Disarm was called
  std::mutex join_mu_;
  std::thread watcher_;  // guarded by join_mu_
};

// Counts every write as activity (whatever its length), then passes it on.
class MonitorWriter final : public base::Writer {
 public:
  MonitorWriter(std::shared_ptr<InitActivityMonitor> monitor, std::shared_ptr<base::Writer> next)
      : monitor_(std::move(monitor)), next_(std::move(next)) {}
  void Write(std::string_view bytes) override {
    monitor_->Bump();
    next_->Write(bytes);
  }

 private:
  std::shared_ptr<InitActivityMonitor> monitor_;
  std::shared_ptr<base::Writer> next_;
};

}  // namespace qov::connectivity
