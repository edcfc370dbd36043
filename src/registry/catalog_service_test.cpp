/*
 * Runs the catalog service against fake fetchers, real cache files in a temporary directory and a
 * captured log, and checks what it publishes, writes and reports. A test first prepares fetchers,
 * cache files and, where the registry set is to change, config_; it then builds the service from
 * member() and options(), and either serves it or calls Refresh directly. Block and WaitCalls pin
 * a fetch at a known point, so that gates, shared runs and dropped results can be observed while
 * the fetch is still open. Fetch counts, log counts and cache contents then tell which path the
 * service took.
 */
#include "registry/catalog_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "registry/cache.h"
#include "testing/base.h"
#include "testing/registry.h"
#include "testing/registry_catalog.h"

namespace qov::registry {
namespace {

using base::Error;
using base::Result;
using testing::Bounded;
using ::testing::ElementsAre;
using testing::FakeConfig;
using testing::FakeFetcher;
using ::testing::IsEmpty;
using testing::Names;
using testing::Rec;
using testing::Serving;
using namespace std::chrono_literals;

// One letter stands for one registry throughout: the same string is the member's URL, the key in
// fetchers_ and the input of the cache file name, so the three agree without further setup.
std::string url(char c) { return std::string("https://") + c + ".example/v0.1"; }

// GoogleTest builds a new fixture for each test, so cache files, log records and counters start
// empty. The factories capture this object, so a service made with options() must not build
// fetchers after the fixture is gone; the tests keep their services local for that reason.
class CatalogServiceTest : public ::testing::Test {
 protected:
  RegistryConfig member(const std::string& u, std::shared_ptr<const RegistryFetcher> fetcher,
                        std::string type = "") {
    return testing::Member(dir_.Path(), u, std::move(fetcher), std::move(type));
  }
  // Also registers the fake under its URL, so that a member built later from a configuration
  // change gets the very object the test controls. A second call with the same letter replaces the
  // registered fake but leaves members already built with the old one.
  std::shared_ptr<FakeFetcher> fetcher(char c, std::vector<ServerResponse> records = {}) {
    auto f = std::make_shared<FakeFetcher>(std::move(records));
    fetchers_[url(c)] = f;
    return f;
  }
  // Fetchers by URL for the factories: a URL without a fetcher fails construction.
  FetcherFactories factories() {
    // The lookup happens when the service builds a member, not when the options are made, so a
    // fetcher registered in between is still found.
    FetcherFactory make =
        [this](const config::Registry& r) -> Result<std::shared_ptr<const RegistryFetcher>> {
      // Counted before the lookup, so that failed constructions count as well; the test of a
      // fetcher that cannot be built depends on this.
      ++factory_calls_;
      auto it = fetchers_.find(r.url);
      if (it == fetchers_.end()) return base::Fail(Error::New("no such directory"));
      return it->second;
    };
    // Both types share one function, so factory_calls_ is a total over types and a change of type
    // alone still yields the same fake.
    return {{"mcp-registry", make}, {"devcatalog", make}};
  }
  std::vector<CatalogServiceOption> options(std::vector<CatalogServiceOption> more = {}) {
    std::vector<CatalogServiceOption> out = {WithLogger(log_.Logger().Component("catalog")),
                                             WithQOVVersion("2026.6"),
                                             WithFetcherFactories(factories())};
    // config_ must be set before options() is called: while it is null no provider is passed, and
    // the service's registry set stays as constructed. The directory is the one member() uses, so
    // members built from a change find the files of writeCache.
    if (config_) out.push_back(WithConfigProvider(config_, dir_.Path()));
    for (auto& o : more) out.push_back(std::move(o));
    return out;
  }
  std::string cachePath(const std::string& u) {
    return base::JoinPath({dir_.Path(), CacheFilename(u).value()});
  }
  // Call it before the service is served, since the gate depends on what the load at start finds.
  // The ASSERT leaves just this helper on failure; the calling test goes on. With the default
  // empty updated_since the file carries no cursor.
  void writeCache(const std::string& u, std::vector<ServerResponse> servers,
                  std::string updated_since = "") {
    CacheFile file{std::chrono::system_clock::now(), std::move(updated_since), std::move(servers)};
    ASSERT_FALSE(WriteCacheFile(base::Context(), cachePath(u), file));
  }
  // A missing file and a failed read both come back as none, but the failed read also marks the
  // test as failed.
  std::optional<CacheFile> readCache(const std::string& u) {
    Result<std::optional<CacheFile>> got = ReadCacheFile(base::Context(), cachePath(u));
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  // The published servers of every registry, in order.
  std::vector<std::vector<std::string>> published(const CatalogService& service) {
    std::vector<std::vector<std::string>> out;
    for (const RegistryCache& c : *service.Caches()) out.push_back(Names(c.servers));
    return out;
  }
  // Counts over the whole test so far, so records logged during start-up are included.
  size_t count(std::string_view msg) { return log_.WithMessage(msg).size(); }

  base::testing::TempDir dir_;
  testing::LogCapture log_;
  std::map<std::string, std::shared_ptr<FakeFetcher>> fetchers_;
  // Atomic because a factory can run on the serving thread while the test thread holds the
  // fixture.
  std::atomic<int> factory_calls_{0};
  std::shared_ptr<FakeConfig> config_;
};

TEST_F(CatalogServiceTest, GateWaitsForTheInitialFetchWhenNoCacheFileExists) {
  auto a = fetcher('a', {Rec("a/x", "1.0.0")});
  auto b = fetcher(
      'b', {Rec("b/y", "1.0.0", testing::kNpmPackage, "active", true, "2026-02-01T00:00:00Z")});
  // Blocked before the service starts, so the initial fetch cannot finish early. Neither registry
  // has a cache file, which leaves the end of that fetch as the one thing that can open the gate.
  a->Block();
  auto service = NewCatalogService({member(url('a'), a), member(url('b'), b)}, options());
  // Before anything was loaded: one empty entry per registry, at once.
  ASSERT_EQ(service->Caches()->size(), 2u);
  EXPECT_EQ((*service->Caches())[1].registry_url, url('b'));

  Serving serving(service);
  ASSERT_TRUE(a->WaitCalls(1));
  {
    // One deadline covers three queries: AllEntries uses up the 50 ms, and the next two run with a
    // context that has already ended. Each has its own way to say so: null, an empty list, and the
    // context's error.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
    EXPECT_EQ(service->AllEntries(ctx), nullptr);
    EXPECT_THAT(service->Search(ctx, "", 0), IsEmpty());
    auto got = service->GetEntry(ctx, "a/x", "", "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::kErrDeadlineExceeded));
  }
  // b is not blocked and may have answered by now, yet there is no refresh time until the initial
  // fetch as a whole has published.
  EXPECT_FALSE(service->LastRefreshed());
  // The reader may reach the gate before or after the release below; both orders must give the
  // full list. An ASSERT inside the lambda ends just the lambda, so the join is still reached.
  std::thread reader([&] {
    auto [ctx, cancel] = Bounded();
    std::shared_ptr<const CacheList> all = service->AllEntries(ctx);
    ASSERT_TRUE(all);
    EXPECT_EQ(Names((*all)[0].servers), std::vector<std::string>{"a/x@1.0.0"});
  });
  a->Release();
  reader.join();
  {
    // An open gate alone does not prove that the initial fetch has ended, so this waits for that
    // before LastRefreshed is checked. An Error converts to true when it is set, hence
    // EXPECT_FALSE for success.
    auto [ctx, cancel] = Bounded();
    EXPECT_FALSE(service->WaitForBackgroundRefresh(ctx));
  }
  EXPECT_TRUE(service->LastRefreshed());
  serving.Stop();
  // The initial fetch asked for everything and wrote both cache files.
  EXPECT_EQ(a->Seen().at(0).updated_since, "");
  std::optional<CacheFile> written = readCache(url('b'));
  ASSERT_TRUE(written);
  // The cursor comes from the records, not from the clock: b's single record was updated on
  // 2026-02-01, and that time is stored for the next incremental listing.
  EXPECT_EQ(written->updated_since, "2026-02-01T00:00:00Z");
  EXPECT_EQ(Names(written->servers), std::vector<std::string>{"b/y@1.0.0"});
  EXPECT_EQ(count("cache update"), 2u);
}

TEST_F(CatalogServiceTest, ARegistryThatNeverAnswersHoldsTheGateForItsTimeLimitOnly) {
  auto a = fetcher('a');
  auto b = fetcher('b', {Rec("b/y", "1.0.0")});
  a->Block();  // released only by the per-registry time limit
  // With 100 ms per registry, a's fetch ends in a deadline error, which counts as a finished
  // fetch. The gate then opens with a marked unreachable and b's answer in place, well before the
  // caller's own context ends.
  auto service = NewCatalogService({member(url('a'), a), member(url('b'), b)},
                                   options({WithPerRegistryTimeout(100ms)}));
  Serving serving(service);
  auto [ctx, cancel] = Bounded();
  std::shared_ptr<const CacheList> all = service->AllEntries(ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].reachable, false);
  EXPECT_EQ((*all)[0].last_error, "context deadline exceeded");
  EXPECT_EQ((*all)[1].reachable, true);
  EXPECT_EQ(b->Calls(), 1);
  EXPECT_EQ(count("initial fetch failed"), 1u);
}

TEST_F(CatalogServiceTest, OneReadableCacheFileOpensTheGateBeforeAnyFetch) {
  auto a = fetcher('a', {Rec("a/x", "2.0.0")});
  auto b = fetcher('b', {Rec("b/y", "2.0.0")});
  a->Block();
  // a has no file and is blocked, so this file is all that can open the gate.
  writeCache(url('b'), {});  // an empty list counts as read
  auto service = NewCatalogService({member(url('a'), a), member(url('b'), b)}, options());
  Serving serving(service);
  auto [ctx, cancel] = Bounded();
  std::shared_ptr<const CacheList> all = service->AllEntries(ctx);
  ASSERT_TRUE(all);
  // b may already have answered, but its result is not published while a holds up the same
  // background refresh. A value here would mean the gate had waited for a fetch.
  EXPECT_EQ((*all)[1].reachable, std::nullopt);  // loaded, not fetched
  a->Release();
  EXPECT_FALSE(service->WaitForBackgroundRefresh(ctx));
  serving.Stop();
  EXPECT_THAT(published(*service), ElementsAre(ElementsAre("a/x@2.0.0"), ElementsAre("b/y@2.0.0")));
}

TEST_F(CatalogServiceTest, BackgroundRefreshMergesIncrementalListings) {
  auto a = fetcher('a');
  auto dev = fetcher('d');
  auto empty = fetcher('e');
  // Three cases in one run: a has a cursor and gets changes, d is a directory catalog without a
  // cursor, and e has a cursor but gets an empty listing.
  writeCache(url('a'), {Rec("a/x", "1.0.0"), Rec("a/y", "1.0.0"), Rec("a/z", "1.0.0")},
             "2026-01-01T00:00:00Z");
  writeCache(url('d'), {Rec("d/x", "1.0.0")}, "");
  writeCache(url('e'), {Rec("e/x", "1.0.0")}, "2026-01-05T00:00:00Z");
  // Traced for a: the file holds x, y, z. Deleting y moves z into its place, giving x, z; then w
  // is appended, giving x, z, w.
  a->Set({Rec("a/y", "1.0.0", "", "deleted", false, "2026-03-01T00:00:00Z"),
          Rec("a/w", "1.0.0", testing::kNpmPackage, "active", true, "2026-03-02T00:00:00Z")});
  auto service = NewCatalogService(
      {member(url('a'), a), member(url('d'), dev, "devcatalog"), member(url('e'), empty)},
      options());
  Serving serving(service);
  auto [ctx, cancel] = Bounded();
  ASSERT_FALSE(service->WaitForBackgroundRefresh(ctx));
  serving.Stop();
  EXPECT_EQ(a->Seen().at(0).updated_since, "2026-01-01T00:00:00Z");
  EXPECT_EQ(empty->Seen().at(0).updated_since, "2026-01-05T00:00:00Z");
  // The deleted record's place is taken by the last one; the new one is appended.
  EXPECT_THAT(published(*service), ElementsAre(ElementsAre("a/x@1.0.0", "a/z@1.0.0", "a/w@1.0.0"),
                                               IsEmpty(), ElementsAre("e/x@1.0.0")));
  // The cursor moves from 2026-01-01 to 2026-03-02, the later of the two listed records' times, so
  // the next listing starts after both.
  EXPECT_EQ(readCache(url('a'))->updated_since, "2026-03-02T00:00:00Z");
  // An empty listing keeps an MCP registry's records and cursor, empties a directory's.
  EXPECT_EQ(readCache(url('e'))->updated_since, "2026-01-05T00:00:00Z");
  EXPECT_THAT(readCache(url('d'))->servers, IsEmpty());
  for (const RegistryCache& c : *service->Caches()) EXPECT_EQ(c.reachable, true) << c.registry_url;
  EXPECT_TRUE(service->LastRefreshed());
}

TEST_F(CatalogServiceTest, CacheReadErrorsSkipTheRegistry) {
  auto a = fetcher('a', {Rec("a/x", "1.0.0")});
  auto b = fetcher('b', {Rec("b/x", "1.0.0")});
  // b's readable file opens the gate. Without it no cache would have been read, and the service
  // would start with a full fetch instead of the background refresh that is tested here.
  writeCache(url('b'), {});
  std::string bad = cachePath(url('a'));
  // Fails for a's path alone and passes other paths to the real reader. The path is captured by
  // value because the service keeps the reader.
  CacheFileReader reader = [bad](const base::Context& ctx,
                                 const std::string& path) -> Result<std::optional<CacheFile>> {
    if (path == bad) return base::Fail(Error::New("permission denied"));
    return ReadCacheFile(ctx, path);
  };
  auto service = NewCatalogService({member(url('a'), a), member(url('b'), b)},
                                   options({WithCacheFileReader(reader)}));
  Serving serving(service);
  auto [ctx, cancel] = Bounded();
  ASSERT_FALSE(service->WaitForBackgroundRefresh(ctx));
  serving.Stop();
  // The incremental refresh needs the cached records to merge into, so a registry whose file
  // cannot be read is marked unreachable without being asked.
  EXPECT_EQ(a->Calls(), 0);
  EXPECT_EQ(b->Calls(), 1);
  std::vector<RegistryStatusEntry> status = service->RegistryStatus();
  EXPECT_EQ(status[0].reachable, false);
  EXPECT_EQ(status[0].last_error, "permission denied");
  EXPECT_EQ(count("load cache failed"), 2u);  // at load and in the refresh
}

TEST_F(CatalogServiceTest, ARefreshFetchesEveryRegistryAndReportsTheFailedOnes) {
  auto a = fetcher('a', {Rec("a/x", "1.0.0")});
  auto b = fetcher('b');
  auto c = fetcher('c', {Rec("c/x", "1.0.0")});
  b->SetError(Error::New("registry error (HTTP 500)"));
  auto service =
      NewCatalogService({member(url('a'), a), member(url('b'), b), member(url('c'), c)}, options());
  // All at once: every registry is asked while the first still has not answered.
  a->Block();
  Result<RefreshResult> got;
  std::thread refresh([&] {
    auto [ctx, cancel] = Bounded();
    got = service->Refresh(ctx);
  });
  // The service is not being served here: Refresh does not wait for the gate. If the registries
  // were asked one after another, b and c would get no call while a is blocked, and these waits
  // would fail.
  ASSERT_TRUE(b->WaitCalls(1));
  ASSERT_TRUE(c->WaitCalls(1));
  a->Release();
  refresh.join();
  ASSERT_TRUE(got);
  // One failed registry does not fail the refresh: the result names b, the total stays 3, and the
  // entries of a and c are published around b's empty one.
  EXPECT_EQ(got->failed_urls, std::vector<std::string>{url('b')});
  EXPECT_EQ(got->total_registries, 3);
  auto records = log_.WithMessage("catalog refresh");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["registry_count"], 3);
  EXPECT_EQ(records[0]["failed_count"], 1);
  EXPECT_EQ(count("refresh failed"), 1u);
  EXPECT_THAT(published(*service),
              ElementsAre(ElementsAre("a/x@1.0.0"), IsEmpty(), ElementsAre("c/x@1.0.0")));
  EXPECT_TRUE(service->LastRefreshed());
}

TEST_F(CatalogServiceTest, ACallerArrivingDuringARefreshSharesItsRun) {
  auto a = fetcher('a', {Rec("a/x", "1.0.0")});
  auto service = NewCatalogService({member(url('a'), a)}, options());
  a->Block();
  Result<RefreshResult> first;
  std::thread one([&] {
    auto [ctx, cancel] = Bounded();
    first = service->Refresh(ctx);
  });
  // The second caller must arrive while the run is open, so the test first waits until the fetch
  // has begun.
  ASSERT_TRUE(a->WaitCalls(1));
  {
    // A caller of its own would fetch again; a sharing one only waits, here until its
    // own deadline.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
    Result<RefreshResult> second = service->Refresh(ctx);
    ASSERT_FALSE(second);
    EXPECT_TRUE(base::Is(second.error(), base::kErrDeadlineExceeded));
  }
  // The second caller's deadline ended its own wait and nothing else: there was no second fetch,
  // and the run still succeeds for the first caller below.
  EXPECT_EQ(a->Calls(), 1);
  a->Release();
  one.join();
  ASSERT_TRUE(first);
  EXPECT_THAT(first->failed_urls, IsEmpty());
  // Once the run is over the next call runs afresh.
  auto [ctx, cancel] = Bounded();
  ASSERT_TRUE(service->Refresh(ctx));
  EXPECT_EQ(a->Calls(), 2);
}

TEST_F(CatalogServiceTest, ARefreshAcrossARegistryChangeIsDropped) {
  // Matches the set the service is built with, so following the configuration at start changes
  // nothing and the later Set is the first real change.
  config_ =
      std::make_shared<FakeConfig>(std::vector<config::Registry>{{url('a'), ""}, {url('c'), ""}});
  auto a = fetcher('a', {Rec("a/x", "1.0.0")});
  auto b = fetcher('b', {Rec("b/x", "1.0.0")});
  auto c = fetcher('c');
  writeCache(url('a'), {Rec("a/old", "1.0.0")});
  writeCache(url('b'), {Rec("b/old", "1.0.0")});
  auto service = NewCatalogService({member(url('a'), a), member(url('c'), c)}, options());
  Serving serving(service);
  {
    auto [ctx, cancel] = Bounded();
    ASSERT_FALSE(service->WaitForBackgroundRefresh(ctx));
  }
  a->Set({Rec("a/fresh", "1.0.0")});
  c->SetError(Error::New("boom"));
  a->Block();
  Result<RefreshResult> got;
  std::thread refresh([&] {
    auto [ctx, cancel] = Bounded();
    got = service->Refresh(ctx);
  });
  // Call 1 of each came from the background refresh at start. Waiting for call 2 of both makes
  // sure the full refresh has taken its snapshot of a and c before the set changes.
  ASSERT_TRUE(a->WaitCalls(2));
  ASSERT_TRUE(c->WaitCalls(2));
  config_->Set({{url('b'), ""}});
  ASSERT_TRUE(config_->Sync());
  EXPECT_EQ(service->RegistryURLs(), std::vector<std::string>{url('b')});
  a->Release();
  refresh.join();
  // The change starts a background refresh of its own; waiting for b's call keeps Stop from ending
  // the run before that refresh has asked b.
  ASSERT_TRUE(b->WaitCalls(1));
  serving.Stop();
  ASSERT_TRUE(got);
  // Its failures are still reported, for the set it refreshed.
  EXPECT_EQ(got->failed_urls, std::vector<std::string>{url('c')});
  EXPECT_EQ(got->total_registries, 2);
  EXPECT_EQ(count("catalog refresh superseded by config change"), 1u);
  EXPECT_EQ(count("catalog refresh"), 0u);
  // Nothing of it was published over the new set...
  std::shared_ptr<const CacheList> now = service->Caches();
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ(now->at(0).registry_url, url('b'));
  // b/old was loaded from b's file when the set changed, and the incremental refresh after the
  // change merged b/x into it. A full fetch would have left b/x alone.
  EXPECT_EQ(Names(now->at(0).servers), (std::vector<std::string>{"b/old@1.0.0", "b/x@1.0.0"}));
  // ...while the cache file it wrote stays.
  EXPECT_EQ(Names(readCache(url('a'))->servers), std::vector<std::string>{"a/fresh@1.0.0"});
}

TEST_F(CatalogServiceTest, RegistryStatusTellsStaleFromNeverFetched) {
  auto a = fetcher('a', {Rec("a/x", "1.0.0")});
  auto b = fetcher('b');
  writeCache(url('a'), {Rec("a/x", "1.0.0")});
  writeCache(url('b'), {Rec("b/x", "1.0.0")});
  b->SetError(Error::New("down"));
  auto service = NewCatalogService({member(url('a'), a), member(url('b'), b)}, options());
  Serving serving(service);
  auto [ctx, cancel] = Bounded();
  ASSERT_FALSE(service->WaitForBackgroundRefresh(ctx));
  // a succeeded once in the background refresh and fails now, while b fails both times. Refresh
  // still returns a result when all registries fail, because its errors are the context's alone.
  a->SetError(Error::New("now down"));
  ASSERT_TRUE(service->Refresh(ctx));
  serving.Stop();
  std::vector<RegistryStatusEntry> status = service->RegistryStatus();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].url, url('a'));
  EXPECT_EQ(status[0].reachable, false);
  EXPECT_TRUE(status[0].serving_stale);  // fetched earlier by this process
  EXPECT_EQ(status[0].last_error, "now down");
  EXPECT_TRUE(status[0].last_successful_fetch);
  EXPECT_EQ(status[1].reachable, false);
  EXPECT_FALSE(status[1].serving_stale);  // only loaded from its file
  EXPECT_FALSE(status[1].last_successful_fetch);
  // Stale entries keep what they had.
  EXPECT_THAT(published(*service), ElementsAre(ElementsAre("a/x@1.0.0"), ElementsAre("b/x@1.0.0")));
}

