/*
 * Keeps the supervised server services in line with the configuration. Serve repeats one pass:
 * compare the enabled entries with the registered tokens, stop what is no longer wanted, start
 * what is new or changed, then carry out restart requests under a growing backoff and sleep until
 * something is due or changes. Services may be made by several tasks, but starts are planned and
 * committed on the reconciler's own task, so the start numbers, backoff and due times stay out of
 * the makers' hands. Removals and replacements are announced as lifecycle events, which the health
 * observer turns into states.
 */
#include "lifecycle/reconciler.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "base/check.h"
#include "base/scope_exit.h"
#include "base/task_group.h"

namespace qov::lifecycle {
namespace {

using config::Server;
using config::TextMap;

bool textMapEqual(const TextMap& a, const TextMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if ((it == b.end() ? std::string() : it->second) != value) return false;
  }
  return true;
}

// An absent map equals an empty one, so adding an empty table to an entry does not count as a
// change. The conditional picks between two lvalues, so nothing is copied.
bool optMapEqual(const std::optional<TextMap>& a, const std::optional<TextMap>& b) {
  static const TextMap kEmpty;
  return textMapEqual(a ? *a : kEmpty, b ? *b : kEmpty);
}

bool optListEqual(const std::optional<config::TextList>& a,
                  const std::optional<config::TextList>& b) {
  static const config::TextList kEmpty;
  return (a ? *a : kEmpty) == (b ? *b : kEmpty);
}

bool variablesEqual(const std::optional<config::ValueTable>& a,
                    const std::optional<config::ValueTable>& b) {
  static const config::ValueTable kEmpty;
  const config::ValueTable& x = a ? *a : kEmpty;
  const config::ValueTable& y = b ? *b : kEmpty;
  if (x.size() != y.size()) return false;
  for (const auto& [key, value] : x) {
    auto it = y.find(key);
    if (it == y.end() || config::CoerceToString(value) != config::CoerceToString(it->second))
      return false;
  }
  return true;
}

bool inputsEqual(const std::optional<std::map<std::string, config::InputConfig>>& a,
                 const std::optional<std::map<std::string, config::InputConfig>>& b) {
  static const std::map<std::string, config::InputConfig> kEmpty;
  const auto& x = a ? *a : kEmpty;
  const auto& y = b ? *b : kEmpty;
  if (x.size() != y.size()) return false;
  for (const auto& [name, input] : x) {
    auto it = y.find(name);
    if (it == y.end()) return false;
    if (input.value != it->second.value) return false;  // both absent, or the same text
    if (!variablesEqual(input.variables, it->second.variables)) return false;
  }
  return true;
}

// Unlike the maps above, an absent remote differs from one that is present but empty. Of a present
// remote, the variables are all that is compared.
bool remoteEqual(const std::optional<config::RemoteConfig>& a,
                 const std::optional<config::RemoteConfig>& b) {
  if (!a || !b) return !a && !b;
  return variablesEqual(a->variables, b->variables);
}

// The legacy SSE transport is chosen only for a remote (a URL and no image).
bool speaksLegacySse(const Server& s) {
  return s.image.empty() && !s.url.empty() && s.transport == config::kTransportSse;
}

bool enabledEntry(const Server& s) { return s.enabled.value_or(false); }

}  // namespace

// The closer holds its own share of the signal. Serve calls it after every pass, which is why a
// repeated close has to be harmless.
ReconcilerReady ProvideReconcilerReady() {
  auto ready = std::make_shared<base::Signal>();
  return {ready, [ready] { ready->Close(); }};  // Close is idempotent
}

