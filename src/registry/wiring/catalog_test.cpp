// The catalog as the program wires it, against two registries served over HTTP on
// 127.0.0.1 and a directory catalog, with the built-in registry suppressed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/url.h"
#include "registry/catalog_service.h"
#include "registry/sources/devcatalog/source.h"
#include "registry/wiring/fetchers.h"
#include "testing/base.h"
#include "testing/config.h"
#include "testing/registry.h"
#include "testing/registry_catalog.h"
#include "testing/registry_http.h"

namespace qov::registry::wiring {
namespace {

using base::Error;
using base::Result;
using registry::testing::Bounded;
using registry::testing::kNpmPackage;
using registry::testing::kWaitBound;
using registry::testing::Rec;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// An MCP registry whose listing the test sets and can hold back.
class ScriptedRegistry {
 public:
  explicit ScriptedRegistry(std::vector<ServerResponse> records)
      : records_(std::move(records)),
        http_([this](const httplib::Request& req, httplib::Response& res) { serve(req, res); }) {}
  ~ScriptedRegistry() { Release(); }

  std::string Base() const { return http_.Base(); }
  void Set(std::vector<ServerResponse> records) {
    std::lock_guard lock(mu_);
    records_ = std::move(records);
  }
  void Block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  int Listings() const {
    std::lock_guard lock(mu_);
    return listings_;
  }
  bool WaitListings(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitBound, [&] { return listings_ >= n; });
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v0.1/servers") {
      res.status = 404;
      return;
    }
    std::unique_lock lock(mu_);
    ++listings_;
    cv_.notify_all();
    // Bounded, so that a failing test cannot hang the server's shutdown.
    cv_.wait_for(lock, kWaitBound, [&] { return !blocked_; });
    std::string body = R"({"servers":[)";
    for (size_t i = 0; i < records_.size(); ++i)
      body += (i ? "," : "") + EncodeServerResponse(records_[i]);
    body += R"(],"metadata":{"count":)" + std::to_string(records_.size()) + "}}";
    res.set_content(body, "application/json");
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ServerResponse> records_;   // guarded by mu_
  bool blocked_ = false;                  // guarded by mu_
  int listings_ = 0;                      // guarded by mu_
  registry::testing::HttpRegistry http_;  // last: stopped before the state above goes
};

// A directory catalog: one server.json per subdirectory.
class DirectoryCatalog {
 public:
  void Put(const std::string& dir, std::string_view server_json) {
    std::string path = dir_.Path() + "/" + dir + "/server.json";
    ASSERT_FALSE(base::MkdirAll(base::DirName(path), 0755));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << server_json;
  }
  std::string URL() const { return "file://" + dir_.Path(); }

