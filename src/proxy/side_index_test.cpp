/*
 * Checks the index through its public calls: counters and refused commits, change signals, tool
 * lookup, copies and ordering, and locking while callbacks run. A base::Error converts to true
 * when it holds an error, so EXPECT_FALSE around Commit means the commit went through. Counters
 * start at zero in each test because no index is shared between tests. Only the last test starts a
 * second thread.
 */
#include "proxy/side_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qov::proxy {
namespace {

mcp::JsonObject Named(std::string_view key, std::string_view value) {
  mcp::JsonObject o;
  o.SetString(key, value);
  return o;
}

ServerCapabilities Tools(std::vector<std::string> names) {
  ServerCapabilities caps;
  for (const auto& n : names) caps.tools.push_back(Named("name", n));
  return caps;
}

TEST(SideIndex, FirstCommitOfANewAliasExpectsZero) {
  SideIndex index;
  EXPECT_EQ(index.Generation("gh"), 0u);
  EXPECT_FALSE(index.Commit("gh", 0, Tools({"a"}), {7, "GitHub"}));
  // Two separate numbers: the write counter went from 0 to 1, while 7 is the session generation,
  // stored as given.
  EXPECT_EQ(index.Generation("gh"), 1u);
  EXPECT_EQ(index.SessionGeneration("gh"), 7u);
}

TEST(SideIndex, OfTwoOverlappingWritersTheFirstWins) {
  SideIndex index;
  // Both commits below reuse this 0, like two writers that began before either finished. The first
  // moves the counter to 1, so the second no longer matches.
  uint64_t seen = index.Generation("gh");
  EXPECT_FALSE(index.Commit("gh", seen, Tools({"first"}), {}));
  base::Error second = index.Commit("gh", seen, Tools({"second"}), {});
  EXPECT_TRUE(second.SameAs(kErrStaleCommit));
  EXPECT_EQ(second.Message(), "side index: alias generation changed since the query began");
  ASSERT_TRUE(index.LookupTool("gh__first"));
  EXPECT_FALSE(index.LookupTool("gh__second"));
}

TEST(SideIndex, RemoveMovesTheCounterAndSignalsEvenForAnUnknownAlias) {
  SideIndex index;
  uint64_t before = index.Generation("gh");
  auto signal = index.Changed();
  index.Remove("gh");
  EXPECT_TRUE(signal->Closed());
  EXPECT_FALSE(index.Changed()->Closed());
  EXPECT_EQ(index.Generation("gh"), 1u);
  // A writer that read 0 before the removal must not bring the alias back.
  EXPECT_TRUE(index.Commit("gh", before, Tools({"a"}), {}).SameAs(kErrStaleCommit));

  EXPECT_FALSE(index.Commit("gh", 1, Tools({"a"}), {3, "d"}));
  index.Remove("gh");
  EXPECT_FALSE(index.LookupAlias("gh"));
  EXPECT_TRUE(index.Aliases().empty());
  EXPECT_TRUE(index.SnapshotTools().empty());
  EXPECT_TRUE(index.SnapshotResources().empty());
  EXPECT_FALSE(index.SessionGeneration("gh"));
  // The first Remove made it 1, the commit 2 and the second Remove 3; the refused commit did not
  // count.
  EXPECT_EQ(index.Generation("gh"), 3u);
}

// Covers both ways to be absent: no provenance at all, and provenance stored with generation 0.
TEST(SideIndex, SessionGenerationZeroCountsAsAbsent) {
  SideIndex index;
  EXPECT_FALSE(index.SessionGeneration("nope"));
  EXPECT_FALSE(index.Commit("gh", 0, {}, {0, "x"}));
  EXPECT_FALSE(index.SessionGeneration("gh"));
}

TEST(SideIndex, LookupTool) {
  SideIndex index;
  EXPECT_FALSE(index.Commit("gh", 0, Tools({"create_issue", "x__y"}), {}));
  EXPECT_FALSE(index.Commit("fs", 0, Tools({"read"}), {}));
  // The cases include a separator inside the tool name, which must survive, a tool that exists
  // only under another alias, and "gh_", which is shorter than "gh" plus the separator.
  struct Case {
    std::string name;
    std::string alias;  // empty: not found
    std::string tool;
  } cases[] = {
      {"gh__create_issue", "gh", "create_issue"},
      {"gh__x__y", "gh", "x__y"},
      {"fs__read", "fs", "read"},
      {"gh__read", "", ""},
      {"ghcreate_issue", "", ""},
      {"nope__read", "", ""},
      {"gh_", "", ""},
  };
  for (const auto& c : cases) {
    auto got = index.LookupTool(c.name);
    if (c.alias.empty()) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->alias, c.alias);
    EXPECT_EQ(got->tool.GetString("name"), c.tool);
  }
}

