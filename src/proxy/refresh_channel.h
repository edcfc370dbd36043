// The refresh queue: requests to re-list a server's capabilities, merged per alias.
//
// Whoever learns that a server's capabilities may have changed (a list_changed
// notification, a new session, a stale or failed listing) adds a request; the refresh
// service drains them when woken. Requests for one alias merge into one, so a burst of
// notifications costs one listing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "logging/logger.h"
#include "proxy/readiness.h"

namespace qov::proxy {

struct RefreshRequest {
  std::string alias;
  bool forced = false;  // re-list even when the index already describes the live session
  AttemptKind kind = AttemptKind::kRefreshing;
  bool retry = false;  // this is the one retry of a failed refresh
};

// Merges `request` into `pending` (same alias): forced if either is, a retry only if
// both are, establishing if either is.
void MergeRefresh(RefreshRequest& pending, const RefreshRequest& request);

class RefreshQueue {
 public:
  RefreshQueue() = default;
  RefreshQueue(const RefreshQueue&) = delete;
  RefreshQueue& operator=(const RefreshQueue&) = delete;

  void Add(const RefreshRequest& request);
  // One request per pending alias, in no particular order; the queue is left empty.
  std::vector<RefreshRequest> DrainPending();
  // Gets a value after additions; any number between two receives leave one.
  base::Channel<bool>& Wake() { return wake_; }

 private:
  std::mutex mu_;
  std::map<std::string, RefreshRequest, std::less<>> pending_;  // guarded by mu_
  base::Channel<bool> wake_{1};
};

// The handle senders and the refresh service use. Without a queue it only logs.
class RefreshChannel {
 public:
  explicit RefreshChannel(std::shared_ptr<RefreshQueue> queue = nullptr,
                          logging::Logger logger = logging::Default())
      : queue_(std::move(queue)), logger_(std::move(logger)) {}
  void Add(const RefreshRequest& request) const;
  // Null without a queue.
  base::Channel<bool>* Signal() const { return queue_ ? &queue_->Wake() : nullptr; }
  std::vector<RefreshRequest> DrainPending() const;

 private:
  std::shared_ptr<RefreshQueue> queue_;
  logging::Logger logger_;
};

}  // namespace qov::proxy
