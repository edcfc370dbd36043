// The reconciler: the one component that starts, stops and restarts downstream servers.
//
// It keeps the set of server services in the `servers` supervisor equal to the enabled
// servers of the merged configuration. It compares on every configuration change, on
// every restart request and at least every 30 s: an enabled server without a service is
// added, the service of a server no longer enabled is removed, and a server whose
// launch-relevant configuration changed is restarted at once. A server whose service has
// ended stays registered: it comes back only through a restart request (its session
// provider files one when a caller needs it) or a configuration change. Requested
// restarts of a server that keeps failing are spaced by an exponential back-off.
//
// Each start of an alias gets the next start number (1, 2, ... for the life of the
// process), which the health observer uses to drop late events of a replaced start.
//
// The servers one pass starts have their services made concurrently, by at most
// `start_concurrency` tasks that live only for the pass, because making one may wait
// (resolving a catalog entry, reading secrets). The services are still added to the
// supervisor, registered and logged in the pass's order (added servers by alias, then
// restarted ones by alias), each as soon as it and every one before it is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/signal.h"
#include "config/model.h"
#include "config/service.h"
#include "lifecycle/health.h"
#include "lifecycle/restarter.h"
#include "lifecycle/session.h"
#include "lifecycle/state.h"
#include "logging/logger.h"
#include "supervisor/service.h"
#include "supervisor/tree.h"

namespace qov::lifecycle {

// --- what the reconciler needs of its neighbours ---

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // Null before any configuration exists (read as no servers).
  virtual std::shared_ptr<const config::Config> Current() const = 0;
  // One-shot: the signal closes at the next broadcast.
  virtual config::ConfigService::Subscription On(const base::Context& ctx) = 0;
};

class ScopeLookup {
 public:
  virtual ~ScopeLookup() = default;
  virtual config::Scope ScopeFor(std::string_view alias) const = 0;
};

// The configuration service under both views.
class ConfigServiceAdapter final : public ConfigProvider, public ScopeLookup {
 public:
  explicit ConfigServiceAdapter(std::shared_ptr<config::ConfigService> service)
      : service_(std::move(service)) {}
  std::shared_ptr<const config::Config> Current() const override { return service_->Current(); }
  config::ConfigService::Subscription On(const base::Context& ctx) override {
    return service_->On(ctx);
  }
  config::Scope ScopeFor(std::string_view alias) const override {
    return service_->ScopeFor(alias);
  }

 private:
  std::shared_ptr<config::ConfigService> service_;
};

class ServerSupervisor {
 public:
  virtual ~ServerSupervisor() = default;
  // A zero token: the supervisor is no longer running and refused the service.
  virtual supervisor::ServiceToken Add(std::shared_ptr<supervisor::Service> service) = 0;
  // Asks the service to stop; does not wait. Harmless for a service that has ended.
  virtual base::Error Remove(supervisor::ServiceToken token) = 0;
};

class SharedServerSupervisorAdapter final : public ServerSupervisor {
 public:
  explicit SharedServerSupervisorAdapter(supervisor::SharedServerSupervisor servers)
      : servers_(std::move(servers)) {}
  supervisor::ServiceToken Add(std::shared_ptr<supervisor::Service> service) override {
    return servers_.Add(std::move(service));
  }
  base::Error Remove(supervisor::ServiceToken token) override { return servers_.Remove(token); }

 private:
  supervisor::SharedServerSupervisor servers_;
};

class SessionWriterRegistry {
 public:
  virtual ~SessionWriterRegistry() = default;
  // A new writer of the alias's session provider (created when missing).
  virtual std::shared_ptr<SessionWriter> GetSessionWriter(std::string_view alias) = 0;
  // Whether the alias's provider is disabled; false without a provider.
  virtual bool WriterDisabled(std::string_view alias) const = 0;
};

// Stands in when no registry is given: every alias gets a NopSessionWriter.
class NopSessionWriterRegistry final : public SessionWriterRegistry {
 public:
  std::shared_ptr<SessionWriter> GetSessionWriter(std::string_view) override {
    return std::make_shared<NopSessionWriter>();
  }
  bool WriterDisabled(std::string_view) const override { return false; }
};

class ServerServiceFactory {
 public:
  virtual ~ServerServiceFactory() = default;
  // `reason` is "initializing" or "restarting"; `instance_id` the start number.
  virtual std::shared_ptr<supervisor::Service> NewServerService(const base::Context& ctx,
                                                                std::string_view alias,
                                                                const config::Server& entry,
                                                                std::string_view reason,
                                                                uint64_t instance_id) = 0;
};

class ServerRemovalNotifier {
 public:
  virtual ~ServerRemovalNotifier() = default;
  virtual void NotifyServerRemoved(std::string_view alias) = 0;
};

// Whether a running catalog-sourced server would now launch differently although its
// entry is unchanged. Every failure counts as unchanged.
class ResolvedConfigProber {
 public:
  virtual ~ResolvedConfigProber() = default;
  virtual bool ResolvedConfigChanged(const base::Context& ctx, std::string_view alias,
                                     const config::Server& entry) = 0;
};

// Closed after the reconciler's first pass (the shared discovery waits for it).
struct ReconcilerReady {
  std::shared_ptr<base::Signal> ready;
  std::function<void()> close;  // idempotent
};
ReconcilerReady ProvideReconcilerReady();

// Whether two entries launch the same server, as far as the entry itself tells: every
// field that decides what runs or where it connects (command, args, image, volumes,
// runtime args, url, headers, env, resolved env and headers, inputs, registry values,
// variable defaults, remote, and whether a remote speaks legacy SSE). `tools` is read
// live by the tool filter; `source`, `version` and `registry` are covered by the
// resolved-launch probe. Text maps treat a missing key as the empty text.
bool ServerConfigEqual(const config::Server& old_entry, const config::Server& new_entry);

