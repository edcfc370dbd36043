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

uint64_t ReadinessTracker::BeginAttempt(std::string_view alias, AttemptKind kind) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(alias);
  if (it == servers_.end()) it = servers_.emplace(std::string(alias), ServerReadiness{}).first;
  ServerReadiness& s = it->second;
  ++s.seq;
  s.in_flight = true;
  s.attempted = true;
  if (kind == AttemptKind::kEstablishing) s.record = {};
  if (writer_)
    writer_->SetReadiness(alias,
                          s.record.completed ? Readiness::kDiscovered : Readiness::kDiscovering);
  return s.seq;
}

void ReadinessTracker::CompleteAttempt(std::string_view alias, uint64_t attempt,
                                       DiscoveryRecord record) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(alias);
  if (it == servers_.end() || it->second.seq != attempt) return;
  it->second.in_flight = false;
  it->second.record = record;
  if (writer_)
    writer_->SetReadiness(alias,
                          record.completed ? Readiness::kDiscovered : Readiness::kDiscoveryFailed);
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
  std::lock_guard lock(mu_);
  if (!writer_) return;
  for (const auto& [alias, s] : servers_) {
    if (!s.attempted) continue;
    writer_->SetReadiness(alias, s.record.completed ? Readiness::kDiscovered
                                 : s.in_flight      ? Readiness::kDiscovering
                                                    : Readiness::kDiscoveryFailed);
  }
}

}  // namespace qov::proxy