TEST_F(CatalogServiceTest, ASecondServeWaitsForItsOwnLoad) {
  auto a = fetcher('a', {Rec("a/x", "1.0.0")});
  auto service = NewCatalogService({member(url('a'), a)}, options());
  {
    Serving serving(service);
    auto [ctx, cancel] = Bounded();
    ASSERT_TRUE(service->AllEntries(ctx));
  }
  // The first run wrote this file. Left in place, it would open the second run's gate at load, and
  // the wait below would not be tested.
  std::filesystem::remove(cachePath(url('a')));
  a->Block();
  Serving again(service);
  ASSERT_TRUE(a->WaitCalls(2));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
  // The list of the first run is still in memory, but the second run has its own gate, which stays
  // closed until the blocked fetch ends.
  EXPECT_EQ(service->AllEntries(ctx), nullptr);
  a->Release();
}

// --- the registry set following the configuration --------------------------------------

TEST_F(CatalogServiceTest, AnUnchangedListChangesNothing) {
  config_ = std::make_shared<FakeConfig>(std::vector<config::Registry>{{url('a'), ""}});
  auto a = fetcher('a');
  writeCache(url('a'), {});
  auto service = NewCatalogService({member(url('a'), a)}, options());
  Serving serving(service);
  auto [ctx, cancel] = Bounded();
  ASSERT_FALSE(service->WaitForBackgroundRefresh(ctx));
  // Holds a full refresh open across the signals below. A bumped generation would make it drop its
  // results, which the log counts at the end would show.
  a->Block();
  std::thread refresh([&] { EXPECT_TRUE(service->Refresh(ctx)); });
  ASSERT_TRUE(a->WaitCalls(2));
  // "" and "mcp-registry" name the same type; a rebuild would supersede the refresh.
  config_->Set({{url('a'), "mcp-registry"}});
  ASSERT_TRUE(config_->Sync());
  ASSERT_TRUE(config_->Sync());
  a->Release();
  refresh.join();
  serving.Stop();
  EXPECT_EQ(count("catalog refresh"), 1u);
  EXPECT_EQ(count("catalog refresh superseded by config change"), 0u);
  EXPECT_EQ(a->Calls(), 2);  // the start's background refresh and the refresh
  // The member keeps its fetcher when the normalised types are equal, so no factory runs.
  EXPECT_EQ(factory_calls_, 0);
}

