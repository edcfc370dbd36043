#include "registry/catalog_service.h"

#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/task_group.h"
#include "config/dirs.h"
#include "config/service.h"
#include "registry/cache.h"

namespace qov::registry {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using std::chrono::system_clock;

const Error kErrUnsupportedRegistryType = Error::New("unsupported registry type");

namespace {

std::string normalisedType(std::string_view type) {
  return std::string(type.empty() ? config::kRegistryTypeMcp : type);
}

// The configured list as the set is built from it: the first registry of each URL,
// an empty type read as "mcp-registry".
std::vector<config::Registry> normaliseConfigured(const std::vector<config::Registry>& configured) {
  std::vector<config::Registry> out;
  std::set<std::string, std::less<>> seen;
  for (const config::Registry& r : configured)
    if (seen.insert(r.url).second) out.push_back({r.url, normalisedType(r.type)});
  return out;
}

RegistryCache emptyEntry(std::string url) {
  RegistryCache entry;
  entry.registry_url = std::move(url);
  return entry;
}

// The cursor of the next incremental listing after `listing`.
std::string updatedSinceOf(const std::vector<ServerResponse>& listing) {
  return listing.empty() ? std::string() : OfficialMeta(listing.back()).updated_at;
}

class ConfigServiceAdapter final : public ConfigProvider {
 public:
  explicit ConfigServiceAdapter(std::shared_ptr<config::ConfigService> service)
      : service_(std::move(service)) {}
  std::vector<config::Registry> CurrentRegistries() const override {
    std::shared_ptr<const config::Config> cfg = service_->Current();
    return cfg && cfg->registries ? *cfg->registries : std::vector<config::Registry>{};
  }
  ConfigSubscription On(const Context& ctx) override {
    config::ConfigService::Subscription sub = service_->On(ctx);
    return {std::move(sub.signal), std::move(sub.cancel)};
  }

 private:
  std::shared_ptr<config::ConfigService> service_;
};

}  // namespace

// --- options -------------------------------------------------------------------------

CatalogServiceOption WithConfigProvider(std::shared_ptr<ConfigProvider> provider,
                                        std::string cache_dir) {
  return [provider = std::move(provider), cache_dir = std::move(cache_dir)](auto& o) {
    o.config_provider = provider;
    o.cache_dir = cache_dir;
  };
}
CatalogServiceOption WithQOVVersion(std::string version) {
  return [version = std::move(version)](auto& o) { o.qov_version = version; };
}
CatalogServiceOption WithFetcherFactories(FetcherFactories factories) {
  return [factories = std::move(factories)](auto& o) { o.fetcher_factories = factories; };
}
CatalogServiceOption WithLogger(logging::Logger logger) {
  return [logger = std::move(logger)](auto& o) { o.logger = logger; };
}
CatalogServiceOption WithBuiltin(std::shared_ptr<const RegistryFetcher> fetcher, std::string url,
                                 std::string type) {
  return [fetcher = std::move(fetcher), url = std::move(url), type = std::move(type)](auto& o) {
    o.builtin_fetcher = fetcher;
    o.builtin_url = url;
    o.builtin_type = type;
  };
}
CatalogServiceOption WithCacheFileReader(CacheFileReader reader) {
  return [reader = std::move(reader)](auto& o) { o.cache_file_reader = reader; };
}
CatalogServiceOption WithPerRegistryTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](auto& o) { o.per_registry_timeout = timeout; };
}

// --- construction and the registry set ----------------------------------------------

struct CatalogService::BrandNew {
  RegistryConfig reg;
  RegistryCache cache;
  bool needs_fetch = false;
};

CatalogService::CatalogService(std::vector<RegistryConfig> registries,
                               std::vector<CatalogServiceOption> options)
    : registries_(std::move(registries)), first_fetch_done_(std::make_shared<base::Signal>()) {
  opts_.logger = logging::Default().Component("catalog");
  auto list = std::make_shared<CacheList>();
  for (const RegistryConfig& r : registries_) {
    list->push_back(emptyEntry(r.url));
    last_configured_.push_back({r.url, normalisedType(r.type)});
  }
  caches_.store(std::move(list));
  for (const CatalogServiceOption& option : options)
    if (option) option(opts_);
  if (!opts_.cache_file_reader)
    opts_.cache_file_reader = [logger = opts_.logger](const Context& ctx, const std::string& path) {
      return ReadCacheFile(ctx, path, logger);
    };
}

