#include "lifecycle/restarter.h"

#include <gtest/gtest.h>

namespace qov::lifecycle {
namespace {

TEST(Restarter, RequestsCoalesceAndLeaveOneToken) {
  Restarter r;
  for (int i = 0; i < 3; ++i) r.RestartServer("a");
  EXPECT_EQ(r.PendingCount(), 1u);
  EXPECT_EQ(r.Signal().Size(), 1u);
  EXPECT_EQ(r.DrainPending(), std::set<std::string>{"a"});
  EXPECT_TRUE(r.DrainPending().empty());

  r.RestartServer("a");
  r.RestartServer("b");
  EXPECT_EQ(r.PendingCount(), 2u);
  EXPECT_EQ(r.Signal().Size(), 1u);  // the old token still covers both
}

TEST(ServiceRegistry, ForwardAndReverseStayInverse) {
  ServiceRegistry reg;
  reg.Set("x", {1});
  reg.Set("x", {2});
  std::string alias;
  EXPECT_FALSE(reg.TokenToAlias({1}, &alias));
  ASSERT_TRUE(reg.TokenToAlias({2}, &alias));
  EXPECT_EQ(alias, "x");
  supervisor::ServiceToken t;
  ASSERT_TRUE(reg.Get("x", &t));
  EXPECT_EQ(t.id, 2u);

  reg.Delete("unknown");
  EXPECT_EQ(reg.Aliases(), std::vector<std::string>{"x"});
  reg.Delete("x");
  EXPECT_FALSE(reg.Get("x", &t));
  EXPECT_FALSE(reg.TokenToAlias({2}, &alias));
  EXPECT_TRUE(reg.Aliases().empty());
}

}  // namespace
}  // namespace qov::lifecycle
