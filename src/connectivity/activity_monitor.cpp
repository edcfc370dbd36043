#include "connectivity/activity_monitor.h"

namespace qov::connectivity {

InitActivityMonitor::InitActivityMonitor(std::chrono::nanoseconds idle,
                                         std::function<void()> cancel)
    : idle_(idle), cancel_(std::move(cancel)) {}

InitActivityMonitor::~InitActivityMonitor() { Disarm(); }

void InitActivityMonitor::Arm() {
  {
    std::lock_guard lock(mu_);
    if (armed_ || tripped_ || stopped_) return;
    armed_ = true;
    deadline_ = base::Clock::now() + idle_;
  }
  std::lock_guard join(join_mu_);
  if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
}

void InitActivityMonitor::Disarm() {
  {
    std::lock_guard lock(mu_);
    armed_ = false;
    stopped_ = true;
  }
  cv_.notify_all();
  std::lock_guard join(join_mu_);
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void InitActivityMonitor::Bump() {
  std::lock_guard lock(mu_);
  if (armed_) deadline_ = base::Clock::now() + idle_;
}

bool InitActivityMonitor::DidTrip() const {
  std::lock_guard lock(mu_);
  return tripped_;
}

void InitActivityMonitor::watch() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!armed_) return;
    const base::Clock::time_point deadline = deadline_;
    cv_.wait_until(lock, deadline, [&] { return stopped_; });
    if (stopped_ || !armed_) return;
    // Against the current deadline: activity since the wake-up keeps the window open.
    // At exactly the deadline the window has ended.
    if (base::Clock::now() < deadline_) continue;
    armed_ = false;
    tripped_ = true;
    break;
  }
  lock.unlock();
  cancel_();
}

}  // namespace qov::connectivity