// The transport is compared through speaksLegacySse and not by its text, so changing it on an
// entry with an image does not count as a change. Fields not named here, such as enabled, have no
// effect on the result.
bool ServerConfigEqual(const Server& a, const Server& b) {
  return a.command == b.command && optListEqual(a.args, b.args) && a.image == b.image &&
         optListEqual(a.volumes, b.volumes) && a.runtime_args == b.runtime_args && a.url == b.url &&
         optMapEqual(a.headers, b.headers) && optMapEqual(a.env, b.env) &&
         textMapEqual(a.resolved_env, b.resolved_env) &&
         textMapEqual(a.resolved_headers, b.resolved_headers) && inputsEqual(a.inputs, b.inputs) &&
         textMapEqual(a.registry_values, b.registry_values) &&
         textMapEqual(a.variable_defaults, b.variable_defaults) &&
         remoteEqual(a.remote, b.remote) && speaksLegacySse(a) == speaksLegacySse(b);
}

// This is more than a query: once the last restart is older than the window, or the server is
// running, the history is erased and the restart may go out at once.
std::chrono::nanoseconds RestartBackoff::Delay(std::string_view alias, base::Clock::time_point now,
                                               bool running) {
  auto it = states_.find(alias);
  if (it == states_.end()) return {};
  if (now - it->second.last > t_.window || running) {
    states_.erase(it);
    return {};
  }
  std::chrono::nanoseconds d = t_.base;
  // One attempt gives the base and every further one doubles it. With a base of 1s and a limit of
  // 30s, six attempts go 1, 2, 4, 8, 16, 32, and min brings that to 30. Stopping once d reaches
  // the limit keeps a large count from overflowing.
  for (int64_t i = 1; i < it->second.attempts && d < t_.max; ++i) d *= 2;
  return std::min(d, t_.max);
}

// Called when a restart is carried out, not when it is requested, so requests that are put off do
// not lengthen the delay.
void RestartBackoff::Record(std::string_view alias, base::Clock::time_point now) {
  auto it = states_.find(alias);
  if (it == states_.end()) it = states_.emplace(std::string(alias), State{}).first;
  ++it->second.attempts;
  it->second.last = now;
}

void RestartBackoff::Reset(std::string_view alias) {
  if (auto it = states_.find(alias); it != states_.end()) states_.erase(it);
}

int64_t RestartBackoff::Attempts(std::string_view alias) const {
  auto it = states_.find(alias);
  return it == states_.end() ? 0 : it->second.attempts;
}

// deps has been moved from by the time backoff_ is built, so its settings come from d_, which must
// stay declared ahead of backoff_.
Reconciler::Reconciler(ReconcilerDeps deps) : d_(std::move(deps)), backoff_(d_.backoff) {
  if (!d_.config || !d_.supervisor || !d_.events || !d_.factory)
    base::Fatal(
        "lifecycle: reconciler needs a configuration, a supervisor, an event channel and a "
        "factory");
  // With these three filled in, the rest of the class uses them without null checks; health,
  // prober, ready_closer and removal_notifier may stay null and are tested where they are used.
  if (!d_.registry) d_.registry = std::make_shared<ServiceRegistry>();
  if (!d_.writers) d_.writers = std::make_shared<NopSessionWriterRegistry>();
  if (!d_.restarter) d_.restarter = std::make_shared<Restarter>();
  // A period of zero would leave serveOne nothing to wait for, and the loop would spin.
  if (d_.period <= std::chrono::nanoseconds::zero()) d_.period = std::chrono::seconds(30);
  if (d_.start_concurrency <= 0) d_.start_concurrency = kDefaultStartConcurrency;
  d_.logger = d_.logger.Component("reconciler");
}

std::shared_ptr<Reconciler> NewReconciler(const base::Context& ctx, ReconcilerDeps deps) {
  auto r = std::make_shared<Reconciler>(std::move(deps));
  if (const auto* sink = ctx.Value(kReconcilerSinkKey); sink && *sink) (void)(*sink)->TryOffer(r);
  return r;
}

std::string Reconciler::String() const {
  return fmt::format("Reconciler({})", lifecycle::String(d_.surface));
}

base::Error Reconciler::Serve(const base::Context& ctx) {
  while (!serveOne(ctx)) {
  }
  return {};
}

