#include "proxy/refresh_channel.h"

namespace qov::proxy {

void MergeRefresh(RefreshRequest& pending, const RefreshRequest& request) {
  pending.Forced = pending.Forced || request.Forced;
  pending.Retry = pending.Retry && request.Retry;
  if (pending.Kind != AttemptKind::kEstablishing) pending.Kind = request.Kind;
}

void RefreshQueue::Add(const RefreshRequest& request) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(request.Alias);
    if (it == pending_.end())
      pending_.emplace(request.Alias, request);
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
    logger_.Warn("refresh hop not wired", logging::String("server", request.Alias));
    return;
  }
  queue_->Add(request);
}

std::vector<RefreshRequest> RefreshChannel::DrainPending() const {
  return queue_ ? queue_->DrainPending() : std::vector<RefreshRequest>{};
}

}  // namespace qov::proxy