CatalogService::~CatalogService() = default;

std::shared_ptr<CatalogService> NewCatalogService(std::vector<RegistryConfig> registries,
                                                  std::vector<CatalogServiceOption> options) {
  return std::make_shared<CatalogService>(std::move(registries), std::move(options));
}

std::shared_ptr<CatalogService> ProvideCatalogService(
    const Context&, std::shared_ptr<config::ConfigService> config, std::string running_version,
    FetcherFactories factories, logging::Logger logger, BuiltinFetcherCarrier builtin) {
  std::string cache_dir = config::RegistriesCacheDir();
  std::vector<CatalogServiceOption> options;
  if (config)
    options.push_back(
        WithConfigProvider(std::make_shared<ConfigServiceAdapter>(config), cache_dir));
  options.push_back(WithQOVVersion(std::move(running_version)));
  options.push_back(WithFetcherFactories(std::move(factories)));
  options.push_back(WithLogger(logger.Component("catalog")));
  if (builtin.fetcher) options.push_back(WithBuiltin(builtin.fetcher, builtin.url, builtin.type));
  std::shared_ptr<CatalogService> service = NewCatalogService({}, std::move(options));
  // Without a configuration service the cache directory is still known.
  service->opts_.cache_dir = cache_dir;
  std::vector<config::Registry> configured;
  if (config)
    if (std::shared_ptr<const config::Config> cfg = config->Current(); cfg && cfg->registries)
      configured = *cfg->registries;
  service->installInitialRegistries(configured, cache_dir);
  return service;
}

void CatalogService::warn(std::string_view msg, std::string_view url, const Error& err) const {
  opts_.logger.Warn(msg, logging::String("url", url), logging::Err(err));
}

Result<std::shared_ptr<const RegistryFetcher>> CatalogService::newFetcher(
    const std::string& url, const std::string& type) const {
  auto it = opts_.fetcher_factories.find(type.empty() ? config::kRegistryTypeMcp : type);
  if (it == opts_.fetcher_factories.end() || !it->second)
    return Fail(Error::WithCause(kErrUnsupportedRegistryType.Message() + ": " + base::Quote(type),
                                 kErrUnsupportedRegistryType));
  Result<std::shared_ptr<const RegistryFetcher>> fetcher = it->second(config::Registry{url, type});
  if (fetcher && !*fetcher) return Fail(base::Errorf("registry {}: no fetcher", base::Quote(url)));
  return fetcher;
}

void CatalogService::installInitialRegistries(const std::vector<config::Registry>& configured,
                                              const std::string& cache_dir) {
  constexpr std::string_view kSkip =
      "registry fetcher construction failed; skipping registry at startup";
  std::optional<RegistryConfig> builtin;
  if (opts_.builtin_fetcher) {
    if (Result<std::string> name = CacheFilename(opts_.builtin_url))
      builtin = RegistryConfig{opts_.builtin_url, opts_.builtin_type,
                               base::JoinPath({cache_dir, *name}), opts_.builtin_fetcher};
    else
      warn(kSkip, opts_.builtin_url, name.error());
  }
  std::vector<RegistryConfig> set;
  for (const config::Registry& r : configured) {
    Result<std::shared_ptr<const RegistryFetcher>> fetcher = newFetcher(r.url, r.type);
    if (!fetcher) {
      warn(kSkip, r.url, fetcher.error());
      continue;
    }
    Result<std::string> name = CacheFilename(r.url);
    if (!name) {
      warn(kSkip, r.url, name.error());
      continue;
    }
    set.push_back({r.url, r.type, base::JoinPath({cache_dir, *name}), *fetcher});
  }
  if (builtin) set.push_back(*builtin);
  std::vector<RegistryConfig> unique;
  std::set<std::string, std::less<>> seen;
  for (RegistryConfig& r : set)
    if (seen.insert(r.url).second) unique.push_back(std::move(r));

  auto list = std::make_shared<CacheList>();
  for (const RegistryConfig& r : unique) list->push_back(emptyEntry(r.url));
  std::unique_lock lock(registries_mu_);
  registries_ = std::move(unique);
  builtin_ = std::move(builtin);
  last_configured_ = normaliseConfigured(configured);
  caches_.store(std::move(list));
}

