// Channel<T>: a bounded FIFO between threads, with waits that honour a context.
//
// Senders wait for room, receivers for an item; both give up when their context ends.
// Closing is for the sending side: it fails later and waiting sends with
// kErrChannelClosed, while receivers still drain what was queued before they, too,
// get kErrChannelClosed. An operation that can complete at once completes, even
// under a context that has already ended.
//
//   Channel<Job> jobs(16);
//   if (Error err = jobs.Send(ctx, std::move(job))) return err;
//   while (auto job = jobs.Receive(ctx)) Run(*job);
//
// T may be move-only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wait.h"

namespace qov::base {

// "channel closed": a send on a closed channel, a receive on a closed and drained one.
extern const Error kErrChannelClosed;

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {
    QOV_CHECK(capacity_ >= 1, "qov::base::Channel: capacity must be at least 1");
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` if there is room; false (and `value` dropped) when full or closed.
  bool TryOffer(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    pushLocked(std::move(value));
    return true;
  }

  // Waits for room, then queues `value`. kErrChannelClosed once closed (also while
  // waiting), ctx.Err() when the context ends first.
  Error Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    if (!WaitOrDone(ctx, lock, not_full_, [&] { return closed_ || items_.size() < capacity_; }))
      return ctx.Err();
    if (closed_) return kErrChannelClosed;
    pushLocked(std::move(value));
    return {};
  }

  // Waits for an item. After Close the queued items still come out, then
  // kErrChannelClosed; ctx.Err() when the context ends first.
  Result<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!WaitOrDone(ctx, lock, not_empty_, [&] { return closed_ || !items_.empty(); }))
      return Fail(ctx.Err());
    if (!items_.empty()) return popLocked();
    return Fail(kErrChannelClosed);
  }

  // The oldest item, if any; never waits.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Idempotent; wakes every waiting sender and receiver.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // A woken waiter always takes the item or the room it was woken for, so waking
  // one waiter per change loses no wake-up.
  void pushLocked(T value) {
    items_.push_back(std::move(value));
    not_empty_.notify_one();
  }
  T popLocked() {
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;   // with mu_
  std::condition_variable not_empty_;  // with mu_
  std::deque<T> items_;                // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

}  // namespace qov::base
