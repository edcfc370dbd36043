// The per-process table of downstream server health.
//
// One `HealthRegistry` lives for the whole process. The health observer records
// transitions and deletes entries; the readiness tracker sets readiness; the launch path
// writes each server's standard error into the alias's ring; everything else reads
// snapshots. Each alias's `generation` grows by one with every recorded transition, so
// a reader that remembers it can tell whether anything happened between two looks.
//
// Waiting for a server to settle without missing a transition: subscribe first
// (`OnTransition`), then read `CurrentState`, then wait on the signal, and subscribe
// anew after each firing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/signal.h"
#include "lifecycle/ring_buffer.h"
#include "lifecycle/state.h"

namespace qov::lifecycle {

struct Transition {
  std::chrono::system_clock::time_point at;
  State from_state = State::kStarting;
  std::string from_reason;
  State to_state = State::kStarting;
  std::string to_reason;
  std::string message;  // an error text, or empty
};

// The reconciler's back-off for a server that keeps failing, as the web app shows it:
// how many restarts the current burst has had, and when the next one is due (none when
// no restart is scheduled). A transition to running clears it.
struct RestartPlan {
  int64_t attempts = 0;
  std::optional<std::chrono::system_clock::time_point> next_at;
  bool operator==(const RestartPlan&) const = default;
};

// An independent copy of one alias's health.
struct HealthSnapshot {
  uint64_t generation = 0;
  State state = State::kStarting;
  std::string reason;
  std::string message;
  Readiness readiness = Readiness::kNone;  // kNone unless the state is running
  std::vector<Transition> transitions;     // the requested window, oldest first
  int64_t total_transitions = 0;           // every transition recorded for the alias
  RestartPlan restart;
};

// What `CurrentState` reads; all zero with found = false for an unknown alias.
struct StateReading {
  State state = State::kStarting;
  std::string reason;
  uint64_t generation = 0;
  Readiness readiness = Readiness::kNone;  // kNone unless the state is running
  bool found = false;
};

// A one-shot listener: `signal` closes at the alias's next transition. `cancel` removes
// the listener without closing the signal; it is harmless after the firing.
struct TransitionListener {
  std::shared_ptr<base::Signal> signal;
  std::function<void()> cancel;
};

using ReadinessObserver = std::function<void(std::string_view alias, Readiness readiness)>;
using AliasObserver = std::function<void(std::string_view alias)>;

class HealthRegistry;
using HealthRegistrySink = std::shared_ptr<base::Channel<std::shared_ptr<HealthRegistry>>>;

// Context values that `ProvideHealthRegistry` looks for (tests put them there; the
// program's start-up context carries neither): an observer installed as the readiness
// hook, and a channel that is offered the new registry without waiting.
inline const base::ContextKey<ReadinessObserver> kReadinessObserverKey{"readiness observer"};
inline const base::ContextKey<HealthRegistrySink> kHealthRegistrySinkKey{"health registry sink"};

class HealthRegistry {
 public:
  // How many transitions an alias keeps: a server that keeps failing for days would
  // otherwise grow its history without bound. `total_transitions` still counts all.
  static constexpr size_t kKeptTransitions = 1000;

  HealthRegistry();
  HealthRegistry(const HealthRegistry&) = delete;
  HealthRegistry& operator=(const HealthRegistry&) = delete;

  // Appends a transition (creating the entry when missing), overwrites state, reason and
  // message (empty texts clear them), adds one to the generation, then fires the alias's
  // listeners.
  void RecordTransition(std::string_view alias, State state, std::string_view reason,
                        std::string_view message);
  // Sets the readiness of an existing entry; an unknown alias is ignored.
  void SetReadiness(std::string_view alias, Readiness readiness);
  // Sets the restart plan of an existing entry; an unknown alias is ignored.
  void SetRestartPlan(std::string_view alias, RestartPlan plan);
  // Registers a one-shot listener for the alias's next transition. The context is not
  // consulted: a listener lives until it fires or is cancelled.
  TransitionListener OnTransition(const base::Context& ctx, std::string_view alias);
  // The alias's stderr ring (kStderrRingSize bytes), created with the entry when missing.
  // Every start of the alias gets the same ring, so earlier output stays until it is
  // overwritten. The ring outlives a `Delete` for whoever still writes to it.
  std::shared_ptr<RingBuffer> GetOrCreateBuffer(std::string_view alias);
  // A copy of the entry with a window of its history: `offset` counts back from the
  // newest transition (negative means 0), `limit` of 0 or less means 20. Unknown alias:
  // nullopt.
  std::optional<HealthSnapshot> Snapshot(std::string_view alias, int64_t offset,
                                         int64_t limit) const;
  StateReading CurrentState(std::string_view alias) const;
  // Removes the entry, its history and its ring.
  void Delete(std::string_view alias);
  // Every alias with an entry, in no particular order.
  std::vector<std::string> Aliases() const;

  // Observer hooks, absent by default; each is called after the registry's lock is
  // released: on readiness after a successful SetReadiness, on listen after a listener
  // was registered, on current state after every CurrentState.
  void SetOnReadiness(ReadinessObserver fn);
  void SetOnListen(AliasObserver fn);
  void SetOnCurrentState(AliasObserver fn);

 private:
  struct Entry {
    uint64_t generation = 0;
    State state = State::kStarting;
    std::string reason;
    std::string message;
    Readiness readiness = Readiness::kNone;
    std::deque<Transition> transitions;  // the newest kKeptTransitions, oldest first
    int64_t total = 0;
    std::shared_ptr<RingBuffer> stderr_ring;
    RestartPlan restart;
  };
  struct Listeners;
  struct Observers {
    ReadinessObserver on_readiness;
    AliasObserver on_listen;
    AliasObserver on_current_state;
  };

  Entry& entryLocked(std::string_view alias);
  Observers observers() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::shared_ptr<Listeners> listeners_;               // its own lock; never mu_
  mutable std::mutex observers_mu_;
  Observers observers_;  // guarded by observers_mu_
};

// Builds the process's registry; see kReadinessObserverKey and kHealthRegistrySinkKey.
std::shared_ptr<HealthRegistry> ProvideHealthRegistry(const base::Context& ctx);

// Whether the process has begun shutting down: it holds the process's root context,
// which SIGINT or SIGTERM cancels. Copies share the same context.
class ShutdownSignal {
 public:
  // A signal that never fires.
  ShutdownSignal() = default;
  explicit ShutdownSignal(base::Context root) : done_(std::move(root)) {}
  // True once shutdown has begun. Never blocks.
  bool Begun() const { return done_.Done(); }
  // The context that ends when shutdown begins, for waiting.
  const base::Context& Done() const { return done_; }

 private:
  base::Context done_;
};

}  // namespace qov::lifecycle