std::optional<CatalogService::BrandNew> CatalogService::buildBrandNewRegistry(
    const Context& ctx, const std::string& url, const std::string& type) const {
  constexpr std::string_view kSkip =
      "registry fetcher construction failed; skipping brand-new registry";
  Result<std::shared_ptr<const RegistryFetcher>> fetcher = newFetcher(url, type);
  if (!fetcher) {
    warn(kSkip, url, fetcher.error());
    return std::nullopt;
  }
  Result<std::string> name = CacheFilename(url);
  if (!name) {
    warn(kSkip, url, name.error());
    return std::nullopt;
  }
  BrandNew out{{url, type, base::JoinPath({opts_.cache_dir, *name}), *fetcher}, emptyEntry(url)};
  Result<std::optional<CacheFile>> file = opts_.cache_file_reader(ctx, out.reg.cache_path);
  if (!file) {
    warn("load cache failed", url, file.error());
    out.cache.reachable = false;
    out.cache.last_error = file.error().Message();
    out.needs_fetch = true;
  } else if (*file) {
    out.cache.servers = std::move((*file)->servers);
  } else {
    out.needs_fetch = true;
  }
  return out;
}

bool CatalogService::adjustRegistries(const Context& ctx,
                                      const std::vector<config::Registry>& configured,
                                      base::TaskGroup& tasks) {
  std::vector<config::Registry> normalised = normaliseConfigured(configured);
  std::vector<RegistryConfig> current;
  std::shared_ptr<const CacheList> caches;
  std::optional<RegistryConfig> builtin;
  {
    std::shared_lock lock(registries_mu_);
    // Compared with the list the set was last built from, not with the set: a member
    // whose fetcher could not be built is missing from the set, and comparing with the
    // set would rebuild it (and drop every running refresh) at each configuration signal.
    if (normalised == last_configured_) return false;
    current = registries_;
    caches = caches_.load();
    builtin = builtin_;
  }

  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < current.size(); ++i) index.emplace(current[i].url, i);
  auto cacheAt = [&](size_t i, const std::string& url) {
    return i < caches->size() ? (*caches)[i] : emptyEntry(url);
  };

  std::vector<RegistryConfig> next;
  CacheList next_caches;
  std::vector<size_t> positions;  // members that need a fetch at once
  std::set<std::string, std::less<>> seen;
  for (const config::Registry& r : configured) {
    if (!seen.insert(r.url).second) continue;
    auto it = index.find(r.url);
    if (it != index.end() && normalisedType(current[it->second].type) == normalisedType(r.type)) {
      RegistryConfig kept = current[it->second];
      kept.type = r.type;
      next.push_back(std::move(kept));
      next_caches.push_back(cacheAt(it->second, r.url));
      continue;
    }
    // New, or its type changed: a member of its own with a fetcher for the new type.
    std::optional<BrandNew> fresh = buildBrandNewRegistry(ctx, r.url, r.type);
    if (!fresh) continue;
    if (fresh->needs_fetch) positions.push_back(next.size());
    next.push_back(std::move(fresh->reg));
    next_caches.push_back(std::move(fresh->cache));
  }
  if (builtin && seen.insert(builtin->url).second) {
    auto it = index.find(builtin->url);
    next_caches.push_back(it != index.end() ? cacheAt(it->second, builtin->url)
                                            : emptyEntry(builtin->url));
    next.push_back(*builtin);
  }

  uint64_t generation = 0;
  {
    std::unique_lock lock(registries_mu_);
    registries_ = next;
    generation = ++config_generation_;
    last_configured_ = std::move(normalised);
    caches_.store(std::make_shared<const CacheList>(next_caches));
  }
  if (!positions.empty())
    tasks.Go([this, next = std::move(next), next_caches = std::move(next_caches),
              positions = std::move(positions), generation](const Context& task_ctx) mutable {
      runBrandNewFetch(task_ctx, std::move(next), std::move(next_caches), std::move(positions),
                       generation);
      return Error{};
    });
  return true;
}