// One pass; true when the context has ended.
bool Reconciler::serveOne(const base::Context& ctx) {
  // Subscribed before the configuration is read, so a change made during the pass is noticed by
  // the wait below instead of going unseen for a whole period.
  config::ConfigService::Subscription sub = d_.config->On(ctx);
  struct Cancel {
    std::function<void()>& fn;
    ~Cancel() {
      if (fn) fn();
    }
  } cancel_sub{sub.cancel};

  // Taken before reconciling: a request for a server that this pass starts is met by that start,
  // while one that comes in later stays with the restarter for the wait below.
  std::set<std::string> drained = d_.restarter->DrainPending();
  std::set<std::string> just_started = reconcile(ctx);
  if (d_.ready_closer) d_.ready_closer();
  drainRestarts(ctx, drained, just_started);
  if (ctx.Done()) return true;

  // The sleep is no longer than the time to the earliest deferred restart: with a period of 30s
  // and one due in 4s it is 4s, and an overdue one makes it zero.
  std::chrono::nanoseconds wait = d_.period;
  const base::Clock::time_point at = now();
  for (const auto& [alias, due] : deferred_)
    wait = std::min(wait,
                    std::max<std::chrono::nanoseconds>(due - at, std::chrono::nanoseconds::zero()));

  base::CancelableContext wake = base::WithTimeout(ctx, wait);
  base::DoneCallback on_change;
  if (sub.signal) on_change = sub.signal->OnClosed([cancel = wake.cancel] { cancel(); });
  auto token = d_.restarter->Signal().Receive(wake.ctx);
  on_change.Stop();
  wake.cancel();
  if (token) {
    // Nothing was started since the wait began, so no alias is exempt. A full pass follows right
    // after, unless the context has ended.
    drainRestarts(ctx, d_.restarter->DrainPending(), {});
    return ctx.Done();
  }
  return ctx.Done();
}

// Copies the entries, so the pass works on one fixed set even if the configuration changes
// meanwhile. Without a configuration the result is empty, and computeDiff then puts every
// registered server into remove.
Reconciler::ServerMap Reconciler::enabledServers() const {
  ServerMap out;
  auto snap = d_.config->Current();
  if (!snap || !snap->servers) return out;
  for (const auto& [alias, entry] : *snap->servers)
    if (enabledEntry(entry)) out.emplace(alias, entry);
  return out;
}

// Running here means that the registry holds a token, not that the service is alive; a service
// that ended by itself but still has its token is not added again and comes back through a restart
// request. With a and b enabled and b and c registered, a is added, c is removed and b is checked
// for a restart.
Reconciler::Diff Reconciler::computeDiff(const base::Context& ctx, const ServerMap& enabled) {
  Diff diff;
  std::vector<std::string> running = d_.registry->Aliases();
  std::set<std::string> running_set(running.begin(), running.end());
  for (const auto& [alias, entry] : enabled) {
    if (!running_set.contains(alias)) {
      diff.add.push_back(alias);
    } else if (d_.writers->WriterDisabled(alias)) {
      d_.logger.Warn("server is running with a stopped session writer; restarting it",
                     logging::String("server", alias));
      diff.restart.push_back(alias);
    } else if (configChanged(ctx, alias, entry)) {
      diff.restart.push_back(alias);
    } else {
      diff.keep.push_back(alias);
    }
  }
  for (const std::string& alias : running)
    if (!enabled.contains(alias)) diff.remove.push_back(alias);
  return diff;
}

bool Reconciler::configChanged(const base::Context& ctx, const std::string& alias,
                               const Server& entry) {
  if (!last_config_) return false;
  auto it = last_config_->find(alias);
  if (it == last_config_->end()) return false;
  if (!ServerConfigEqual(it->second, entry)) return true;
  if (!entry.source.empty() && d_.prober)
    return d_.prober->ResolvedConfigChanged(ctx, alias, entry);
  return false;
}