TEST_F(CatalogServiceTest, AFetcherThatCannotBeBuiltIsNotRetriedAtEverySignal) {
  config_ = std::make_shared<FakeConfig>(std::vector<config::Registry>{{url('a'), ""}});
  auto a = fetcher('a');
  writeCache(url('a'), {});
  auto service = NewCatalogService({member(url('a'), a)}, options());
  Serving serving(service);
  auto [ctx, cancel] = Bounded();
  ASSERT_FALSE(service->WaitForBackgroundRefresh(ctx));
  // The second registry has no fetcher in the map, so its construction fails. It is still
  // remembered in the configured list, which makes the later signals compare equal and stop there.
  config_->Set({{url('a'), ""}, {"file:///missing", "devcatalog"}});
  ASSERT_TRUE(config_->Sync());
  ASSERT_TRUE(config_->Sync());
  ASSERT_TRUE(config_->Sync());
  // A slow refresh started by the change is not superseded by later signals.
  a->Block();
  std::thread refresh([&] { EXPECT_TRUE(service->Refresh(ctx)); });
  // Call 1 is the start, call 2 the background refresh after the change, call 3 this refresh.
  // Reaching 3 shows that the run is under way when the next signal comes.
  ASSERT_TRUE(a->WaitCalls(3));
  ASSERT_TRUE(config_->Sync());
  a->Release();
  refresh.join();
  serving.Stop();
  EXPECT_EQ(factory_calls_, 1);
  EXPECT_EQ(count("registry fetcher construction failed; skipping brand-new registry"), 1u);
  EXPECT_EQ(service->RegistryURLs(), std::vector<std::string>{url('a')});
  EXPECT_EQ(a->Calls(), 3);  // start, the one change, the refresh
  EXPECT_EQ(count("catalog refresh superseded by config change"), 0u);
}