void CatalogService::runBrandNewFetch(const Context& ctx, std::vector<RegistryConfig> registries,
                                      CacheList caches, std::vector<size_t> positions,
                                      uint64_t generation) {
  std::vector<bool> touched(caches.size(), false);
  for (size_t pos : positions) {
    fetchFull(ctx, registries[pos], caches[pos], "new registry fetch failed",
              "new registry fetch: write cache failed");
    touched[pos] = true;
  }
  publish(generation, caches, touched, false);
}

std::vector<std::string> CatalogService::RegistryURLs() const {
  std::shared_lock lock(registries_mu_);
  std::vector<std::string> out;
  for (const RegistryConfig& r : registries_) out.push_back(r.url);
  return out;
}

size_t CatalogService::RegistryCount() const {
  std::shared_lock lock(registries_mu_);
  return registries_.size();
}

// --- snapshots, fetches and publication ----------------------------------------------

CatalogService::Snapshot CatalogService::snapshot() const {
  std::shared_lock lock(registries_mu_);
  return Snapshot{registries_, caches_.load(), config_generation_};
}

CacheList CatalogService::privateCopy(const Snapshot& snap) const {
  CacheList copy;
  copy.reserve(snap.registries.size());
  for (size_t i = 0; i < snap.registries.size(); ++i)
    copy.push_back(i < snap.caches->size() ? (*snap.caches)[i]
                                           : emptyEntry(snap.registries[i].url));
  return copy;
}

bool CatalogService::publish(uint64_t generation, const CacheList& copy,
                             const std::vector<bool>& touched, bool mark_refreshed) {
  std::unique_lock lock(registries_mu_);
  if (generation != config_generation_) return false;
  // Only the entries this task worked on replace the published ones, so two tasks of
  // one generation that run side by side never undo each other's results.
  auto next = std::make_shared<CacheList>(*caches_.load());
  for (size_t i = 0; i < next->size() && i < copy.size() && i < touched.size(); ++i)
    if (touched[i]) (*next)[i] = copy[i];
  caches_.store(std::move(next));
  if (mark_refreshed)
    last_refreshed_.store(std::make_shared<const system_clock::time_point>(system_clock::now()));
  return true;
}

std::chrono::nanoseconds CatalogService::perRegistryTimeout() const {
  return opts_.per_registry_timeout.count() > 0
             ? opts_.per_registry_timeout
             : std::chrono::nanoseconds(kDefaultPerRegistryTimeout);
}

Result<std::vector<ServerResponse>> CatalogService::list(const Context& ctx,
                                                         const RegistryConfig& reg,
                                                         const ListOptions& options) const {
  base::CancelableContext limited = base::WithTimeout(ctx, perRegistryTimeout());
  Result<std::vector<ServerResponse>> listing = reg.fetcher->ListServers(limited.ctx, options);
  limited.cancel();
  return listing;
}

void CatalogService::recordSuccess(const Context& ctx, const RegistryConfig& reg,
                                   RegistryCache& entry, CacheFile file,
                                   std::string_view write_msg) const {
  if (Error err = WriteCacheFile(ctx, reg.cache_path, file))
    warn(write_msg, reg.url, err);
  else
    opts_.logger.Info("cache update", logging::String("url", reg.url));
  entry = RegistryCache{reg.url, std::move(file.servers), true, "", file.fetched_at};
}

void CatalogService::recordFailure(const RegistryConfig& reg, RegistryCache& entry,
                                   const Error& err, std::string_view fetch_msg) const {
  warn(fetch_msg, reg.url, err);
  entry.reachable = false;
  entry.last_error = err.Message();
}

bool CatalogService::fetchFull(const Context& ctx, const RegistryConfig& reg, RegistryCache& entry,
                               std::string_view fetch_msg, std::string_view write_msg) const {
  Result<std::vector<ServerResponse>> listing = list(ctx, reg, ListOptions{});
  if (!listing) {
    recordFailure(reg, entry, listing.error(), fetch_msg);
    return false;
  }
  std::string updated_since = updatedSinceOf(*listing);
  recordSuccess(ctx, reg, entry,
                CacheFile{system_clock::now(), std::move(updated_since), std::move(*listing)},
                write_msg);
  return true;
}