 private:
  base::testing::TempDir dir_;
};

class WiredCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_.Put("local", R"({"name":"local/weatherish","version":"0.1.0","title":"Weatherish",
      "packages":[{"registryType":"npm","identifier":"local-pkg"}]})");
  }
  void TearDown() override { stop(); }

  // Built as the component graph builds it, served with the configuration service.
  std::shared_ptr<CatalogService> Start(std::vector<config::Registry> registries) {
    files_.SetRegistries(registries);
    config_ = files_.Make(log_.Logger());
    BuiltinFetcherCarrier builtin = ProvideBuiltinFetcher(base::Context());
    EXPECT_FALSE(builtin.fetcher);
    catalog_ = ProvideCatalogService(base::Context(), config_, "2026.6",
                                     ProvideRegistryFetcherFactories(), log_.Logger(), builtin);
    auto made = base::WithCancel(base::Context());
    cancel_ = made.cancel;
    config_thread_ = std::thread([this, ctx = made.ctx] { (void)config_->Serve(ctx); });
    catalog_thread_ =
        std::thread([this, ctx = made.ctx] { (void)supervisor::ServeToEnd(*catalog_, ctx); });
    return catalog_;
  }
  std::vector<config::Registry> all() {
    return {{first_.Base(), ""}, {second_.Base(), "mcp-registry"}, {dev_.URL(), "devcatalog"}};
  }
  void stop() {
    first_.Release();
    second_.Release();
    third_.Release();
    if (cancel_.state) cancel_();
    if (catalog_thread_.joinable()) catalog_thread_.join();
    if (config_thread_.joinable()) config_thread_.join();
  }

  config::testing::ScopedEnv suppress_{"QOV_SUPPRESS_BUILTIN_REGISTRY", "0"};
  registry::testing::ConfigFiles files_;
  registry::testing::LogCapture log_;
  ScriptedRegistry first_{
      {Rec("acme/weather", "1.0.0", R"("title":"Weather",)" + std::string(kNpmPackage)),
       Rec("acme/weather", "1.1.0", R"("title":"Weather",)" + std::string(kNpmPackage), "active",
           true),
       Rec("acme/weather", "1.2.0-rc.1", R"("title":"Weather",)" + std::string(kNpmPackage)),
       Rec("acme/tools", "1.0.0", R"("description":"weather tools",)" + std::string(kNpmPackage)),
       Rec("acme/future", "1.0.0",
           std::string(kNpmPackage) + R"(,"_meta":{"com.brimvale.qov/min-version":"2099.1"})")}};
  ScriptedRegistry second_{
      {Rec("acme/weather", "2.0.0", R"("title":"Weather",)" + std::string(kNpmPackage), "active",
           true),
       Rec("other/wx", "3.0.0",
           R"("packages":[{"registryType":"npm","identifier":"wx","environmentVariables":[{"name":"WEATHER_KEY","isSecret":true}]}])")}};
  ScriptedRegistry third_{{Rec("third/x", "1.0.0")}};
  DirectoryCatalog dev_;
  std::shared_ptr<config::ConfigService> config_;
  std::shared_ptr<CatalogService> catalog_;
  base::CancelFunc cancel_;
  std::thread config_thread_, catalog_thread_;
};

// "source@version:score registry" per result.
std::vector<std::string> summary(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const SearchResult& r : results)
    out.push_back(r.source + "@" + r.version + ":" + std::to_string(r.score) + " " +
                  r.registry_url);
  return out;
}

TEST_F(WiredCatalogTest, SearchRanksOneResultPerServerAndRegistry) {
  auto catalog = Start(all());
  auto [ctx, cancel] = Bounded();
  EXPECT_EQ(catalog->RegistryURLs(),
            (std::vector<std::string>{first_.Base(), second_.Base(), dev_.URL()}));
  const std::string a = first_.Base(), b = second_.Base(), d = dev_.URL();
  EXPECT_THAT(summary(catalog->Search(ctx, "Acme/Weather", 0)),
              ElementsAre("acme/weather@1.2.0-rc.1:3 " + a, "acme/weather@2.0.0:3 " + b));
  std::vector<std::string> weather = summary(catalog->Search(ctx, "weather", 0));
  ASSERT_EQ(weather.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(weather.begin(), weather.begin() + 4),
              UnorderedElementsAre("acme/weather@1.2.0-rc.1:2 " + a, "acme/weather@2.0.0:2 " + b,
                                   "other/wx@3.0.0:2 " + b, "local/weatherish@0.1.0:2 " + d));
  EXPECT_EQ(weather[4], "acme/tools@1.0.0:1 " + a);
  EXPECT_EQ(catalog->Search(ctx, "weather", 2).size(), 2u);
  std::vector<SearchResult> local = catalog->Search(ctx, "local/weatherish", 0);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].package_type, "npm");
  EXPECT_TRUE(local[0].compatible);
  EXPECT_EQ(local[0].status, "active");
}