std::set<std::string> Reconciler::reconcile(const base::Context& ctx) {
  ServerMap enabled = enabledServers();
  Diff diff = computeDiff(ctx, enabled);
  for (const std::string& alias : diff.remove) removeServer(ctx, alias, "removed");
  std::vector<std::unique_ptr<PlannedStart>> starts;
  for (const std::string& alias : diff.add) {
    // An alias that was enabled in the last pass but has no token, for example because the
    // supervisor refused it, is reported as restarting instead of initializing.
    const bool was_running_before = last_config_ && last_config_->contains(alias);
    auto start = planStart(ctx, alias, enabled.at(alias),
                           was_running_before ? kReasonRestarting : kReasonInitializing);
    if (!start) break;
    starts.push_back(std::move(start));
  }
  for (const std::string& alias : diff.restart) {
    if (ctx.Done()) break;
    // A changed configuration or a stopped writer leads to a restart without delay: earlier
    // failures and a pending due time no longer apply.
    backoff_.Reset(alias);
    deferred_.erase(alias);
    publishRestartPlan(alias);
    auto start = planStart(ctx, alias, enabled.at(alias), kReasonRestarting);
    if (!start) break;
    replacing(ctx, *start);
    starts.push_back(std::move(start));
  }
  std::set<std::string> just_started = startServers(ctx, starts);
  emitDisabledEntries(ctx);
  emitDeletedForAbsentServers(ctx, diff.remove);
  // Moved after the starts are done, because they refer to entries inside enabled. It is stored
  // even when a start was refused; such an alias has no token, so the next pass adds it again.
  last_config_ = std::move(enabled);
  d_.logger.Info("reconciled", logging::Int("added", int64_t(diff.add.size())),
                 logging::Int("removed", int64_t(diff.remove.size())),
                 logging::Int("restarted", int64_t(diff.restart.size())),
                 logging::Int("kept", int64_t(diff.keep.size())));
  return just_started;
}

// One start of a pass. The reconciler's task plans and commits it; in between one task
// makes its service and then closes `made`, which publishes `service` and `failure` to
// the committing task.
struct Reconciler::PlannedStart {
  PlannedStart(std::string alias, const Server& entry, std::string_view reason, uint64_t instance)
      : alias(std::move(alias)), entry(entry), reason(reason), instance(instance) {}
  const std::string alias;
  const Server& entry;  // owned by the caller for the whole pass
  const std::string reason;
  const uint64_t instance;
  std::shared_ptr<supervisor::Service> service;
  std::exception_ptr failure;  // what the factory threw, rethrown by the committing task
  base::Signal made;
};

std::unique_ptr<Reconciler::PlannedStart> Reconciler::planStart(const base::Context& ctx,
                                                                const std::string& alias,
                                                                const Server& entry,
                                                                std::string_view reason) {
  if (ctx.Done()) return nullptr;
  // removeServer disables the writer, and a stopped writer is itself a cause for a restart; left
  // disabled, it would make computeDiff restart the server in every pass.
  if (auto writer = d_.writers->GetSessionWriter(alias)) writer->Reenable();
  // Numbers rise per alias from 1 and nothing here resets them, so a server that is removed and
  // added again still gets a higher one. The health observer relies on this when it drops events
  // of older starts.
  const uint64_t instance = ++instance_gen_[alias];  // used up even if refused below
  return std::make_unique<PlannedStart>(alias, entry, reason, instance);
}

bool Reconciler::addServer(const base::Context& ctx, const std::string& alias, const Server& entry,
                           std::string_view reason) {
  std::vector<std::unique_ptr<PlannedStart>> starts;
  if (auto start = planStart(ctx, alias, entry, reason)) starts.push_back(std::move(start));
  return !startServers(ctx, starts).empty();
}