bool CatalogService::loadCaches(const Context& ctx) {
  Snapshot snap = snapshot();
  CacheList list;
  bool any = false;
  for (const RegistryConfig& reg : snap.registries) {
    RegistryCache entry = emptyEntry(reg.url);
    Result<std::optional<CacheFile>> file = opts_.cache_file_reader(ctx, reg.cache_path);
    if (!file) {
      warn("load cache failed", reg.url, file.error());
      entry.reachable = false;
      entry.last_error = file.error().Message();
    } else if (*file) {
      entry.servers = std::move((*file)->servers);
      any = true;
    }
    list.push_back(std::move(entry));
  }
  publish(snap.generation, list, std::vector<bool>(list.size(), true), false);
  return any;
}

void CatalogService::startBackgroundRefresh(const Context&, base::TaskGroup& tasks) {
  Snapshot snap = snapshot();
  tasks.Go([this, snap = std::move(snap)](const Context& task_ctx) {
    runBackgroundRefresh(task_ctx, snap);
    return Error{};
  });
}

void CatalogService::runBackgroundRefresh(const Context& ctx, Snapshot snap) {
  CacheList copy = privateCopy(snap);
  std::vector<bool> touched(copy.size(), false);
  bool stopped = false;
  for (size_t i = 0; i < snap.registries.size(); ++i) {
    if (ctx.Done()) {
      stopped = true;
      break;
    }
    const RegistryConfig& reg = snap.registries[i];
    touched[i] = true;
    Result<std::optional<CacheFile>> read = opts_.cache_file_reader(ctx, reg.cache_path);
    if (!read) {
      warn("load cache failed", reg.url, read.error());
      copy[i].reachable = false;
      copy[i].last_error = read.error().Message();
      continue;
    }
    CacheFile file = read->value_or(CacheFile{});
    ListOptions incremental;
    incremental.updated_since = file.updated_since;
    Result<std::vector<ServerResponse>> listing = list(ctx, reg, incremental);
    if (!listing) {
      recordFailure(reg, copy[i], listing.error(), "background refresh failed");
      continue;
    }
    // A directory catalog lists everything every time; a registry lists what changed.
    std::string updated_since = listing->empty() ? file.updated_since : updatedSinceOf(*listing);
    std::vector<ServerResponse> servers =
        reg.type == config::kRegistryTypeDevcatalog
            ? std::move(*listing)
            : MergeCacheEntries(std::move(file.servers), *listing);
    recordSuccess(ctx, reg, copy[i],
                  CacheFile{system_clock::now(), std::move(updated_since), std::move(servers)},
                  "background refresh: write cache failed");
  }
  if (!stopped) publish(snap.generation, copy, touched, true);
  signalRefreshDone();
}

void CatalogService::refreshAllIncremental(const Context& ctx) {
  Snapshot snap = snapshot();
  CacheList copy = privateCopy(snap);
  for (size_t i = 0; i < snap.registries.size(); ++i)
    fetchFull(ctx, snap.registries[i], copy[i], "initial fetch failed",
              "initial fetch: write cache failed");
  publish(snap.generation, copy, std::vector<bool>(copy.size(), true), true);
}

RefreshResult CatalogService::refreshAll(const Context& ctx) {
  Snapshot snap = snapshot();
  CacheList copy = privateCopy(snap);
  std::vector<char> failed(copy.size(), 0);
  {
    base::TaskGroup group(ctx);
    for (size_t i = 0; i < snap.registries.size(); ++i)
      group.Go([&, i](const Context&) {
        if (!fetchFull(ctx, snap.registries[i], copy[i], "refresh failed",
                       "refresh: write cache failed"))
          failed[i] = 1;
        return Error{};
      });
    (void)group.Wait();
  }
  bool published = publish(snap.generation, copy, std::vector<bool>(copy.size(), true), true);
  RefreshResult result;
  result.total_registries = int(snap.registries.size());
  for (size_t i = 0; i < failed.size(); ++i)
    if (failed[i]) result.failed_urls.push_back(snap.registries[i].url);
  opts_.logger.Info(published ? "catalog refresh" : "catalog refresh superseded by config change",
                    logging::Int("registry_count", int64_t(snap.registries.size())),
                    logging::Int("failed_count", int64_t(result.failed_urls.size())));
  return result;
}

