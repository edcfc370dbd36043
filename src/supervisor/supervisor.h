// Supervisor: runs services, restarts the ones that fail, throttles restarts when
// failures pile up, stops services under a time limit, and reports what happens.
//
// Each service runs on a thread of its own under a context derived from the one
// `Serve` was given, until it ends or parks (see `Park` and `ParkUntil`: it then holds
// no thread until what it waits for has come and its on_wake has run). When a run ends,
// the supervisor looks at why:
//   - kErrDoNotRestart (also wrapped), or any ending once the supervisor itself is
//     stopping: the service is removed; nothing is reported;
//   - anything else (no error, an error, an escaping exception): a failure. It is
//     counted, reported and the service is started again on a new thread.
// The failure count halves every `failure_decay`; when a failure takes it above
// `failure_threshold` the supervisor pauses restarts for `failure_backoff` plus a
// random extra of up to half of it, and restarts what failed meanwhile when the pause
// ends. A service told to stop (removed, or the supervisor stopping) that has not
// returned within `stop_timeout` is left behind: reported, and no longer waited for.
//
//   Supervisor sup("qov", Policy{}, SupervisorEventHook(logger));
//   sup.Add(config_service);
//   Error err = sup.Serve(ctx);  // until ctx ends; then every service is stopped
//
// The event hook runs on the thread that called Serve, one event at a time, so it must
// not block.
//
// A left-behind service keeps its thread. The thread is joined once the service returns
// (by Serve, or by the destructor when it has returned by then); one that is still
// running when the supervisor is destroyed is detached, and keeps what it uses alive
// until it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "supervisor/service.h"

namespace qov::supervisor {

struct Policy {
  std::chrono::nanoseconds failure_decay = std::chrono::seconds(30);  // half-life of the count
  double failure_threshold = 5;  // back-off once the decayed count exceeds this
  std::chrono::nanoseconds failure_backoff = std::chrono::seconds(15);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(10);
};

// Panic stacks in events are cut to this many bytes.
inline constexpr size_t kMaxPanicStackBytes = 65535;

struct Event {
  enum class Kind {
    kTerminated,   // a run ended: `error` says how ("<nil>" when it returned none)
    kPanicked,     // a run ended by an exception: `panic` and `stack`
    kStopTimeout,  // a stopping service was left behind
    kBackoff,      // restarts pause
    kResume,       // restarts resume
  };
  Kind kind;
  // The service concerned (none for back-off and resume) and its name.
  std::shared_ptr<Service> service;
  std::string service_name;
  base::Error error;
  std::string panic;
  std::string stack;
};
using EventHook = std::function<void(const Event&)>;

// Names one added service, for Remove.
struct ServiceToken {
  uint64_t id = 0;
  friend bool operator==(ServiceToken, ServiceToken) = default;
};

// Remove of a token that names no service (never added, or already removed).
extern const base::Error kErrServiceNotFound;  // "supervisor: no such service"

class Supervisor final : public Service {
 public:
  Supervisor(std::string name, Policy policy, EventHook hook);
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The supervisor's name.
  std::string String() const override;

  // Starts the services added so far, in the order added, and supervises them (and
  // those added meanwhile) until `ctx` ends; then stops every service and returns
  // ctx.Err(). One Serve at a time: a second one returns an error at once.
  base::Error Serve(const base::Context& ctx) override;

  // Registers `service` (never null) and returns at once; while Serve runs, the service
  // starts at once. Any thread.
  ServiceToken Add(std::shared_ptr<Service> service);
  // Unregisters the service and cancels its context without waiting for it to return;
  // Serve waits for it under the stop time-out. Any thread.
  base::Error Remove(ServiceToken token);

  // The registered services, in the order added.
  std::vector<std::shared_ptr<Service>> Services() const;
  // The names of the services left behind that are still running.
  std::vector<std::string> UnstoppedServiceReport() const;

 private:
  struct Core;
  struct Run;
  using Lock = std::unique_lock<std::mutex>;

  // Members named ...Locked are called with the core's mutex held and return with it
  // held. Those that take the `lock` release it for a while (to join a thread, report
  // events or wait) and take it again before they return. The others never release it.

  // Marks the supervisor serving under `services_ctx`; an error when it already is.
  base::Error beginServing(const base::Context& services_ctx);
  // Starts a run of the entry `token` on a thread of its own.
  void startLocked(uint64_t token);
  // Starts every entry that is neither running nor waiting for a back-off to end.
  void startIdleLocked();
  // Starts the entries added while serving that are not running yet.
  void startAddedLocked();
  // One round of supervision: settles one ended run, or starts what was added and acts
  // on the timers that are due, or waits for any of that.
  void superviseLocked(const base::Context& ctx, Lock& lock);
  // Settles the oldest ended run, joins its thread and reports it; with `restart`, a
  // failed service is started again unless restarts are paused or `ctx` ended.
  void settleOldestEndedLocked(const base::Context& ctx, Lock& lock, bool restart);
  // Decides what follows the end of `run` and adds the events that say so. Returns the
  // token to start again now, or 0.
  uint64_t settleLocked(const base::Context& ctx, const std::shared_ptr<Run>& run,
                        std::vector<Event>& events);
  // Counts one failure; a count above the threshold pauses restarts (a back-off event).
  void countFailureLocked(std::vector<Event>& events);
  // How the run ended, as its event.
  Event endEventLocked(const Run& run) const;
  // Ends a pause that is over, leaves behind the stopping runs whose time is up, and
  // reports both; then starts again what the pause held back. False when nothing was due.
  bool fireDueTimersLocked(const base::Context& ctx, Lock& lock);
  // Stopping runs whose time is up are left behind, each with an event.
  void abandonOverdueLocked(base::Clock::time_point now, std::vector<Event>& events);
  std::optional<base::Clock::time_point> nextStopDeadlineLocked() const;
  // Waits for a run to end, a service to be added, `ctx` to end or the next timer.
  void waitLocked(const base::Context& ctx, Lock& lock);
  // Joins the run's thread and reports `events` with the lock released.
  void finishLocked(Lock& lock, std::shared_ptr<Run> run, const std::vector<Event>& events);
  // Tells every run still going to stop and removes every service.
  void beginStoppingLocked();
  // Waits for the stopping runs to end, under the stop time-out, settling each.
  void drainStoppingLocked(const base::Context& ctx, Lock& lock);
  // Runs the event hook for each event; never with the lock held.
  void fire(const std::vector<Event>& events) const;

  const std::string name_;
  const Policy policy_;
  const EventHook hook_;
  const std::shared_ptr<Core> core_;  // shared with the service threads
};

}  // namespace qov::supervisor
