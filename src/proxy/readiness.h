// Discovery readiness per server: every discovery or refresh attempt is opened and
// closed here, so the health record shows how far listing got, and a completion that a
// newer attempt superseded is ignored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "lifecycle/state.h"

namespace qov::lifecycle {
class HealthRegistry;
}

namespace qov::proxy {

// Which steps of one discovery attempt passed.
struct DiscoveryRecord {
  bool tools_listed = false;
  bool prompts_listed = false;
  bool resources_listed = false;  // resources and resource templates together
  bool completed = false;
};

enum class AttemptKind : int {
  kEstablishing = 0,  // no entry yet, or a new session: earlier achievements are forgotten
  kRefreshing = 1,    // the earlier result stands while it runs
};
// "establishing", "refreshing"; any other value: "unhandled AttemptKind(%d)".
base::Result<std::string_view> String(AttemptKind kind);

// Where readiness goes (the health registry).
class ReadinessWriter {
 public:
  virtual ~ReadinessWriter() = default;
  virtual void SetReadiness(std::string_view alias, lifecycle::Readiness readiness) = 0;
};

// The health registry as a readiness writer.
std::shared_ptr<ReadinessWriter> NewReadinessWriter(
    std::shared_ptr<lifecycle::HealthRegistry> health);

class ReadinessTracker {
 public:
  explicit ReadinessTracker(std::shared_ptr<ReadinessWriter> writer);
  ReadinessTracker(const ReadinessTracker&) = delete;
  ReadinessTracker& operator=(const ReadinessTracker&) = delete;

  // Opens an attempt; the number to complete it with.
  uint64_t BeginAttempt(std::string_view alias, AttemptKind kind);
  // Closes the attempt, unless a newer one has begun since.
  void CompleteAttempt(std::string_view alias, uint64_t attempt, DiscoveryRecord record);
  bool AttemptCurrent(std::string_view alias, uint64_t attempt) const;
  // The alias has had an attempt and its latest one has completed.
  bool AttemptSettled(std::string_view alias) const;
  // Gets a value after completions; any number of them between two receives leave one.
  base::Channel<bool>& SettleSignal() { return settled_; }
  // Writes the readiness of every attempted alias again.
  void Reevaluate();

 private:
  struct ServerReadiness {
    uint64_t seq = 0;
    bool in_flight = false;
    bool attempted = false;
    DiscoveryRecord record;
  };

  // Marks the alias's readiness for writing (nothing is marked without a writer).
  void markLocked(const std::string& alias);
  // Writes the current readiness of every marked alias, releasing the lock for each
  // write, unless another thread is writing: that one writes them. Writes go out one at
  // a time and each writes the latest state, so the last write of an alias is its
  // current readiness.
  void writeMarkedLocked(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<ReadinessWriter> writer_;
  mutable std::mutex mu_;  // never held while writing to writer_
  std::map<std::string, ServerReadiness, std::less<>> servers_;  // guarded by mu_
  std::set<std::string> marked_;                                 // guarded by mu_
  bool writing_ = false;  // guarded by mu_; a thread is writing the marked aliases
  base::Channel<bool> settled_{1};
};

}  // namespace qov::proxy