// --- serving ---------------------------------------------------------------------------

std::shared_ptr<const base::Signal> CatalogService::snapshotGate() const {
  std::lock_guard lock(gate_mu_);
  return first_fetch_done_;
}

Error CatalogService::Serve(const Context& ctx) {
  std::shared_ptr<base::Signal> gate;
  {
    std::lock_guard lock(gate_mu_);
    if (served_before_) first_fetch_done_ = std::make_shared<base::Signal>();
    served_before_ = true;
    gate = first_fetch_done_;
  }

  // Outlives this call: the run waits for configuration changes parked.
  auto tasks = std::make_shared<base::TaskGroup>(ctx);
  if (loadCaches(ctx)) {
    gate->Close();
    startBackgroundRefresh(ctx, *tasks);
  } else {
    tasks->Go([this, gate](const Context& task_ctx) {
      refreshAllIncremental(task_ctx);
      gate->Close();
      signalRefreshDone();
      return Error{};
    });
  }

  if (!opts_.config_provider)
    return supervisor::Park([tasks] {
      (void)tasks->Wait();
      return Error{};
    });
  return awaitConfigChange(ctx, tasks, opts_.config_provider->On(ctx));
}

Error CatalogService::awaitConfigChange(const Context& ctx, std::shared_ptr<base::TaskGroup> tasks,
                                        ConfigSubscription sub) {
  std::shared_ptr<const base::Signal> changed = sub.signal;
  return supervisor::ParkUntil(std::move(changed), [this, ctx, tasks, sub]() -> Error {
    sub.cancel();
    // A change already signalled wins over the context's end, as a wait on it would.
    if (!sub.signal->Closed()) {
      (void)tasks->Wait();
      return {};
    }
    const std::shared_ptr<ConfigProvider>& provider = opts_.config_provider;
    ConfigSubscription next = provider->On(ctx);
    if (adjustRegistries(ctx, provider->CurrentRegistries(), *tasks))
      startBackgroundRefresh(ctx, *tasks);
    return awaitConfigChange(ctx, tasks, std::move(next));
  });
}

Result<RefreshResult> CatalogService::Refresh(const Context& ctx) {
  return group_.Do(ctx, "refresh", [&]() -> Result<RefreshResult> { return refreshAll(ctx); });
}

std::shared_ptr<const CacheList> CatalogService::Caches() const { return caches_.load(); }

std::shared_ptr<const CacheList> CatalogService::AllEntries(const Context& ctx) const {
  if (snapshotGate()->Wait(ctx)) return nullptr;
  return caches_.load();
}

std::vector<SearchResult> CatalogService::Search(const Context& ctx, std::string_view query,
                                                 int limit) const {
  std::shared_ptr<const CacheList> caches = AllEntries(ctx);
  if (!caches) return {};
  return registry::Search(*caches, query, limit);
}

std::vector<RegistryStatusEntry> CatalogService::RegistryStatus() const {
  std::vector<RegistryConfig> registries;
  std::shared_ptr<const CacheList> caches;
  std::optional<std::string> builtin_url;
  {
    std::shared_lock lock(registries_mu_);
    registries = registries_;
    caches = caches_.load();
    if (builtin_) builtin_url = builtin_->url;
  }
  std::vector<RegistryStatusEntry> out;
  for (size_t i = 0; i < registries.size(); ++i) {
    RegistryStatusEntry row;
    row.url = registries[i].url;
    row.builtin = builtin_url && *builtin_url == registries[i].url;
    if (i < caches->size()) {
      const RegistryCache& entry = (*caches)[i];
      row.reachable = entry.reachable;
      row.serving_stale = entry.reachable == false && entry.last_successful_fetch.has_value();
      row.last_error = entry.last_error;
      row.last_successful_fetch = entry.last_successful_fetch;
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<system_clock::time_point> CatalogService::LastRefreshed() const {
  std::shared_ptr<const system_clock::time_point> at = last_refreshed_.load();
  if (!at) return std::nullopt;
  return *at;
}

Error CatalogService::WaitForBackgroundRefresh(const Context& ctx) const {
  return refresh_done_.Wait(ctx);
}

}  // namespace qov::registry
