#include "supervisor/supervisor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "base/check.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/worker_pool.h"

namespace qov::supervisor {

const base::Error kErrServiceNotFound = base::Error::New("supervisor: no such service");

using base::Clock;
using base::Error;

// One run of a service: its thread, its context and how it ended.
struct Supervisor::Run : std::enable_shared_from_this<Supervisor::Run> {
  uint64_t token = 0;
  std::shared_ptr<Service> service;
  std::string name;
  base::CancelFunc cancel;
  std::thread thread;  // set under Core::mu before the thread can report its end

  // All guarded by Core::mu.
  bool ended = false;
  Error err;
  bool panicked = false;
  std::string panic;
  std::string stack;
  bool stopping = false;  // told to stop: removed, or its supervisor stopping
  Clock::time_point stop_deadline;
  bool left_behind = false;
};

struct Supervisor::Core {
  struct Entry {
    std::shared_ptr<Service> service;
    std::string name;
    std::shared_ptr<Run> run;  // the current run; null while not running
    bool queued = false;       // failed during a back-off pause, waiting for its end
  };

  std::mutex mu;
  std::condition_variable cv;  // with mu: a run ended, a service was added, a timer moved

  // All guarded by mu.
  std::map<uint64_t, Entry> entries;  // in the order added
  uint64_t next_token = 1;
  bool serving = false;
  bool abandoned = false;  // the supervisor is gone; running threads only finish
  base::Context services_ctx;
  std::deque<uint64_t> added;                     // added while serving, not yet started
  std::deque<std::shared_ptr<Run>> ended;         // runs that returned, oldest first
  std::vector<std::shared_ptr<Run>> stopping;     // told to stop, still waited for
  std::vector<std::shared_ptr<Run>> left_behind;  // no longer waited for
  bool rescan = false;  // a stop deadline was added: the loop's wait must look again

  // Failure accounting.
  bool failed_before = false;
  double failures = 0;
  Clock::time_point last_failure;
  std::optional<Clock::time_point> paused_until;
  std::deque<uint64_t> restart_queue;
  std::mt19937_64 rng{std::random_device{}()};
};

namespace {

// How a run ended: what its body returned, or the exception that escaped it.
struct Outcome {
  Error err;
  bool panicked = false;
  std::string panic;
  std::string stack;
};

Outcome runGuarded(const std::function<Error()>& body) {
  Outcome out;
  try {
    out.err = body();
  } catch (...) {
    out.panicked = true;
    try {
      out.panic = base::CurrentExceptionText();
      out.stack = base::StackTrace(kMaxPanicStackBytes);
    } catch (...) {
      // Out of memory while describing the fault: report it without the details.
    }
  }
  return out;
}

// Where parked runs finish once their context ends. Never freed: a run may finish while
// the program's statics go.
base::WorkerPool& parkedPool() {
  static base::WorkerPool* const pool =
      new base::WorkerPool({.max_threads = 64, .idle_timeout = std::chrono::seconds(2)});
  return *pool;
}

template <class T>
void eraseOne(std::vector<T>& v, const T& value) {
  auto it = std::find(v.begin(), v.end(), value);
  if (it != v.end()) v.erase(it);
}

}  // namespace

Supervisor::Supervisor(std::string name, Policy policy, EventHook hook)
    : name_(std::move(name)),
      policy_(policy),
      hook_(std::move(hook)),
      core_(std::make_shared<Core>()) {}

Supervisor::~Supervisor() {
  std::vector<std::pair<std::shared_ptr<Run>, bool>> runs;  // with whether it has ended
  {
    std::lock_guard lock(core_->mu);
    core_->abandoned = true;
    for (auto& run : core_->left_behind) runs.emplace_back(run, run->ended);
    for (auto& run : core_->ended) runs.emplace_back(run, true);
    core_->left_behind.clear();
    core_->ended.clear();
  }
  for (auto& [run, ended] : runs) {
    if (!run->thread.joinable()) continue;
    if (ended) {
      run->thread.join();
    } else {
      run->thread.detach();  // it holds the run and the core until it returns
    }
  }
}

std::string Supervisor::String() const { return name_; }

ServiceToken Supervisor::Add(std::shared_ptr<Service> service) {
  if (!service) base::Fatal(fmt::format("supervisor {}: Add of no service", base::Quote(name_)));
  std::string name = service->String();
  std::lock_guard lock(core_->mu);
  uint64_t token = core_->next_token++;
  core_->entries.emplace(token, Core::Entry{std::move(service), std::move(name), nullptr, false});
  if (core_->serving) {
    core_->added.push_back(token);
    core_->cv.notify_all();
  }
  return ServiceToken{token};
}

Error Supervisor::Remove(ServiceToken token) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->entries.find(token.id);
    if (it == core_->entries.end()) return kErrServiceNotFound;
    if (std::shared_ptr<Run> run = it->second.run) {
      run->stopping = true;
      run->stop_deadline = Clock::now() + policy_.stop_timeout;
      core_->stopping.push_back(run);
      core_->rescan = true;
      cancel = run->cancel;
    }
    core_->entries.erase(it);
    core_->cv.notify_all();
  }
  // Outside the lock: cancelling runs the service's own context callbacks.
  cancel();
  return {};
}

