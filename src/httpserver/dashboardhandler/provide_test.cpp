/*
 * Tests the alias list and the building of the store. The alias tests cover the plain function
 * over fixed snapshots and then the function that reads a changing one. The store test builds a
 * real store in a temporary directory and checks where its dashboards and components land.
 */
#include "httpserver/dashboardhandler/provide.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/model.h"
#include "testing/base.h"

namespace qov::httpserver::dashboardhandler {
namespace {

TEST(ConfiguredAliases, EveryServerKeyInByteOrder) {
  config::Config none_at_all;
  config::Config empty;
  empty.servers.emplace();
  config::Config some;
  some.servers.emplace();
  (*some.servers)["zeta"].enabled = false;  // disabled servers count too
  (*some.servers)["ui_builder"];
  (*some.servers)["Alpha"];
  (*some.servers)["beta"];
  struct Case {
    const char* name;
    const config::Config* snapshot;
    std::vector<std::string> want;
  };
  // zeta is inserted first and expected last, so a list in insertion order would fail.
  const Case cases[] = {
      {"no snapshot", nullptr, {}},
      {"no servers map", &none_at_all, {}},
      {"empty servers map", &empty, {}},
      {"servers", &some, {"Alpha", "beta", "ui_builder", "zeta"}},
  };
  for (const Case& c : cases) EXPECT_EQ(configuredAliasesFromConfig(c.snapshot), c.want) << c.name;
}

TEST(ConfiguredAliases, TheFunctionReadsTheSnapshotCurrentAtEachCall) {
  auto snapshot = std::make_shared<config::Config>();
  std::shared_ptr<const config::Config> current;
  // The lambda reads current by reference: it is null at the first call and set before the second,
  // and the same function must follow the change.
  dashboard::ConfiguredAliasesFunc aliases = ProvideConfiguredAliasesFunc([&] { return current; });
  EXPECT_TRUE(aliases().empty());
  snapshot->servers.emplace();
  (*snapshot->servers)["github"];
  current = snapshot;
  EXPECT_EQ(aliases(), std::vector<std::string>{"github"});
  // Without any reader the function can still be called and gives no aliases.
  EXPECT_TRUE(ProvideConfiguredAliasesFunc({})().empty());
}

TEST(ProvideDashboardService, TheStoreLivesUnderTheProjectsQovDirectory) {
  base::testing::TempDir dir;
  auto service = ProvideDashboardService({.working_dir = dir.Path(),
                                          .thumbnail_dir = dir.Path() + "/.qov/cache/thumbnails",
                                          .configured_aliases = {},
                                          .validator = {},
                                          .logger = {}});
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->dashboardsDir(), dir.Path() + "/.qov/dashboards");
  EXPECT_EQ(service->componentsDir(), dir.Path() + "/.qov/ui-components");
  struct stat st;
  // stat fails for a path that does not exist, so building the store, its recovery step included,
  // made no .qov directory.
  EXPECT_NE(::stat((dir.Path() + "/.qov").c_str(), &st), 0) << "nothing is created up front";

  dashboard::Metadata md;
  md.name = "sales";
  md.title = "Sales";
  // Create gives back an error, so a false value means success; the dashboard.json found next
  // confirms it.
  ASSERT_FALSE(service->Create(base::Context::Background(), md));
  EXPECT_EQ(::stat((dir.Path() + "/.qov/dashboards/sales/dashboard.json").c_str(), &st), 0);
  // This call returns a result, where true means success, the opposite sense from Create above.
  auto made = service->CreateComponent(base::Context::Background(), "StatusBadge", "", {});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->file_path, dir.Path() + "/.qov/ui-components/StatusBadge.jsx");
}

}  // namespace
}  // namespace qov::httpserver::dashboardhandler
