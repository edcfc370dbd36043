#include "proxy/refresh_channel.h"

namespace qov::proxy {

void MergeRefresh(RefreshRequest& pending, const RefreshRequest& request) {
  pending.forced = pending.forced || request.forced;
  pending.retry = pending.retry && request.retry;
  if (pending.kind != AttemptKind::kEstablishing) pending.kind = request.kind;
}

void RefreshQueue::Add(const RefreshRequest& request) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(request.alias);
    if (it == pending_.end())
      pending_.emplace(request.alias, request);
    else
      MergeRefresh(it->second, request);
  }
  (void)wake_.TryOffer(true);
}

std::vector<RefreshRequest> RefreshQueue::DrainPending() {
  std::lock_guard lock(mu_);
  std::vector<RefreshRequest> out;
  out.reserve(pending_.size());
  for (auto& [_, request] : pending_) out.push_back(std::move(request));
  pending_.clear();
  return out;
}

void RefreshChannel::Add(const RefreshRequest& request) const {
  if (!queue_) {
    logger_.Warn("refresh hop not wired", logging::String("server", request.alias));
    return;
  }
  queue_->Add(request);
}

std::vector<RefreshRequest> RefreshChannel::DrainPending() const {
  return queue_ ? queue_->DrainPending() : std::vector<RefreshRequest>{};
}

}  // namespace qov::proxy