TEST_F(CatalogServiceTest, ANewRegistryWithoutCacheFileIsFetchedAtOnce) {
  config_ = std::make_shared<FakeConfig>(std::vector<config::Registry>{{url('a'), ""}});
  auto a = fetcher('a', {Rec("a/x", "1.0.0")});
  auto b = fetcher('b', {Rec("b/x", "1.0.0")});
  auto c = fetcher('c', {Rec("c/new", "1.0.0")});
  writeCache(url('a'), {Rec("a/x", "1.0.0")});
  writeCache(url('c'), {Rec("c/cached", "1.0.0")}, "2026-01-01T00:00:00Z");
  auto service = NewCatalogService({member(url('a'), a)}, options());
  Serving serving(service);
  auto [ctx, cancel] = Bounded();
  ASSERT_FALSE(service->WaitForBackgroundRefresh(ctx));
  // Keeps c's refresh from publishing, so the checks after the change see just what its cache file
  // held.
  c->Block();
  // Listed twice, c keeps its first position and its first type, so the set becomes c, a, b. Order
  // matters because the first registry holding a source answers for it.
  config_->Set({{url('c'), ""}, {url('a'), ""}, {url('b'), ""}, {url('c'), "devcatalog"}});
  ASSERT_TRUE(config_->Sync());
  EXPECT_EQ(service->RegistryURLs(), (std::vector<std::string>{url('c'), url('a'), url('b')}));
  // c's cached servers show at once; a keeps its entry.
  std::shared_ptr<const CacheList> now = service->Caches();
  EXPECT_EQ(Names(now->at(0).servers), std::vector<std::string>{"c/cached@1.0.0"});
  EXPECT_EQ(Names(now->at(1).servers), std::vector<std::string>{"a/x@1.0.0"});
  c->Release();
  ASSERT_TRUE(b->WaitCalls(2));
  serving.Stop();
  // b: one full fetch at once plus the refresh after the change; c: only the
  // incremental refresh from its file's cursor.
  EXPECT_EQ(b->Calls(), 2);
  ASSERT_EQ(c->Calls(), 1);
  EXPECT_EQ(c->Seen()[0].updated_since, "2026-01-01T00:00:00Z");
  // b's two listings return the same record, and merging the second replaces it rather than adding
  // a copy.
  EXPECT_EQ(Names(service->Caches()->at(2).servers), std::vector<std::string>{"b/x@1.0.0"});
}

