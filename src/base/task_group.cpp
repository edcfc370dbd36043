#include "base/task_group.h"

#include <exception>
#include <system_error>

#include <fmt/core.h>

#include "base/check.h"

namespace qov::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::SetLimit(int n) {
  std::lock_guard lock(mu_);
  QOV_CHECK(n != 0, "qov::base::TaskGroup: a limit of 0 would block Go forever");
  QOV_CHECK(active_ == 0,
            fmt::format("qov::base::TaskGroup: limit changed while {} tasks are running", active_));
  limit_ = n < 0 ? -1 : n;
  slot_free_.notify_all();
}

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mu_);
    slot_free_.wait(lock, [&] { return limit_ < 0 || active_ < limit_; });
    // Threads that have finished are joined here, so a long-lived group holds only
    // the threads still running.
    finished = takeFinishedLocked();
    uint64_t id = next_id_++;
    try {
      // The task reports itself finished under mu_, so only after it is listed here.
      threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] { run(id, fn); }));
      ++active_;
    } catch (const std::system_error& e) {
      lock.unlock();
      fail(Errorf("starting task: {}", e.what()));
    }
  }
  for (std::thread& t : finished) t.join();
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      for (auto& [id, t] : threads_) threads.push_back(std::move(t));
      threads_.clear();
      finished_.clear();
    }
    for (std::thread& t : threads) t.join();
  }
  Error err;
  {
    std::lock_guard lock(mu_);
    err = first_err_;
  }
  cancel_(err);
  return err;
}

void TaskGroup::run(uint64_t id, const std::function<Error(const Context&)>& fn) {
  Error err;
  try {
    err = fn(ctx_);
  } catch (const std::exception& e) {
    err = Errorf("task panicked: {}", e.what());
  } catch (...) {
    err = Error::New("task panicked: unknown exception");
  }
  if (err) fail(std::move(err));
  // Notified under mu_: once listed as finished, this thread may be joined by Go on
  // another thread while Wait returns, so it must not touch the group after unlocking.
  std::lock_guard lock(mu_);
  --active_;
  finished_.push_back(id);
  slot_free_.notify_one();
}

void TaskGroup::fail(Error err) {
  {
    std::lock_guard lock(mu_);
    if (first_err_) return;
    first_err_ = err;
  }
  cancel_(std::move(err));
}

std::vector<std::thread> TaskGroup::takeFinishedLocked() {
  std::vector<std::thread> out;
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;  // already taken by Wait
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  return out;
}

}  // namespace qov::base
