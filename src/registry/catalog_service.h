// The catalog service: the one shared object through which the program sees the
// catalog of installable servers.
//
// The catalog is built from the configured registries, in configured order, followed by
// the built-in registry; the first registry of each URL wins. Each registry has a
// fetcher, a cache file (shared by every qov process of the user) and one in-memory
// entry. The entries are published as one immutable list: readers take it without
// locking, and every change builds a new list.
//
// There is no refresh timer. Serve loads every cache file at start and opens the
// first-fetch gate as soon as one was read (else after a first full fetch of every
// registry); it refreshes all registries incrementally in the background at start and
// after every change of the configured registry list, and fetches a newly configured
// registry without a cache file at once. `Refresh` fetches everything on request, one
// run shared by concurrent callers. Queries that need entries (AllEntries, Search,
// GetEntry, AvailableVersions) wait for the gate; Caches and the status never wait.
//
// Every registry-set change bumps a generation. A fetch task that finds the generation
// changed when it is done drops its results whole (its cache files stay written), so a
// refresh computed for an older registry list never shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/single_flight.h"
#include "config/model.h"
#include "logging/logger.h"
#include "registry/catalog_entry.h"
#include "registry/fetcher.h"
#include "registry/provenance.h"
#include "registry/records.h"
#include "registry/registry_cache.h"
#include "registry/search.h"
#include "supervisor/service.h"

namespace qov::base {
class TaskGroup;
}
namespace qov::config {
class ConfigService;
}

namespace qov::registry {

// No fetcher factory serves the configured type ("unsupported registry type"; wrapped
// as "%w: %q" with the type).
extern const base::Error kErrUnsupportedRegistryType;

// The time limit of one registry fetch when none is given.
inline constexpr std::chrono::seconds kDefaultPerRegistryTimeout{300};

// One member of the registry set.
struct RegistryConfig {
  std::string url;         // as configured; the member's identity
  std::string type;        // as configured: "mcp-registry", "devcatalog" or empty
  std::string cache_path;  // the cache directory joined with CacheFilename(url)
  std::shared_ptr<const RegistryFetcher> fetcher;
};

// Builds the fetcher of a configured registry.
using FetcherFactory =
    std::function<base::Result<std::shared_ptr<const RegistryFetcher>>(const config::Registry&)>;
// By registry type; an empty type is served by "mcp-registry".
using FetcherFactories = std::map<std::string, FetcherFactory, std::less<>>;

// A one-shot change subscription: `signal` closes at the next configuration change;
// `cancel` forgets the subscription.
struct ConfigSubscription {
  std::shared_ptr<const base::Signal> signal;
  std::function<void()> cancel;
};

// What the catalog needs of the configuration.
class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // The `registries` list of the current merged configuration (empty when unset).
  virtual std::vector<config::Registry> CurrentRegistries() const = 0;
  virtual ConfigSubscription On(const base::Context& ctx) = 0;
};

// The built-in registry as the wiring hands it over; no fetcher means there is none.
struct BuiltinFetcherCarrier {
  std::shared_ptr<const RegistryFetcher> fetcher;
  std::string url;
  std::string type;
};

// Reads one cache file: none when there is no (usable) file; an error when it cannot
// be read.
using CacheFileReader = std::function<base::Result<std::optional<CacheFile>>(
    const base::Context&, const std::string& path)>;

// The answer of a full refresh.
struct RefreshResult {
  std::vector<std::string> failed_urls;  // in set order
  int total_registries = 0;              // the size of the refreshed set

  bool operator==(const RefreshResult&) const = default;
};

struct RegistryStatusEntry {
  std::string url;
  bool builtin = false;  // the URL is the built-in registry's (also when configured)
  std::optional<bool> reachable;
  bool serving_stale = false;  // unreachable now, fetched successfully earlier by this process
  std::string last_error;
  std::optional<std::chrono::system_clock::time_point> last_successful_fetch;

  bool operator==(const RegistryStatusEntry&) const = default;
};

using CacheList = std::vector<RegistryCache>;

struct CatalogServiceOptions {
  std::shared_ptr<ConfigProvider> config_provider;  // none: the set never changes
  std::string cache_dir;
  std::string qov_version;  // the running program's version, for the minimum-version gate
  FetcherFactories fetcher_factories;
  logging::Logger logger;  // the process logger with component=catalog unless replaced
  std::shared_ptr<const RegistryFetcher> builtin_fetcher;
  std::string builtin_url;
  std::string builtin_type;
  CacheFileReader cache_file_reader;  // ReadCacheFile on `logger` unless replaced
  // Limit of one registry fetch; zero or negative means kDefaultPerRegistryTimeout.
  std::chrono::nanoseconds per_registry_timeout{0};
};
using CatalogServiceOption = std::function<void(CatalogServiceOptions&)>;

