/*
 * Checks that the function listing the configured servers holds no copy of the configuration: the
 * test swaps the snapshot behind one function object and expects the next call to follow, down to
 * the cases with no servers table, no snapshot and no config function.
 */
#include "app/closures.h"

#include <memory>

#include <gtest/gtest.h>

#include "config/model.h"

namespace qov::app {
namespace {

TEST(ConfiguredServersFuncTest, ReadsTheCurrentSnapshotOnEveryCall) {
  auto snapshot = std::make_shared<config::Config>();
  // Captured by reference, so assigning snapshot below changes what the function that is already
  // built reads.
  CurrentConfigFunc current = [&snapshot] {
    return std::shared_ptr<const config::Config>(snapshot);
  };
  dashboard::importgate::ConfiguredServersFunc servers = ProvideConfiguredServersFunc(current);
  EXPECT_TRUE(servers().empty()) << "no servers table";

  config::Server gh;
  gh.command = "gh-mcp";
  gh.enabled = true;
  config::Server off;
  off.source = "io.x/off";
  snapshot = std::make_shared<config::Config>();
  snapshot->servers = config::ServerMap{{"gh", gh}, {"off", off}};
  std::vector<dashboard::importgate::Candidate> now = servers();
  ASSERT_EQ(now.size(), 2u) << "a reload is seen without rebuilding the function";
  EXPECT_EQ(now[0].alias, "gh");
  EXPECT_TRUE(now[0].enabled);
  EXPECT_EQ(now[0].declaration.command, "gh-mcp");
  EXPECT_EQ(now[1].alias, "off");
  EXPECT_FALSE(now[1].enabled) << "an entry without enabled is not enabled";

  EXPECT_TRUE(ProvideConfiguredServersFunc(nullptr)().empty());
  snapshot = nullptr;
  EXPECT_TRUE(servers().empty()) << "no snapshot yet";
}

}  // namespace
}  // namespace qov::app