// Both commit orders are tried, since the winner must depend on the alias length alone.
TEST(SideIndex, AnAmbiguousNameAlwaysGoesToTheLongerAlias) {
  // "a_" + "__" + "x" and "a" + "__" + "_x" both read "a___x".
  for (int order = 0; order < 2; ++order) {
    SideIndex index;
    if (order == 0) {
      EXPECT_FALSE(index.Commit("a", 0, Tools({"_x"}), {}));
      EXPECT_FALSE(index.Commit("a_", 0, Tools({"x"}), {}));
    } else {
      EXPECT_FALSE(index.Commit("a_", 0, Tools({"x"}), {}));
      EXPECT_FALSE(index.Commit("a", 0, Tools({"_x"}), {}));
    }
    auto got = index.LookupTool("a___x");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->alias, "a_");
  }
}

TEST(SideIndex, AWaiterIsWokenByACommitOfAnyAlias) {
  SideIndex index;
  // Taken before the commit, as a waiter must: a signal fetched afterwards would be the fresh one,
  // still open.
  auto signal = index.Changed();
  EXPECT_FALSE(signal->Closed());
  EXPECT_FALSE(index.Commit("other", 0, {}, {}));
  EXPECT_TRUE(signal->Closed());
  EXPECT_TRUE(index.Commit("other", 0, {}, {}).SameAs(kErrStaleCommit));  // no signal
  EXPECT_FALSE(index.Changed()->Closed());
}

TEST(SideIndex, CopiesAreIndependentAndSnapshotsAreSorted) {
  SideIndex index;
  ServerCapabilities caps = Tools({"t"});
  caps.resources.push_back(Named("uri", "zz+file:///r"));
  EXPECT_FALSE(index.Commit("zz", 0, caps, {1, "Zed"}));
  // Committed after "zz", so the sorted results below cannot come from insertion order.
  EXPECT_FALSE(index.Commit("aa", 0, {}, {1, "Ay"}));

  auto copy = index.LookupAlias("zz");
  ASSERT_TRUE(copy);
  // Changes the list and also an object inside a list; neither change may show up in the index.
  copy->tools.clear();
  copy->resources[0].SetString("uri", "changed");
  auto again = index.LookupAlias("zz");
  ASSERT_EQ(again->tools.size(), 1u);
  EXPECT_EQ(again->resources[0].GetString("uri"), "zz+file:///r");

  auto tools = index.SnapshotTools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].alias, "aa");
  EXPECT_TRUE(tools[0].tools.empty());
  EXPECT_EQ(tools[0].description, "Ay");
  EXPECT_EQ(tools[1].alias, "zz");
  tools[1].tools.clear();
  EXPECT_EQ(index.SnapshotTools()[1].tools.size(), 1u);

  auto resources = index.SnapshotResources();
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_TRUE(resources[0].resources.empty());
  EXPECT_EQ(resources[1].resources.size(), 1u);
  EXPECT_EQ(index.Aliases(), (std::vector<std::string>{"aa", "zz"}));

  auto all = index.Snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].alias, "aa");
  EXPECT_EQ(all[1].alias, "zz");
  EXPECT_EQ(all[1].record.tools.size(), 1u);
  EXPECT_EQ(all[1].record.resources.size(), 1u);
}

// What a change runs (the callbacks of whoever waits on the signal) runs with the index
// free: another thread can read it meanwhile.
TEST(SideIndex, ChangeCallbacksRunWithTheIndexFree) {
  struct Case {
    std::string name;
    std::function<void(SideIndex&)> change;
  };
  const Case cases[] = {
      {"commit", [](SideIndex& index) { ASSERT_FALSE(index.Commit("gh", 0, Tools({"a"}), {})); }},
      {"remove", [](SideIndex& index) { index.Remove("gh"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SideIndex index;
    std::thread reader;
    bool read_meanwhile = false;
    base::DoneCallback on_change = index.Changed()->OnClosed([&] {
      // The callback starts a reader and waits for it. If the changing thread still held the lock,
      // Aliases would block and the wait would run out after 10 seconds instead of hanging the
      // test.
      auto read = std::make_shared<base::Signal>();
      // The signal is captured by value, so a reader that finishes after a timed-out wait still
      // has a live one to close.
      reader = std::thread([&index, read] {
        (void)index.Aliases();
        read->Close();
      });
      read_meanwhile =
          !read->Wait(base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)).ctx);
    });
    c.change(index);
    // If no callback ran, the thread was never started and join would throw.
    ASSERT_TRUE(reader.joinable()) << "the change closed no signal";
    // Joined before the index goes out of scope, because the reader uses it by reference.
    reader.join();
    EXPECT_TRUE(read_meanwhile) << "the read waited for the callback";
  }
}

}  // namespace
}  // namespace qov::proxy