std::vector<std::shared_ptr<Service>> Supervisor::Services() const {
  std::lock_guard lock(core_->mu);
  std::vector<std::shared_ptr<Service>> out;
  for (const auto& [token, entry] : core_->entries) out.push_back(entry.service);
  return out;
}

std::vector<std::string> Supervisor::UnstoppedServiceReport() const {
  std::lock_guard lock(core_->mu);
  std::vector<std::string> out;
  for (const auto& run : core_->left_behind)
    if (!run->ended) out.push_back(run->name);
  return out;
}

namespace {

// A run's end as the loop sees it.
template <class CoreT, class RunT>
void recordEnd(CoreT& core, RunT& run, Outcome out) {
  std::lock_guard lock(core.mu);
  run.ended = true;
  run.err = std::move(out.err);
  run.panicked = out.panicked;
  run.panic = std::move(out.panic);
  run.stack = std::move(out.stack);
  if (!core.abandoned) core.ended.push_back(run.shared_from_this());
  core.cv.notify_all();
}

// One parking of a run: what can wake it, whether something has, and what then runs.
// The registrations' functions hold only this, and the pooled wake-up takes what the run
// owns out of it: so none of that is let go on the thread that woke the run (a child's
// exit closes its signal on the poller's thread, which must not end a connection).
template <class CoreT, class RunT>
struct ParkedWait {
  std::mutex mu;
  // All guarded by mu.
  bool woken = false;
  bool finishing = false;  // the wake-up took the registrations (or found none yet)
  std::shared_ptr<CoreT> core;
  std::shared_ptr<RunT> run;
  base::Context ctx;
  std::function<Error()> on_wake;
  base::DoneCallback by_ctx;
  base::DoneCallback by_wake;
};

// Parks `run` until `ctx` ends or `parked.wake` closes, then runs its on_wake on the
// parked pool and ends the run with what it returns, or parks it again.
template <class CoreT, class RunT>
void park(std::shared_ptr<CoreT> core, std::shared_ptr<RunT> run, base::Context ctx,
          Parked parked) {
  auto wait = std::make_shared<ParkedWait<CoreT, RunT>>();
  wait->core = std::move(core);
  wait->run = std::move(run);
  wait->ctx = ctx;
  wait->on_wake = std::move(parked.on_wake);
  // On the parked pool, once woken.
  auto finish = [wait] {
    std::shared_ptr<CoreT> core;
    std::shared_ptr<RunT> run;
    base::Context ctx;
    std::function<Error()> on_wake;
    base::DoneCallback by_ctx, by_wake;
    {
      std::lock_guard lock(wait->mu);
      wait->finishing = true;
      core = std::move(wait->core);
      run = std::move(wait->run);
      ctx = std::move(wait->ctx);
      on_wake = std::move(wait->on_wake);
      by_ctx = std::move(wait->by_ctx);
      by_wake = std::move(wait->by_wake);
    }
    // Released before on_wake runs: the one that did not fire would otherwise keep this
    // wait until its source ends, which may be never.
    by_ctx.Stop();
    by_wake.Stop();
    Outcome out = runGuarded(on_wake);
    if (const Parked* again = out.panicked ? nullptr : base::As<Parked>(out.err)) {
      park(std::move(core), std::move(run), std::move(ctx), *again);
      return;
    }
    recordEnd(*core, *run, std::move(out));
  };
  // Both registrations share this; the first to fire wins, and both may fire at once.
  auto wake_up = [wait, finish] {
    {
      std::lock_guard lock(wait->mu);
      if (wait->woken) return;
      wait->woken = true;
    }
    if (parkedPool().Submit(finish)) finish();  // no thread to be had: here, then
  };
  base::DoneCallback by_ctx = ctx.OnDone(wake_up);
  base::DoneCallback by_wake;
  if (parked.wake) by_wake = parked.wake->OnClosed(wake_up);
  std::lock_guard lock(wait->mu);
  if (wait->finishing) return;  // woken already: the registrations go with this scope
  wait->by_ctx = std::move(by_ctx);
  wait->by_wake = std::move(by_wake);
}

}  // namespace

