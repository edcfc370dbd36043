#include "proxy/readiness.h"

#include <fmt/core.h>

#include "lifecycle/health.h"

namespace qov::proxy {

using lifecycle::Readiness;

base::Result<std::string_view> String(AttemptKind kind) {
  switch (kind) {
    case AttemptKind::kEstablishing:
      return "establishing";
    case AttemptKind::kRefreshing:
      return "refreshing";
  }
  return base::Fail(base::Errorf("unhandled AttemptKind({})", static_cast<int>(kind)));
}

namespace {
class HealthReadiness final : public ReadinessWriter {
 public:
  explicit HealthReadiness(std::shared_ptr<lifecycle::HealthRegistry> h) : health_(std::move(h)) {}
  void SetReadiness(std::string_view alias, Readiness readiness) override {
    health_->SetReadiness(alias, readiness);
  }

 private:
  std::shared_ptr<lifecycle::HealthRegistry> health_;
};
}  // namespace

std::shared_ptr<ReadinessWriter> NewReadinessWriter(
    std::shared_ptr<lifecycle::HealthRegistry> health) {
  return std::make_shared<HealthReadiness>(std::move(health));
}

ReadinessTracker::ReadinessTracker(std::shared_ptr<ReadinessWriter> writer)
    : writer_(std::move(writer)) {}

namespace {
Readiness readinessOf(bool completed, bool in_flight) {
  return completed   ? Readiness::kDiscovered
         : in_flight ? Readiness::kDiscovering
                     : Readiness::kDiscoveryFailed;
}
}  // namespace

uint64_t ReadinessTracker::BeginAttempt(std::string_view alias, AttemptKind kind) {
  std::unique_lock lock(mu_);
  auto it = servers_.find(alias);
  if (it == servers_.end()) it = servers_.emplace(std::string(alias), ServerReadiness{}).first;
  ServerReadiness& s = it->second;
  ++s.seq;
  s.in_flight = true;
  s.attempted = true;
  if (kind == AttemptKind::kEstablishing) s.record = {};
  const uint64_t seq = s.seq;
  markLocked(it->first);
  writeMarkedLocked(lock);
  return seq;
}

void ReadinessTracker::CompleteAttempt(std::string_view alias, uint64_t attempt,
                                       DiscoveryRecord record) {
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(alias);
    if (it == servers_.end() || it->second.seq != attempt) return;
    it->second.in_flight = false;
    it->second.record = record;
    markLocked(it->first);
    writeMarkedLocked(lock);
  }
  (void)settled_.TryOffer(true);
}

bool ReadinessTracker::AttemptCurrent(std::string_view alias, uint64_t attempt) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(alias);
  return it != servers_.end() && it->second.seq == attempt;
}

bool ReadinessTracker::AttemptSettled(std::string_view alias) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(alias);
  return it != servers_.end() && it->second.attempted && !it->second.in_flight;
}

void ReadinessTracker::Reevaluate() {
  std::unique_lock lock(mu_);
  for (const auto& [alias, s] : servers_)
    if (s.attempted) markLocked(alias);
  writeMarkedLocked(lock);
}

void ReadinessTracker::markLocked(const std::string& alias) {
  if (writer_) marked_.insert(alias);
}

void ReadinessTracker::writeMarkedLocked(std::unique_lock<std::mutex>& lock) {
  if (writing_) return;  // the thread that is writing takes the new marks up too
  writing_ = true;
  while (!marked_.empty()) {
    std::string alias = std::move(marked_.extract(marked_.begin()).value());
    auto it = servers_.find(alias);
    if (it == servers_.end()) continue;
    Readiness readiness = readinessOf(it->second.record.completed, it->second.in_flight);
    lock.unlock();
    writer_->SetReadiness(alias, readiness);
    lock.lock();
  }
  writing_ = false;
}

}  // namespace qov::proxy