std::set<std::string> Reconciler::startServers(const base::Context& ctx,
                                               std::vector<std::unique_ptr<PlannedStart>>& starts) {
  std::set<std::string> started;
  ServerServiceFactory& factory = *d_.factory;
  auto make = [&](PlannedStart& start) {
    try {
      start.service =
          factory.NewServerService(ctx, start.alias, start.entry, start.reason, start.instance);
    } catch (...) {
      start.failure = std::current_exception();
    }
    // Closed after a failure too; otherwise the committing task would wait for this start until
    // the context ends.
    start.made.Close();
  };
  auto commit = [&](PlannedStart& start) {
    // Thrown on the reconciler's task and in pass order, so the starts ahead of this one are
    // already committed.
    if (start.failure) std::rethrow_exception(start.failure);
    if (commitStart(start)) started.insert(start.alias);
  };

  const size_t tasks = std::min(starts.size(), size_t(d_.start_concurrency));
  if (tasks <= 1) {
    for (auto& start : starts) {
      make(*start);
      commit(*start);
    }
    return started;
  }

  // Each task takes the next start in pass order until none is left, so the first ones
  // are made first. The makers are joined before the starts go; a commit that throws
  // stops them first.
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  base::TaskGroup makers(ctx);
  // Locals are destroyed in reverse order, so stop is set before makers is joined. Declared ahead
  // of makers, this would run after the join, when the remaining starts had all been made.
  base::ScopeExit stop_makers([&] { stop = true; });
  for (size_t i = 0; i < tasks; ++i) {
    makers.Go([&](const base::Context&) -> base::Error {
      while (!stop && !ctx.Done()) {
        const size_t k = next++;
        if (k >= starts.size()) break;
        make(*starts[k]);
      }
      return {};
    });
  }
  // Commits follow pass order whatever order the makers finish in: a third service that is ready
  // first still waits for the two before it.
  for (auto& start : starts) {
    // Once the pass is told to stop, nothing more is started.
    if (start->made.Wait(ctx) || ctx.Done()) break;
    commit(*start);
  }
  return started;
}

// A null service and a token with id 0 are treated alike, as a refusal. No token is registered
// then, so the alias does not count as running in the next pass.
bool Reconciler::commitStart(PlannedStart& start) {
  supervisor::ServiceToken token =
      start.service ? d_.supervisor->Add(std::move(start.service)) : supervisor::ServiceToken{};
  if (token.id == 0) {
    d_.logger.Warn("supervisor refused server service", logging::String("server", start.alias),
                   logging::String("reason", start.reason));
    return false;
  }
  d_.registry->Set(start.alias, token);
  d_.logger.Info("server started", logging::String("server", start.alias),
                 logging::String("reason", start.reason));
  return true;
}

void Reconciler::dropToken(const std::string& alias) {
  supervisor::ServiceToken token;
  if (!d_.registry->Get(alias, &token)) return;
  (void)d_.supervisor->Remove(token);  // an ended service is harmless to remove
  d_.registry->Delete(alias);
}

void Reconciler::removeServer(const base::Context& ctx, const std::string& alias,
                              std::string_view reason) {
  if (!d_.registry->Get(alias, nullptr)) return;
  backoff_.Reset(alias);
  deferred_.erase(alias);
  publishRestartPlan(alias);
  if (auto writer = d_.writers->GetSessionWriter(alias)) writer->Disable();
  dropToken(alias);
  d_.logger.Info("server stopped", logging::String("server", alias),
                 logging::String("reason", reason));
  if (d_.removal_notifier) d_.removal_notifier->NotifyServerRemoved(alias);
  // An entry that is still in the configuration was switched off and is told as Disabled; one that
  // is gone is told as Deleted, which makes the registry forget its history.
  auto snap = d_.config->Current();
  const bool configured = snap && snap->servers && snap->servers->contains(alias);
  if (configured)
    send(ctx, alias, Disabled{});
  else
    send(ctx, alias, Deleted{});
}

bool Reconciler::send(const base::Context& ctx, std::string alias, LifecycleVariant variant) {
  return !d_.events->Send(ctx, LifecycleEvent{std::move(alias), std::move(variant), 0});
}

// Announces disabled servers that the registry has no state for, since no start or removal would
// ever report them. Known ones are left as they are, which keeps later passes from repeating the
// event.
void Reconciler::emitDisabledEntries(const base::Context& ctx) {
  auto snap = d_.config->Current();
  if (!d_.health || !snap || !snap->servers) return;
  for (const auto& [alias, entry] : *snap->servers) {
    if (enabledEntry(entry) || d_.health->CurrentState(alias).found) continue;
    if (!send(ctx, alias, Disabled{})) return;
  }
}

