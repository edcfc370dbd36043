#include "lifecycle/health.h"

#include <algorithm>
#include <atomic>

namespace qov::lifecycle {

struct HealthRegistry::Listeners {
  struct Listener {
    std::string alias;
    std::shared_ptr<base::Signal> signal;
  };
  std::mutex mu;
  std::map<uint64_t, Listener> by_number;  // guarded by mu
  std::atomic<uint64_t> counter{0};
};

HealthRegistry::HealthRegistry() : listeners_(std::make_shared<Listeners>()) {}

HealthRegistry::Entry& HealthRegistry::entryLocked(std::string_view alias) {
  auto it = entries_.find(alias);
  if (it == entries_.end()) it = entries_.emplace(std::string(alias), Entry{}).first;
  return it->second;
}

HealthRegistry::Observers HealthRegistry::observers() const {
  std::lock_guard lock(observers_mu_);
  return observers_;
}

void HealthRegistry::RecordTransition(std::string_view alias, State state, std::string_view reason,
                                      std::string_view message) {
  {
    std::unique_lock lock(mu_);
    Entry& e = entryLocked(alias);
    Transition t{std::chrono::system_clock::now(),
                 e.state,
                 e.reason,
                 state,
                 std::string(reason),
                 std::string(message)};
    e.state = state;
    if (state == State::kRunning) e.restart = {};
    e.reason = std::string(reason);
    e.message = std::string(message);
    ++e.generation;
    e.transitions.push_back(std::move(t));
    if (e.transitions.size() > kKeptTransitions) e.transitions.pop_front();
    ++e.total;
  }
  std::vector<std::shared_ptr<base::Signal>> fired;
  {
    std::lock_guard lock(listeners_->mu);
    for (auto it = listeners_->by_number.begin(); it != listeners_->by_number.end();) {
      if (it->second.alias == alias) {
        fired.push_back(std::move(it->second.signal));
        it = listeners_->by_number.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& signal : fired) signal->Close();
}

void HealthRegistry::SetReadiness(std::string_view alias, Readiness readiness) {
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(alias);
    if (it == entries_.end()) return;
    it->second.readiness = readiness;
  }
  if (auto fn = observers().on_readiness) fn(alias, readiness);
}

void HealthRegistry::SetRestartPlan(std::string_view alias, RestartPlan plan) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(alias);
  if (it != entries_.end()) it->second.restart = plan;
}

TransitionListener HealthRegistry::OnTransition(const base::Context&, std::string_view alias) {
  auto signal = std::make_shared<base::Signal>();
  const uint64_t number = ++listeners_->counter;
  {
    std::lock_guard lock(listeners_->mu);
    listeners_->by_number.emplace(number, Listeners::Listener{std::string(alias), signal});
  }
  if (auto fn = observers().on_listen) fn(alias);
  std::weak_ptr<Listeners> weak = listeners_;
  return {signal, [weak, number] {
            if (auto set = weak.lock()) {
              std::lock_guard lock(set->mu);
              set->by_number.erase(number);
            }
          }};
}

std::shared_ptr<RingBuffer> HealthRegistry::GetOrCreateBuffer(std::string_view alias) {
  std::unique_lock lock(mu_);
  Entry& e = entryLocked(alias);
  if (!e.stderr_ring) e.stderr_ring = std::make_shared<RingBuffer>(kStderrRingSize);
  return e.stderr_ring;
}

std::optional<HealthSnapshot> HealthRegistry::Snapshot(std::string_view alias, int64_t offset,
                                                       int64_t limit) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(alias);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (limit <= 0) limit = 20;
  if (offset < 0) offset = 0;
  const int64_t total = e.total;
  const int64_t end = std::max<int64_t>(total - offset, 0);
  const int64_t start = std::max<int64_t>(end - limit, 0);
  // Transition number i (0-based, of all recorded) sits at i - first_kept in the deque.
  const int64_t first_kept = total - int64_t(e.transitions.size());
  HealthSnapshot s;
  s.generation = e.generation;
  s.state = e.state;
  s.reason = e.reason;
  s.message = e.message;
  s.readiness = e.state == State::kRunning ? e.readiness : Readiness::kNone;
  s.total_transitions = total;
  s.restart = e.restart;
  for (int64_t i = std::max(start, first_kept); i < end; ++i)
    s.transitions.push_back(e.transitions[size_t(i - first_kept)]);
  return s;
}

StateReading HealthRegistry::CurrentState(std::string_view alias) const {
  StateReading r;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(alias);
    if (it != entries_.end()) {
      const Entry& e = it->second;
      r = {e.state, e.reason, e.generation,
           e.state == State::kRunning ? e.readiness : Readiness::kNone, true};
    }
  }
  if (auto fn = observers().on_current_state) fn(alias);
  return r;
}

void HealthRegistry::Delete(std::string_view alias) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(alias);
  if (it != entries_.end()) entries_.erase(it);
}

std::vector<std::string> HealthRegistry::Aliases() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [alias, entry] : entries_) out.push_back(alias);
  return out;
}

void HealthRegistry::SetOnReadiness(ReadinessObserver fn) {
  std::lock_guard lock(observers_mu_);
  observers_.on_readiness = std::move(fn);
}

void HealthRegistry::SetOnListen(AliasObserver fn) {
  std::lock_guard lock(observers_mu_);
  observers_.on_listen = std::move(fn);
}

void HealthRegistry::SetOnCurrentState(AliasObserver fn) {
  std::lock_guard lock(observers_mu_);
  observers_.on_current_state = std::move(fn);
}

std::shared_ptr<HealthRegistry> ProvideHealthRegistry(const base::Context& ctx) {
  auto registry = std::make_shared<HealthRegistry>();
  if (const ReadinessObserver* observer = ctx.Value(kReadinessObserverKey))
    registry->SetOnReadiness(*observer);
  if (const HealthRegistrySink* sink = ctx.Value(kHealthRegistrySinkKey); sink && *sink)
    (void)(*sink)->TryOffer(registry);
  return registry;
}

}  // namespace qov::lifecycle