CatalogServiceOption WithConfigProvider(std::shared_ptr<ConfigProvider> provider,
                                        std::string cache_dir);
CatalogServiceOption WithQOVVersion(std::string version);
CatalogServiceOption WithFetcherFactories(FetcherFactories factories);
CatalogServiceOption WithLogger(logging::Logger logger);
CatalogServiceOption WithBuiltin(std::shared_ptr<const RegistryFetcher> fetcher, std::string url,
                                 std::string type);
CatalogServiceOption WithCacheFileReader(CacheFileReader reader);
CatalogServiceOption WithPerRegistryTimeout(std::chrono::nanoseconds timeout);

class CatalogService final : public supervisor::Service, public CatalogGetter {
 public:
  // `registries` is installed as the set (no built-in member is added here); the
  // published list holds one empty entry per registry.
  CatalogService(std::vector<RegistryConfig> registries, std::vector<CatalogServiceOption> options);
  ~CatalogService() override;
  CatalogService(const CatalogService&) = delete;
  CatalogService& operator=(const CatalogService&) = delete;

  std::string String() const override { return "CatalogService"; }

  // Loads the caches, fetches, follows the configuration until `ctx` ends, then waits
  // for its background tasks and returns no error. A later run (after a restart) makes
  // a new first-fetch gate first.
  base::Error Serve(const base::Context& ctx) override;

  // A full refresh of every registry, all at once. A call that arrives while one runs
  // waits for it and receives its result; the run uses the context of the call that
  // started it. Errors: only the context's, for a caller that stopped waiting.
  base::Result<RefreshResult> Refresh(const base::Context& ctx);

  // The published list, at once (before anything was loaded: one empty entry per registry).
  std::shared_ptr<const CacheList> Caches() const;
  // The published list once the first-fetch gate is open; null when `ctx` ends first.
  std::shared_ptr<const CacheList> AllEntries(const base::Context& ctx) const;
  // registry::Search over the published list once the gate is open; empty when `ctx`
  // ends first.
  std::vector<SearchResult> Search(const base::Context& ctx, std::string_view query,
                                   int limit) const;
  // One row per registry, in set order.
  std::vector<RegistryStatusEntry> RegistryStatus() const;
  // When an initial fetch, background refresh or full refresh last published.
  std::optional<std::chrono::system_clock::time_point> LastRefreshed() const;
  // Returns once the first initial fetch or background refresh has ended (whether it
  // published or not), or with ctx.Err().
  base::Error WaitForBackgroundRefresh(const base::Context& ctx) const;
  // The set's URLs in order, the built-in registry included, and their number.
  std::vector<std::string> RegistryURLs() const;
  size_t RegistryCount() const;

  // The resolved entry of `source`: the first registry in set order that holds the
  // source answers (only `registry_url` when given, compared exactly). Errors:
  // kErrSourceUnavailable itself; ResolveVersion's errors unchanged; "%s %s: %w" over
  // kErrNoCompatiblePackage; kErrInvalidRuntimeHint's error; a MinVersionError; the
  // context's error when it ends before the gate opens.
  base::Result<CatalogEntry> GetEntry(const base::Context& ctx, std::string_view source,
                                      std::string_view version,
                                      std::string_view registry_url) const override;
  // Every version the answering registry holds, newest first; empty when none holds
  // the source or `ctx` ends before the gate opens.
  std::vector<VersionInfo> AvailableVersions(const base::Context& ctx, std::string_view source,
                                             std::string_view registry_url) const;

  // "custom" for a declaration without source (nothing is read); else "brimvale" when
  // the deciding registry is the built-in one, "external" otherwise.
  base::Result<ProvenanceTag> ClassifyProvenance(const base::Context& ctx,
                                                 const ServerDeclaration& declaration,
                                                 const RequirementLabel& label) const;
  // The version the declaration's constraint resolves to in the deciding registry's
  // cache file, deleted versions allowed.
  base::Result<EffectiveVersion> ResolveEffectiveVersion(const base::Context& ctx,
                                                         const ServerDeclaration& declaration,
                                                         const RequirementLabel& label) const;

  const logging::Logger& Logger() const { return opts_.logger; }

 private:
  struct Snapshot {
    std::vector<RegistryConfig> registries;
    std::shared_ptr<const CacheList> caches;
    uint64_t generation = 0;
  };
  struct BrandNew;
  struct DecidingRegistry;
  struct DecidingMatch;

  friend std::shared_ptr<CatalogService> ProvideCatalogService(
      const base::Context& ctx, std::shared_ptr<config::ConfigService> config,
      std::string running_version, FetcherFactories factories, logging::Logger logger,
      BuiltinFetcherCarrier builtin);