// Covers servers without a token, which removeServer does not reach: one that is disabled first
// and later taken out of the configuration is still in the registry. Those in removed were told
// already, and their events may still be queued.
void Reconciler::emitDeletedForAbsentServers(const base::Context& ctx,
                                             const std::vector<std::string>& removed) {
  auto snap = d_.config->Current();
  if (!d_.health || !snap || !snap->servers) return;
  for (const std::string& alias : d_.health->Aliases()) {
    if (snap->servers->contains(alias)) continue;
    if (std::find(removed.begin(), removed.end(), alias) != removed.end()) continue;
    if (!send(ctx, alias, Deleted{})) return;
  }
}

void Reconciler::drainRestarts(const base::Context& ctx, const std::set<std::string>& drained,
                               const std::set<std::string>& just_started) {
  if (drained.empty() && deferred_.empty()) return;
  std::set<std::string> candidates = drained;
  for (const auto& [alias, due] : deferred_) candidates.insert(alias);
  const ServerMap enabled = enabledServers();
  const base::Clock::time_point at = now();
  for (const std::string& alias : candidates) {
    if (ctx.Done()) return;
    if (!enabled.contains(alias) || just_started.contains(alias)) {
      if (deferred_.erase(alias) > 0) publishRestartPlan(alias);
      continue;
    }
    // A due restart has served its delay and runs without asking Delay again, which could put it
    // off once more.
    if (auto it = deferred_.find(alias); it != deferred_.end()) {
      if (it->second > at) continue;  // a new request neither moves nor lengthens it
      deferred_.erase(it);
      processRestart(ctx, alias);
      continue;
    }
    const bool running = d_.health && [&] {
      StateReading r = d_.health->CurrentState(alias);
      return r.found && r.state == State::kRunning;
    }();
    // With a base of 1s, a first request runs at once and records attempt 1; a second one soon
    // after waits 1s and records attempt 2 when it runs, and the next waits 2s. A server that is
    // running by then starts over without delay.
    std::chrono::nanoseconds delay = backoff_.Delay(alias, at, running);
    if (delay > std::chrono::nanoseconds::zero()) {
      deferred_[alias] = at + delay;
      publishRestartPlan(alias);
      d_.logger.Info("restart backoff", logging::String("server", alias),
                     logging::Duration("delay", delay));
    } else {
      processRestart(ctx, alias);
    }
  }
}

void Reconciler::processRestart(const base::Context& ctx, const std::string& alias) {
  // This map owns the entry that the planned start refers to, so it has to live until startServers
  // returns.
  const ServerMap enabled = enabledServers();
  auto it = enabled.find(alias);
  if (it == enabled.end()) return;
  backoff_.Record(alias, now());
  publishRestartPlan(alias);
  std::vector<std::unique_ptr<PlannedStart>> starts;
  if (auto start = planStart(ctx, alias, it->second, kReasonRestarting)) {
    replacing(ctx, *start);
    starts.push_back(std::move(start));
  }
  (void)startServers(ctx, starts);
}

// The plan is built from backoff_ and deferred_, so this is called after they change. Without a
// deferred restart it holds the attempt count and no time.
void Reconciler::publishRestartPlan(const std::string& alias) {
  if (!d_.health) return;
  RestartPlan plan{backoff_.Attempts(alias), std::nullopt};
  if (auto it = deferred_.find(alias); it != deferred_.end()) {
    // The reconciler's clock is monotonic (and replaceable in tests); the web app needs
    // a wall time.
    plan.next_at = std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::max<std::chrono::nanoseconds>(it->second - now(), {}));
  }
  d_.health->SetRestartPlan(alias, plan);
}

// The announcement carries the new start's number and is queued before the old service is removed,
// so the observer knows the higher number when the old one's end arrives and drops it. In the
// other order that end could be recorded as a stop of the server.
void Reconciler::replacing(const base::Context& ctx, const PlannedStart& start) {
  (void)d_.events->Send(ctx, LifecycleEvent{start.alias, Replacing{}, start.instance});
  dropToken(start.alias);
}

}  // namespace qov::lifecycle