void Supervisor::startLocked(uint64_t token) {
  Core::Entry& entry = core_->entries.at(token);
  auto run = std::make_shared<Run>();
  run->token = token;
  run->service = entry.service;
  run->name = entry.name;
  base::CancelableContext c = base::WithCancel(core_->services_ctx);
  run->cancel = c.cancel;
  entry.run = run;
  try {
    run->thread = std::thread([core = core_, run, ctx = c.ctx] {
      Outcome out = runGuarded([&] { return run->service->Serve(ctx); });
      const Parked* parked = out.panicked ? nullptr : base::As<Parked>(out.err);
      if (!parked) {
        recordEnd(*core, *run, std::move(out));
        return;
      }
      // Parked: the thread ends here; the run ends once what it waits for has come and
      // its on_wake has run.
      park(core, run, ctx, *parked);
    });
  } catch (const std::system_error& e) {
    // No thread: the run fails at once, and the restart policy throttles the retries.
    run->ended = true;
    run->err = base::Errorf("starting service thread: {}", e.what());
    core_->ended.push_back(run);
  }
}

void Supervisor::fire(const std::vector<Event>& events) const {
  if (!hook_) return;
  for (const Event& ev : events) {
    try {
      hook_(ev);
    } catch (...) {
      // A hook that throws loses its event; supervision goes on.
    }
  }
}

Error Supervisor::beginServing(const base::Context& services_ctx) {
  std::lock_guard lock(core_->mu);
  if (core_->serving) return base::Errorf("supervisor {}: already serving", base::Quote(name_));
  core_->serving = true;
  core_->services_ctx = services_ctx;
  core_->added.clear();
  return {};
}

Error Supervisor::Serve(const base::Context& ctx) {
  base::CancelableContext services = base::WithCancel(ctx);
  if (Error err = beginServing(services.ctx)) return err;
  // Wakes the loop when ctx ends; released before returning, with the lock free.
  base::DoneCallback wake = ctx.OnDone([core = core_.get()] {
    std::lock_guard lock(core->mu);
    core->cv.notify_all();
  });

  Lock lock(core_->mu);
  if (!ctx.Done()) startIdleLocked();
  while (!ctx.Done()) superviseLocked(ctx, lock);

  // Stopping: every run still going is told to stop (its context ended with ctx) and
  // waited for under the stop time-out; every service is removed.
  lock.unlock();
  services.cancel();
  lock.lock();
  beginStoppingLocked();
  drainStoppingLocked(ctx, lock);
  core_->serving = false;
  core_->services_ctx = base::Context();
  lock.unlock();
  return ctx.Err();
}