TEST_F(WiredCatalogTest, GetEntryWaitsForTheFirstLoadThenResolves) {
  first_.Block();
  auto catalog = Start(all());
  ASSERT_TRUE(first_.WaitListings(1));
  Result<CatalogEntry> waited;
  std::thread reader([&] {
    auto [ctx, cancel] = Bounded();
    waited = catalog->GetEntry(ctx, "acme/weather", "", "");
  });
  {
    // While the first registry has not answered, nothing can be looked up.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
    EXPECT_TRUE(base::Is(catalog->GetEntry(ctx, "acme/weather", "", "").error(),
                         base::kErrDeadlineExceeded));
  }
  first_.Release();
  reader.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->version, "1.1.0");  // the first registry's latest
  EXPECT_EQ(waited->registry_url, first_.Base());
  EXPECT_EQ(waited->execution.command, "npx");

  auto [ctx, cancel] = Bounded();
  struct Case {
    std::string version, registry, want;
  };
  const Case cases[] = {
      {"", second_.Base(), "2.0.0"},
      {"^1", "", "1.1.0"},
      {"1.0.0", first_.Base(), "1.0.0"},
      {">=1.2.0-0", "", "1.2.0-rc.1"},
  };
  for (const Case& c : cases) {
    Result<CatalogEntry> got = catalog->GetEntry(ctx, "acme/weather", c.version, c.registry);
    ASSERT_TRUE(got) << c.version << ": " << got.error().Message();
    EXPECT_EQ(got->version, c.want) << c.version;
  }
  EXPECT_EQ(catalog->GetEntry(ctx, "nobody/x", "", "").error().Message(), "source-unavailable");
  EXPECT_EQ(catalog->GetEntry(ctx, "other/wx", "", first_.Base()).error().Message(),
            "source-unavailable");
  EXPECT_EQ(catalog->GetEntry(ctx, "acme/weather", "^9", "").error().Message(),
            "version-unavailable");
  Result<CatalogEntry> future = catalog->GetEntry(ctx, "acme/future", "", "");
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().Message(),
            "acme/future requires QOV 2099.1 (running 2026.6): min-version incompatible");
  EXPECT_TRUE(base::Is(future.error(), kErrMinVersionIncompatible));
  std::vector<VersionInfo> versions = catalog->AvailableVersions(ctx, "acme/weather", "");
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].version, "1.2.0-rc.1");
  EXPECT_EQ(versions[1], (VersionInfo{"1.1.0", true, "active"}));
}

TEST_F(WiredCatalogTest, ARefreshRunsOnceForConcurrentCallers) {
  auto catalog = Start(all());
  {
    auto [ctx, cancel] = Bounded();
    ASSERT_FALSE(catalog->WaitForBackgroundRefresh(ctx));
  }
  int before = first_.Listings();
  first_.Block();
  Result<RefreshResult> got;
  std::thread refresh([&] {
    auto [ctx, cancel] = Bounded();
    got = catalog->Refresh(ctx);
  });
  ASSERT_TRUE(first_.WaitListings(before + 1));
  {
    // A second caller waits for the running refresh instead of asking again (here until
    // its own deadline ends its wait).
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
    Result<RefreshResult> shared = catalog->Refresh(ctx);
    ASSERT_FALSE(shared);
    EXPECT_TRUE(base::Is(shared.error(), base::kErrDeadlineExceeded));
  }
  first_.Release();
  refresh.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->total_registries, 3);
  EXPECT_TRUE(got->failed_urls.empty());
  EXPECT_EQ(first_.Listings(), before + 1);
  EXPECT_EQ(log_.WithMessage("catalog refresh").size(), 1u);
}