struct RestartBackoffTiming {
  std::chrono::nanoseconds base = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max = std::chrono::seconds(15);
  // Restarts further apart than this start a new burst (exactly this still counts).
  std::chrono::nanoseconds window = std::chrono::seconds(30);
};

// The back-off between requested restarts of one server.
class RestartBackoff {
 public:
  using Timing = RestartBackoffTiming;
  RestartBackoff() = default;
  explicit RestartBackoff(Timing timing) : t_(timing) {}
  // 0 for the first restart of a burst, or when the server is running now (both forget
  // the state); else base × 2^(attempts−1), never above max.
  std::chrono::nanoseconds Delay(std::string_view alias, base::Clock::time_point now, bool running);
  void Record(std::string_view alias, base::Clock::time_point now);
  void Reset(std::string_view alias);
  // Restarts recorded in the alias's current burst (0 when none).
  int64_t Attempts(std::string_view alias) const;

 private:
  struct State {
    int64_t attempts = 0;
    base::Clock::time_point last;
  };
  Timing t_;
  std::map<std::string, State, std::less<>> states_;
};

inline constexpr int kDefaultStartConcurrency = 8;

struct ReconcilerDeps {
  std::shared_ptr<ConfigProvider> config;          // required
  std::shared_ptr<ServerSupervisor> supervisor;    // required
  std::shared_ptr<ServiceRegistry> registry;       // an empty one when null
  std::shared_ptr<HealthRegistry> health;          // optional
  std::shared_ptr<LifecycleChannel> events;        // required
  std::shared_ptr<SessionWriterRegistry> writers;  // NopSessionWriterRegistry when null
  std::shared_ptr<ServerServiceFactory> factory;   // required
  Surface surface = Surface::kStdio;
  std::shared_ptr<Restarter> restarter;                     // a new one when null
  std::shared_ptr<ServerRemovalNotifier> removal_notifier;  // optional
  std::shared_ptr<ResolvedConfigProber> prober;             // optional
  logging::Logger logger = logging::Default();
  std::function<void()> ready_closer;  // optional
  // How many services of one pass are made at once; 1 makes them one after another on
  // the reconciler's own task. Zero or negative: kDefaultStartConcurrency.
  int start_concurrency = kDefaultStartConcurrency;
  // Tests shorten these.
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  RestartBackoffTiming backoff;
  std::function<base::Clock::time_point()> now;  // base::Clock::now when unset
};

class Reconciler final : public supervisor::Service {
 public:
  explicit Reconciler(ReconcilerDeps deps);

  // "Reconciler(stdio)".
  std::string String() const override;
  // Passes until the context ends; then no error.
  base::Error Serve(const base::Context& ctx) override;
  const std::shared_ptr<Restarter>& GetRestarter() const { return d_.restarter; }

 private:
  using ServerMap = std::map<std::string, config::Server>;
  struct Diff {
    std::vector<std::string> add, restart, keep, remove;
  };

  bool serveOne(const base::Context& ctx);
  std::set<std::string> reconcile(const base::Context& ctx);
  ServerMap enabledServers() const;
  Diff computeDiff(const base::Context& ctx, const ServerMap& enabled);
  bool configChanged(const base::Context& ctx, const std::string& alias,
                     const config::Server& entry);
  struct PlannedStart;
  bool addServer(const base::Context& ctx, const std::string& alias, const config::Server& entry,
                 std::string_view reason);
  // Numbers the start and re-enables the alias's session writer; null once `ctx` ended.
  std::unique_ptr<PlannedStart> planStart(const base::Context& ctx, const std::string& alias,
                                          const config::Server& entry, std::string_view reason);
  // Makes the services of `starts` (concurrently when there are several) and commits
  // each in order; returns the aliases the supervisor took.
  std::set<std::string> startServers(const base::Context& ctx,
                                     std::vector<std::unique_ptr<PlannedStart>>& starts);
  bool commitStart(PlannedStart& start);
  void removeServer(const base::Context& ctx, const std::string& alias, std::string_view reason);
  void emitDisabledEntries(const base::Context& ctx);
  void emitDeletedForAbsentServers(const base::Context& ctx,
                                   const std::vector<std::string>& removed);
  void drainRestarts(const base::Context& ctx, const std::set<std::string>& drained,
                     const std::set<std::string>& just_started);
  void processRestart(const base::Context& ctx, const std::string& alias);
  void dropToken(const std::string& alias);
  // Tells the health registry how the alias's back-off stands: the restarts of its burst
  // and, when one is deferred, when it falls due.
  void publishRestartPlan(const std::string& alias);
  bool send(const base::Context& ctx, std::string alias, LifecycleVariant variant);
  // Announces `start` as the replacement of the alias's running start, then stops that
  // one (its end, reported later, is then dropped as an older start's).
  void replacing(const base::Context& ctx, const PlannedStart& start);
  base::Clock::time_point now() const { return d_.now ? d_.now() : base::Clock::now(); }

  ReconcilerDeps d_;
  // Touched only by the Serve task.
  std::optional<ServerMap> last_config_;
  RestartBackoff backoff_;
  std::map<std::string, base::Clock::time_point> deferred_;
  std::map<std::string, uint64_t> instance_gen_;
};

// Context value: a channel offered each new reconciler without waiting (tests use it).
inline const base::ContextKey<std::shared_ptr<base::Channel<std::shared_ptr<Reconciler>>>>
    kReconcilerSinkKey{"reconciler sink"};
// The reconciler, offered on kReconcilerSinkKey when the context carries one.
std::shared_ptr<Reconciler> NewReconciler(const base::Context& ctx, ReconcilerDeps deps);

}  // namespace qov::lifecycle