TEST_F(CatalogServiceTest, ATypeChangeRebuildsTheMember) {
  config_ = std::make_shared<FakeConfig>(std::vector<config::Registry>{{url('a'), ""}});
  auto a = fetcher('a', {Rec("a/x", "1.0.0")});
  // At start a is an MCP registry, so its listing of x alone is merged and y stays. After the
  // change to a directory catalog the same listing is taken as complete, and y goes.
  writeCache(url('a'), {Rec("a/x", "1.0.0"), Rec("a/y", "1.0.0")}, "cursor");
  auto service = NewCatalogService({member(url('a'), a)}, options());
  Serving serving(service);
  auto [ctx, cancel] = Bounded();
  ASSERT_FALSE(service->WaitForBackgroundRefresh(ctx));
  config_->Set({{url('a'), "devcatalog"}});
  ASSERT_TRUE(config_->Sync());
  // Call 1 is the start and call 2 the refresh after the change; stopping earlier could leave the
  // old merged records in place.
  ASSERT_TRUE(a->WaitCalls(2));
  serving.Stop();
  EXPECT_EQ(factory_calls_, 1);
  // Now read as a directory catalog: the listing replaces the cached records.
  EXPECT_EQ(Names(service->Caches()->at(0).servers), std::vector<std::string>{"a/x@1.0.0"});
}

}  // namespace
}  // namespace qov::registry