TEST_F(WiredCatalogTest, AConfigurationChangeMidRefreshDropsItsResults) {
  auto catalog = Start(all());
  {
    auto [ctx, cancel] = Bounded();
    ASSERT_FALSE(catalog->WaitForBackgroundRefresh(ctx));
  }
  int before = first_.Listings();
  first_.Set({Rec("acme/refreshed", "1.0.0")});
  first_.Block();
  Result<RefreshResult> got;
  std::thread refresh([&] {
    auto [ctx, cancel] = Bounded();
    got = catalog->Refresh(ctx);
  });
  ASSERT_TRUE(first_.WaitListings(before + 1));
  // The first registry leaves, a third one (never fetched) joins: it is fetched at once.
  files_.SetRegistries({{second_.Base(), ""}, {dev_.URL(), "devcatalog"}, {third_.Base(), ""}});
  config_->Poke();
  ASSERT_TRUE(third_.WaitListings(1));
  EXPECT_EQ(catalog->RegistryURLs(),
            (std::vector<std::string>{second_.Base(), dev_.URL(), third_.Base()}));
  first_.Release();
  refresh.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->total_registries, 3);
  auto superseded = log_.WithMessage("catalog refresh superseded by config change");
  ASSERT_EQ(superseded.size(), 1u);
  EXPECT_EQ(superseded[0]["registry_count"], 3);
  stop();
  // Nothing of the superseded refresh shows; the cache file it wrote stays.
  std::shared_ptr<const CacheList> caches = catalog->Caches();
  ASSERT_EQ(caches->size(), 3u);
  for (const RegistryCache& c : *caches)
    for (const ServerResponse& r : c.servers) EXPECT_NE(r.server.name, "acme/refreshed");
  EXPECT_EQ(caches->at(2).registry_url, third_.Base());
  Result<std::optional<CacheFile>> file =
      ReadCacheFile(base::Context(), files_.CachePath(first_.Base()));
  ASSERT_TRUE(file && *file);
  EXPECT_EQ(registry::testing::Names((*file)->servers),
            std::vector<std::string>{"acme/refreshed@1.0.0"});
}

// --- the wiring functions ----------------------------------------------------------------

TEST(FetchersTest, URLPathToFilePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/C:/catalog", "C:/catalog"},
      {"/c:/x", "c:/x"},
      {"/srv/catalog", "/srv/catalog"},
      {"/1:/x", "/1:/x"},
      {"/C:", "C:"},
      {"/C", "/C"},
      {"C:/x", "C:/x"},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(URLPathToFilePath(path), want) << path;
}

TEST(FetchersTest, TheBuiltinRegistryAndItsSuppression) {
  Result<base::Url> url = base::ParseUrl(BuiltinRegistryURL());
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->path, "/v0.1");
  struct Case {
    const char* value;
    bool present;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"0", false}, {"false", false}, {"1", false}};
  for (const Case& c : cases) {
    config::testing::ScopedEnv env("QOV_SUPPRESS_BUILTIN_REGISTRY", c.value);
    BuiltinFetcherCarrier carrier = ProvideBuiltinFetcher(base::Context());
    EXPECT_EQ(bool(carrier.fetcher), c.present) << (c.value ? c.value : "unset");
    if (c.present) {
      EXPECT_EQ(carrier.url, BuiltinRegistryURL());
      EXPECT_EQ(carrier.type, "mcp-registry");
    }
  }
}

TEST(FetchersTest, Factories) {
  FetcherFactories factories = ProvideRegistryFetcherFactories();
  ASSERT_EQ(factories.size(), 2u);
  ASSERT_TRUE(factories.contains("mcp-registry"));
  ASSERT_TRUE(factories.contains("devcatalog"));
  EXPECT_TRUE(factories["mcp-registry"]({"https://r.example/v0.1", ""}));

  base::testing::TempDir dir;
  std::ofstream(dir.Path() + "/file") << "x";
  Result<std::shared_ptr<const RegistryFetcher>> missing =
      factories["devcatalog"]({"file:///no/such/dir", "devcatalog"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(
      missing.error().Message(),
      ::testing::StartsWith(
          R"(registry "file:///no/such/dir": devcatalog "file:///no/such/dir": stat /no/such/dir: )"));
  Result<std::shared_ptr<const RegistryFetcher>> not_dir =
      factories["devcatalog"]({"file://" + dir.Path() + "/file", "devcatalog"});
  ASSERT_FALSE(not_dir);
  EXPECT_TRUE(base::Is(not_dir.error(), sources::devcatalog::kErrDevcatalogRootNotDirectory));
  Result<std::shared_ptr<const RegistryFetcher>> bad =
      factories["devcatalog"]({"file://a b/%zz", "devcatalog"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith(R"(registry "file://a b/%zz": parse )"));
  EXPECT_TRUE(factories["devcatalog"]({"file://" + dir.Path(), "devcatalog"}));
}

}  // namespace
}  // namespace qov::registry::wiring