void Supervisor::startIdleLocked() {
  for (auto& [token, entry] : core_->entries)
    if (!entry.run && !entry.queued) startLocked(token);
}

void Supervisor::startAddedLocked() {
  while (!core_->added.empty()) {
    uint64_t token = core_->added.front();
    core_->added.pop_front();
    auto it = core_->entries.find(token);
    if (it != core_->entries.end() && !it->second.run && !it->second.queued) startLocked(token);
  }
}

void Supervisor::superviseLocked(const base::Context& ctx, Lock& lock) {
  if (!core_->ended.empty()) {
    settleOldestEndedLocked(ctx, lock, /*restart=*/true);
    return;
  }
  startAddedLocked();
  if (fireDueTimersLocked(ctx, lock)) return;
  waitLocked(ctx, lock);
}

void Supervisor::settleOldestEndedLocked(const base::Context& ctx, Lock& lock, bool restart) {
  std::shared_ptr<Run> run = std::move(core_->ended.front());
  core_->ended.pop_front();
  std::vector<Event> events;
  uint64_t again = settleLocked(ctx, run, events);
  finishLocked(lock, std::move(run), events);
  if (!restart || !again || ctx.Done()) return;
  auto it = core_->entries.find(again);
  if (it != core_->entries.end() && !it->second.run && !it->second.queued) startLocked(again);
}

uint64_t Supervisor::settleLocked(const base::Context& ctx, const std::shared_ptr<Run>& run,
                                  std::vector<Event>& events) {
  if (run->left_behind) {
    eraseOne(core_->left_behind, run);
    return 0;
  }
  if (run->stopping) {
    eraseOne(core_->stopping, run);
    return 0;
  }
  auto it = core_->entries.find(run->token);
  if (it == core_->entries.end() || it->second.run != run) return 0;
  it->second.run = nullptr;
  if (ctx.Done() || (!run->panicked && base::Is(run->err, kErrDoNotRestart))) {
    core_->entries.erase(it);
    return 0;
  }
  countFailureLocked(events);
  events.push_back(endEventLocked(*run));
  if (core_->paused_until) {
    it->second.queued = true;
    core_->restart_queue.push_back(run->token);
    return 0;
  }
  return run->token;
}

void Supervisor::countFailureLocked(std::vector<Event>& events) {
  Clock::time_point now = Clock::now();
  if (!core_->failed_before) {
    core_->failed_before = true;
    core_->failures = 1;
  } else if (policy_.failure_decay.count() > 0) {
    double half_lives = std::chrono::duration<double>(now - core_->last_failure).count() /
                        std::chrono::duration<double>(policy_.failure_decay).count();
    core_->failures = core_->failures * std::pow(0.5, half_lives) + 1;
  } else {
    core_->failures = 1;  // no memory of earlier failures
  }
  core_->last_failure = now;
  if (core_->failures > policy_.failure_threshold && !core_->paused_until) {
    auto pause = policy_.failure_backoff;
    if (auto half = policy_.failure_backoff.count() / 2; half > 0)
      pause +=
          std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, half - 1)(core_->rng));
    core_->paused_until = now + pause;
    events.push_back(Event{Event::Kind::kBackoff, nullptr, {}, {}, {}, {}});
  }
}

Event Supervisor::endEventLocked(const Run& run) const {
  Event ev{Event::Kind::kTerminated, run.service, run.name, {}, {}, {}};
  if (run.panicked) {
    ev.kind = Event::Kind::kPanicked;
    ev.panic = run.panic;
    ev.stack = run.stack;
  } else if (base::Is(run.err, base::kErrCanceled) ||
             base::Is(run.err, base::kErrDeadlineExceeded)) {
    // Not the supervisor's own cancellation (settleLocked has handled that).
    ev.error = base::Wrap(run.err, "service ended by a context of its own; restarting");
  } else {
    ev.error = run.err;
  }
  return ev;
}