  void installInitialRegistries(const std::vector<config::Registry>& configured,
                                const std::string& cache_dir);
  base::Result<std::shared_ptr<const RegistryFetcher>> newFetcher(const std::string& url,
                                                                  const std::string& type) const;
  bool adjustRegistries(const base::Context& ctx, const std::vector<config::Registry>& configured,
                        base::TaskGroup& tasks);
  std::optional<BrandNew> buildBrandNewRegistry(const base::Context& ctx, const std::string& url,
                                                const std::string& type) const;
  void runBrandNewFetch(const base::Context& ctx, std::vector<RegistryConfig> registries,
                        CacheList caches, std::vector<size_t> positions, uint64_t generation);
  bool loadCaches(const base::Context& ctx);
  void startBackgroundRefresh(const base::Context& ctx, base::TaskGroup& tasks);
  // Parks the run until `sub` signals a change (then adjusts the registries and waits
  // for the next) or `ctx` ends (then waits for `tasks` and ends the run).
  base::Error awaitConfigChange(const base::Context& ctx, std::shared_ptr<base::TaskGroup> tasks,
                                ConfigSubscription sub);
  void runBackgroundRefresh(const base::Context& ctx, Snapshot snap);
  void refreshAllIncremental(const base::Context& ctx);
  RefreshResult refreshAll(const base::Context& ctx);
  void signalRefreshDone() { refresh_done_.Close(); }

  std::shared_ptr<const base::Signal> snapshotGate() const;
  Snapshot snapshot() const;
  CacheList privateCopy(const Snapshot& snap) const;
  // Publishes the touched entries of `copy` when the generation is still `generation`;
  // false when the set changed meanwhile.
  bool publish(uint64_t generation, const CacheList& copy, const std::vector<bool>& touched,
               bool mark_refreshed);
  // A full listing's common outcome into `entry`; true on success.
  bool fetchFull(const base::Context& ctx, const RegistryConfig& reg, RegistryCache& entry,
                 std::string_view fetch_msg, std::string_view write_msg) const;
  std::chrono::nanoseconds perRegistryTimeout() const;
  base::Result<std::vector<ServerResponse>> list(const base::Context& ctx,
                                                 const RegistryConfig& reg,
                                                 const ListOptions& options) const;
  void recordSuccess(const base::Context& ctx, const RegistryConfig& reg, RegistryCache& entry,
                     CacheFile file, std::string_view write_msg) const;
  void recordFailure(const RegistryConfig& reg, RegistryCache& entry, const base::Error& err,
                     std::string_view fetch_msg) const;
  void warn(std::string_view msg, std::string_view url, const base::Error& err) const;

  std::vector<DecidingRegistry> registrySnapshot() const;
  base::Result<DecidingMatch> matchDecidingCache(const base::Context& ctx,
                                                 const ServerDeclaration& declaration,
                                                 const RequirementLabel& label) const;

  CatalogServiceOptions opts_;

  std::atomic<std::shared_ptr<const CacheList>> caches_;
  base::SingleFlight<std::string, RefreshResult> group_;

  mutable std::shared_mutex registries_mu_;
  std::vector<RegistryConfig> registries_;  // guarded by registries_mu_; URLs unique
  uint64_t config_generation_ = 0;          // guarded by registries_mu_
  std::optional<RegistryConfig> builtin_;   // guarded by registries_mu_
  // The configured list the set was last built from, deduplicated by URL with the types
  // normalised, members whose fetcher could not be built included. Guarded by
  // registries_mu_; only the Serve task changes it after construction.
  std::vector<config::Registry> last_configured_;

  mutable std::mutex gate_mu_;
  std::shared_ptr<base::Signal> first_fetch_done_;  // guarded by gate_mu_
  bool served_before_ = false;                      // guarded by gate_mu_

  base::Signal refresh_done_;  // closed once, by the first initial fetch or background refresh
  std::atomic<std::shared_ptr<const std::chrono::system_clock::time_point>> last_refreshed_;
};

std::shared_ptr<CatalogService> NewCatalogService(std::vector<RegistryConfig> registries,
                                                  std::vector<CatalogServiceOption> options = {});

// The wiring constructor: the cache directory is config::RegistriesCacheDir(); the set
// is the configuration's current registries followed by the built-in registry (when
// `builtin` carries a fetcher), installed before the service is first served. `logger`
// gets component=catalog.
std::shared_ptr<CatalogService> ProvideCatalogService(const base::Context& ctx,
                                                      std::shared_ptr<config::ConfigService> config,
                                                      std::string running_version,
                                                      FetcherFactories factories,
                                                      logging::Logger logger,
                                                      BuiltinFetcherCarrier builtin);

}  // namespace qov::registry
