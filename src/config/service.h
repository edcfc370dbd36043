// The live configuration: loaded at start, watched, reloaded and published as snapshots.
//
// `ConfigService` owns the merged configuration of the three layer files. Readers take
// the current snapshot without locking and keep using it for as long as they like; a
// reload builds a new snapshot and replaces the old one as a whole, so a snapshot is
// never modified once published. Every load resolves the servers' secret references
// afresh, so a stored, changed or deleted secret shows at the next reload.
//
// Subscriptions are one-shot and edge-triggered: `On` hands out a signal that is closed
// at the next applied reload. A subscriber that subscribes first and then reads
// `Current` misses no change; several reloads between two subscriptions look like one.
//
//   for (;;) {
//     ConfigService::Subscription sub = service.On(ctx);
//     Use(service.Current());
//     if (sub.signal->Wait(ctx)) break;  // context ended
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/signal.h"
#include "config/merge.h"
#include "config/model.h"
#include "config/project.h"
#include "config/secret_ref.h"
#include "logging/logger.h"

namespace qov::config {

class ConfigService;

// Optional overrides carried by the construction context:
// a positive interval replacing the 30 s fallback reload (tests use short ones);
inline const base::ContextKey<std::chrono::nanoseconds> kConfigFallbackIntervalKey{
    "config fallback interval"};
// a channel on which the new service is offered once, without blocking.
inline const base::ContextKey<std::shared_ptr<base::Channel<std::shared_ptr<ConfigService>>>>
    kConfigServiceSinkKey{"config service sink"};

inline constexpr std::chrono::milliseconds kConfigDebounceInterval{100};
inline constexpr std::chrono::seconds kConfigFallbackInterval{30};

class ConfigService {
 public:
  struct Subscription {
    // Closed at the next applied reload, and when Serve starts or stops.
    std::shared_ptr<const base::Signal> signal;
    // Forgets the subscription without closing the signal; later calls do nothing.
    std::function<void()> cancel;
  };

  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;
  ~ConfigService();

  // The current merged configuration. Shared by every reader: never modify it.
  std::shared_ptr<const Config> Current() const;

  // The secret scope of `alias` in the current snapshot: the project's scope for an
  // entry of the project or local layer (or a global entry whose launch they change),
  // else (and for an unknown alias) the global scope.
  Scope ScopeFor(std::string_view alias) const;

  // A one-shot subscription to the next applied reload. `ctx` is not used.
  Subscription On(const base::Context& ctx);

  // Asks Serve for a reload now. Never blocks; pokes that arrive before Serve takes the
  // pending one make a single reload.
  void Poke();

  // Reloads on the caller's thread: once it returns, Current() holds what the layer files
  // held when it was called (unless that failed to load, which is logged), so that a
  // writer's next read sees its write. Reloads are one at a time, so a slower reload
  // that read the files earlier cannot put an older configuration back.
  void ReloadNow();

  // Watches the layer files' directories and reloads 100 ms after the last change of a
  // layer file, at once after a poke, and at every fallback interval; returns when `ctx`
  // ends (no error) or the watcher fails (its error). May be run again after it returned;
  // one Serve at a time.
  base::Error Serve(const base::Context& ctx);

  // Reloads applied since construction (failed ones are not counted).
  int64_t ReloadCount() const { return reload_count_.load(); }

 private:
  struct State {
    Config cfg;
    LayerMap scopes;  // the layer each alias takes its secret scope from
  };
  struct Subscribers;

  friend base::Result<std::shared_ptr<ConfigService>> NewConfigService(
      const base::Context& ctx, GlobalConfigPath global_path, ProjectConfigPath project_path,
      LocalConfigPath local_path, logging::Logger logger, const ProjectID& project_id,
      std::shared_ptr<const SecretResolver> resolver);

  ConfigService(std::string global_path, std::string project_path, std::string local_path,
                std::string project_id, logging::Logger logger,
                std::shared_ptr<const SecretResolver> resolver,
                std::chrono::nanoseconds fallback_interval, base::UniqueFd poke_fd);

  base::Result<std::shared_ptr<const State>> load() const;
  // The current snapshot, through the calling thread's copy of it.
  std::shared_ptr<const State> state() const;
  // Publishes `next` as the current snapshot.
  void publish(std::shared_ptr<const State> next);
  void reload();
  void broadcast();

  const std::string global_path_;
  const std::string project_path_;
  const std::string local_path_;
  const std::string project_id_;  // the project's secret key; empty for no identity
  const logging::Logger logger_;
  const std::shared_ptr<const SecretResolver> resolver_;
  const std::chrono::nanoseconds debounce_interval_ = kConfigDebounceInterval;
  const std::chrono::nanoseconds fallback_interval_;
  // An eventfd: its counter collects pokes until Serve reads them all at once.
  const base::UniqueFd poke_fd_;

  // Every request's thread reads the snapshot, and the atomic shared pointer is a lock
  // they would all take at once: each thread keeps a copy of the last one it read, and
  // reads anew only when the generation (bumped after each publish) has moved on.
  std::atomic<std::shared_ptr<const State>> current_;
  std::atomic<uint64_t> generation_{0};
  const uint64_t id_;  // tells the threads' copies of two services apart
  std::atomic<int64_t> reload_count_{0};
  std::mutex reload_mu_;  // held for a reload's load and store
  const std::shared_ptr<Subscribers> subscribers_;
};

// Loads, merges and validates the three layers, resolves their secrets (with
// NopSecretResolver when `resolver` is null) and publishes the first snapshot; the
// loader's error is returned unchanged and no service is made.
base::Result<std::shared_ptr<ConfigService>> NewConfigService(
    const base::Context& ctx, GlobalConfigPath global_path, ProjectConfigPath project_path,
    LocalConfigPath local_path, logging::Logger logger, const ProjectID& project_id,
    std::shared_ptr<const SecretResolver> resolver);

}  // namespace qov::config