bool Supervisor::fireDueTimersLocked(const base::Context& ctx, Lock& lock) {
  Clock::time_point now = Clock::now();
  std::vector<Event> events;
  std::deque<uint64_t> resumed;
  if (core_->paused_until && now >= *core_->paused_until) {
    core_->paused_until.reset();
    events.push_back(Event{Event::Kind::kResume, nullptr, {}, {}, {}, {}});
    resumed.swap(core_->restart_queue);
  }
  abandonOverdueLocked(now, events);
  if (events.empty()) return false;
  lock.unlock();
  fire(events);
  lock.lock();
  for (uint64_t token : resumed) {
    auto it = core_->entries.find(token);
    if (it == core_->entries.end() || !it->second.queued) continue;
    it->second.queued = false;
    if (!ctx.Done()) startLocked(token);
  }
  return true;
}

void Supervisor::abandonOverdueLocked(Clock::time_point now, std::vector<Event>& events) {
  for (auto it = core_->stopping.begin(); it != core_->stopping.end();) {
    const std::shared_ptr<Run>& run = *it;
    if (run->ended || now < run->stop_deadline) {
      ++it;
      continue;
    }
    run->left_behind = true;
    core_->left_behind.push_back(run);
    events.push_back(Event{Event::Kind::kStopTimeout, run->service, run->name, {}, {}, {}});
    it = core_->stopping.erase(it);
  }
}

std::optional<Clock::time_point> Supervisor::nextStopDeadlineLocked() const {
  std::optional<Clock::time_point> next;
  for (const auto& run : core_->stopping)
    if (!run->ended && (!next || run->stop_deadline < *next)) next = run->stop_deadline;
  return next;
}

void Supervisor::waitLocked(const base::Context& ctx, Lock& lock) {
  std::optional<Clock::time_point> next = nextStopDeadlineLocked();
  if (core_->paused_until && (!next || *core_->paused_until < *next)) next = core_->paused_until;
  auto ready = [&] {
    return ctx.Done() || !core_->ended.empty() || !core_->added.empty() || core_->rescan;
  };
  if (next) {
    core_->cv.wait_until(lock, *next, ready);
  } else {
    core_->cv.wait(lock, ready);
  }
  core_->rescan = false;
}

void Supervisor::finishLocked(Lock& lock, std::shared_ptr<Run> run,
                              const std::vector<Event>& events) {
  std::thread thread = std::move(run->thread);
  lock.unlock();
  if (thread.joinable()) thread.join();
  fire(events);
  run.reset();  // may destroy the service: not under the lock
  lock.lock();
}

void Supervisor::beginStoppingLocked() {
  Clock::time_point deadline = Clock::now() + policy_.stop_timeout;
  for (auto& [token, entry] : core_->entries) {
    if (!entry.run) continue;
    entry.run->stopping = true;
    entry.run->stop_deadline = deadline;
    core_->stopping.push_back(entry.run);
  }
  core_->entries.clear();
  core_->added.clear();
  core_->restart_queue.clear();
  core_->paused_until.reset();
}

void Supervisor::drainStoppingLocked(const base::Context& ctx, Lock& lock) {
  for (;;) {
    if (!core_->ended.empty()) {
      settleOldestEndedLocked(ctx, lock, /*restart=*/false);
      continue;
    }
    // With no pause left, only the stop time-outs can be due.
    if (fireDueTimersLocked(ctx, lock)) continue;
    std::optional<Clock::time_point> next = nextStopDeadlineLocked();
    if (!next) break;
    core_->cv.wait_until(lock, *next, [&] { return !core_->ended.empty(); });
  }
}

}  // namespace qov::supervisor
