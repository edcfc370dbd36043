// The registry set as the wiring builds it over the live configuration service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "registry/catalog_service.h"
#include "testing/registry.h"
#include "testing/registry_catalog.h"

namespace qov::registry {
namespace {

using base::Error;
using base::Result;
using ::testing::ElementsAre;
using testing::FakeFetcher;
using testing::Rec;

const std::string kA = "https://a.example/v0.1";
const std::string kB = "https://b.example/v0.1";
// byURL() has no fetcher under this URL, so a registry configured with it fails to open.
const std::string kDir = "file:///srv/catalog";
const std::string kBuiltin = "https://registry.builtin.example/v0.1";

class ProvideCatalogTest : public ::testing::Test {
 protected:
  // Writes the registry list before the configuration service is made, then builds the catalog
  // from both. The builtin registry goes in as a separate argument, with its own fetcher, URL and
  // type, so tests need not configure it.
  std::shared_ptr<CatalogService> Make(std::vector<config::Registry> configured,
                                       FetcherFactories factories) {
    files_.SetRegistries(configured);
    config_ = files_.Make(log_.Logger());
    return ProvideCatalogService(base::Context(), config_, "2026.6", std::move(factories),
                                 log_.Logger(), {builtin_, kBuiltin, "mcp-registry"});
  }
  // Fetchers by URL; any other URL is refused.
  FetcherFactory byURL() {
    // Looks in fetchers_ when the factory is called, not when it is made, so a test may add
    // entries until then. The captured `this` ties the factory to the life of the fixture.
    return [this](const config::Registry& r) -> Result<std::shared_ptr<const RegistryFetcher>> {
      auto it = fetchers_.find(r.url);
      if (it == fetchers_.end()) return base::Fail(Error::New("no such directory"));
      return it->second;
    };
  }

  testing::ConfigFiles files_;
  testing::LogCapture log_;
  std::shared_ptr<config::ConfigService> config_;
  std::shared_ptr<FakeFetcher> builtin_ = std::make_shared<FakeFetcher>();
  std::map<std::string, std::shared_ptr<FakeFetcher>> fetchers_ = {
      {kA, std::make_shared<FakeFetcher>()}, {kB, std::make_shared<FakeFetcher>()}};
};

TEST_F(ProvideCatalogTest, TheInitialSet) {
  // Four entries go in: A, B, A again under an explicit type, and a directory without a fetcher.
  // Two survive, and the builtin is added behind them, which makes three.
  auto service = Make({{kA, ""}, {kB, "mcp-registry"}, {kA, "mcp-registry"}, {kDir, "devcatalog"}},
                      {{"mcp-registry", byURL()}, {"devcatalog", byURL()}});
  // The second A is ignored; the directory that cannot be opened is left out.
  EXPECT_EQ(service->RegistryURLs(), (std::vector<std::string>{kA, kB, kBuiltin}));
  EXPECT_EQ(service->RegistryCount(), 3u);
  auto skipped =
      log_.WithMessage("registry fetcher construction failed; skipping registry at startup");
  // Stops the test here on a wrong count, since the lines below index the first entry.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["url"], kDir);
  EXPECT_EQ(skipped[0]["error"], "no such directory");
  EXPECT_EQ(skipped[0]["component"], "catalog");
  std::vector<RegistryStatusEntry> status = service->RegistryStatus();
  EXPECT_FALSE(status[0].builtin);
  EXPECT_TRUE(status[2].builtin);
  // Nothing has served the catalog in this test, so whether the builtin can be reached is still
  // unknown rather than false.
  EXPECT_EQ(status[2].reachable, std::nullopt);
}

TEST_F(ProvideCatalogTest, AConfiguredBuiltinURLKeepsItsPlace) {
  // Lets byURL() answer for the builtin's URL as well, which fetchers_ lacks by default.
  fetchers_[kBuiltin] = std::make_shared<FakeFetcher>();
  auto service = Make({{kA, ""}, {kBuiltin, ""}}, {{"mcp-registry", byURL()}});
  // The configured entry stands for the builtin: it is not added a second time at the end, and it
  // still carries the builtin flag.
  EXPECT_EQ(service->RegistryURLs(), (std::vector<std::string>{kA, kBuiltin}));
  EXPECT_TRUE(service->RegistryStatus()[1].builtin);
}

TEST_F(ProvideCatalogTest, ATypeWithoutFactoryIsRefused) {
  // The directory's type has no factory here, so the error names the type instead of the "no such
  // directory" that byURL() would give.
  auto service = Make({{kA, ""}, {kDir, "devcatalog"}}, {{"mcp-registry", byURL()}});
  EXPECT_EQ(service->RegistryURLs(), (std::vector<std::string>{kA, kBuiltin}));
  auto skipped =
      log_.WithMessage("registry fetcher construction failed; skipping registry at startup");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["error"], R"(unsupported registry type: "devcatalog")");
}

TEST_F(ProvideCatalogTest, TheSetFollowsTheConfiguration) {
  // Written before Make so that A and the builtin have cached records to start from; B gets none.
  files_.WriteCache(kA, {Rec("a/x", "1.0.0")});
  files_.WriteCache(kBuiltin, {Rec("com.brimvale/x", "1.0.0")});
  auto service = Make({{kA, ""}}, {{"mcp-registry", byURL()}});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread config_thread([&, ctx = ctx] { (void)config_->Serve(ctx); });
  testing::Serving serving(service);
  {
    auto [wait, stop] = testing::Bounded();
    ASSERT_FALSE(service->WaitForBackgroundRefresh(wait));
  }
  // Set before the list changes, so that the fetch which the change sets off finds this record.
  fetchers_[kB]->Set({Rec("b/x", "1.0.0")});
  files_.SetRegistries({{kB, ""}, {kA, ""}});
  config_->Poke();
  // B has no cache file: it is fetched in full at once.
  ASSERT_TRUE(fetchers_[kB]->WaitCalls(1));
  EXPECT_EQ(service->RegistryURLs(), (std::vector<std::string>{kB, kA, kBuiltin}));
  EXPECT_EQ(fetchers_[kB]->Seen()[0].updated_since, "");
  // Serving stops and the configuration thread is joined before the caches are read. The cancel
  // has to precede the join, because the thread runs Serve on that context.
  serving.Stop();
  cancel();
  config_thread.join();
  std::shared_ptr<const CacheList> caches = service->Caches();
  // The caches stand in the order of the new list. A moved from place 0 to place 1 and its record
  // moved along, so records belong to a URL and not to a position.
  EXPECT_EQ(testing::Names(caches->at(0).servers), std::vector<std::string>{"b/x@1.0.0"});
  EXPECT_EQ(testing::Names(caches->at(1).servers), std::vector<std::string>{"a/x@1.0.0"});
  EXPECT_EQ(testing::Names(caches->at(2).servers),
            std::vector<std::string>{"com.brimvale/x@1.0.0"});
}

}  // namespace
}  // namespace qov::registry
