#include "sandbox/metering.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "sandbox/code_mode_testing.h"

namespace qov::sandbox {
namespace {

TEST(MeteringTest, AListEntryKeepsOnlyWhatAListingShows) {
  auto tool = mcp::JsonObject::Parse(
      R"({"name":"t","title":"T","description":"d <b>","inputSchema":{"type":"object"},)"
      R"("outputSchema":{"type":"object"},"annotations":{"readOnlyHint":true},"_meta":{"x":1}})");
  ASSERT_TRUE(tool);
  EXPECT_EQ(marshalToolListEntry("srv__t", *tool),
            R"({"name":"srv__t","description":"d <b>","inputSchema":{"type":"object"},)"
            R"("annotations":{"readOnlyHint":true}})");
  mcp::JsonObject bare;
  bare.SetString("name", "t");
  EXPECT_EQ(marshalToolListEntry("srv__t", bare), R"({"name":"srv__t"})");
  mcp::JsonObject broken = bare;
  broken.Set("inputSchema", "{not json");
  EXPECT_EQ(marshalToolListEntry("srv__t", broken), std::nullopt);
}

TEST(MeteringTest, EnabledToolsFollowTheIndexTheFilterAndTheServerMeta) {
  auto index = std::make_shared<proxy::SideIndex>();
  mcp::JsonObject broken = testing::ToolDef("broken");
  broken.Set("inputSchema", "[1,");
  ASSERT_FALSE(index->Commit(
      "b", 0, testing::ToolsRecord({testing::ToolDef("x"), testing::ToolDef("y")}), {}));
  ASSERT_FALSE(index->Commit("a", 0, testing::ToolsRecord({testing::ToolDef("z"), broken}), {}));
  GlobalDeps deps;
  EXPECT_TRUE(BuildEnabledTools(deps).empty());

  deps.side_index = index;
  deps.filter = [](proxy::CapabilityType, std::string_view name) {
    return name == "b__x" ? proxy::CapabilityVisibility::kHidden
                          : proxy::CapabilityVisibility::kVisible;
  };
  deps.server_meta = std::make_shared<testing::FixedMeta>(
      std::map<std::string, proxy::ServerMeta, std::less<>>{{"b", {"io.example/b", "discovery"}}});
  auto tools = BuildEnabledTools(deps);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].identity, (ToolIdentity{"", "a", "z"}));
  EXPECT_EQ(tools[0].schema, R"({"name":"a__z","inputSchema":{"type":"object"}})");
  EXPECT_EQ(tools[1].identity, (ToolIdentity{"io.example/b", "b", "y"}));
}

// Server sources that a test can change, as a configuration reload would.
class sourcesOf final : public proxy::ServerMetaLookup {
 public:
  std::optional<proxy::ServerMeta> Lookup(std::string_view alias) const override {
    std::lock_guard lock(mu);
    auto it = sources.find(alias);
    if (it == sources.end()) return std::nullopt;
    return proxy::ServerMeta{it->second, "discovery"};
  }
  mutable std::mutex mu;
  std::map<std::string, std::string, std::less<>> sources;
};

TEST(MeteringTest, TheMemoHandsBackItsListUntilTheIndexTheFilterOrASourceChanges) {
  auto index = std::make_shared<proxy::SideIndex>();
  ASSERT_FALSE(index->Commit(
      "a", 0, testing::ToolsRecord({testing::ToolDef("x"), testing::ToolDef("y")}), {}));
  auto hidden = std::make_shared<std::string>();
  auto meta = std::make_shared<sourcesOf>();
  GlobalDeps deps;
  deps.side_index = index;
  deps.filter = [hidden](proxy::CapabilityType, std::string_view name) {
    return name == *hidden ? proxy::CapabilityVisibility::kHidden
                           : proxy::CapabilityVisibility::kVisible;
  };
  deps.server_meta = meta;
  EnabledToolsMemo memo;

  auto first = memo.Get(deps);
  EXPECT_EQ(*first, BuildEnabledTools(deps));
  EXPECT_EQ(memo.Get(deps), first);  // the very same list: nothing was built again

  // Each change the list depends on gives a new list, equal to a fresh build, and the
  // new one is then kept in turn.
  struct Step {
    std::string what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"a tool's text changes",
       [&] {
         ASSERT_FALSE(index->Commit(
             "a", index->Generation("a"),
             testing::ToolsRecord({testing::ToolDef("x", "new text"), testing::ToolDef("y")}), {}));
       }},
      {"a server is added",
       [&] {
         ASSERT_FALSE(index->Commit("b", 0, testing::ToolsRecord({testing::ToolDef("z")}), {}));
       }},
      {"the filter hides a tool", [&] { *hidden = "a__y"; }},
      {"the filter shows it again", [&] { hidden->clear(); }},
      {"a server's source changes",
       [&] {
         std::lock_guard lock(meta->mu);
         meta->sources["b"] = "io.example/b";
       }},
      {"a server is removed", [&] { index->Remove("a"); }},
  };
  auto last = first;
  for (const auto& step : steps) {
    step.change();
    auto now = memo.Get(deps);
    EXPECT_NE(now, last) << step.what;
    EXPECT_EQ(*now, BuildEnabledTools(deps)) << step.what;
    EXPECT_EQ(memo.Get(deps), now) << step.what;
    last = now;
  }
  EXPECT_EQ(*last,
            (std::vector<EnabledTool>{{{"io.example/b", "b", "z"},
                                       R"({"name":"b__z","inputSchema":{"type":"object"}})"}}));
}

TEST(MeteringTest, EveryCallOffersTheEnabledToolsAsTheyAreThen) {
  auto index = std::make_shared<proxy::SideIndex>();
  ASSERT_FALSE(index->Commit("a", 0, testing::ToolsRecord({testing::ToolDef("x")}), {}));
  auto meter = std::make_shared<testing::RecordingMeter>();
  GlobalDeps deps;
  deps.side_index = index;
  deps.savings_meter = meter;
  GlobalDeps copy = deps;  // the other code-mode tool shares the memo
  accrueDisclosure(base::Context::Background(), deps, "one");
  accrueDisclosure(base::Context::Background(), copy, "two");
  ASSERT_FALSE(index->Commit("a", 1, testing::ToolsRecord({testing::ToolDef("x", "d")}), {}));
  accrueDisclosure(base::Context::Background(), copy, "three");

  auto disclosures = meter->Disclosures();
  ASSERT_EQ(disclosures.size(), 3u);
  const std::string before = R"({"name":"a__x","inputSchema":{"type":"object"}})";
  const std::string after = R"({"name":"a__x","description":"d","inputSchema":{"type":"object"}})";
  EXPECT_EQ(disclosures[0].client, "one");
  EXPECT_EQ(disclosures[0].tools, (std::vector<EnabledTool>{{{"", "a", "x"}, before}}));
  EXPECT_EQ(disclosures[1].client, "two");
  EXPECT_EQ(disclosures[1].tools, disclosures[0].tools);
  EXPECT_EQ(disclosures[2].tools, (std::vector<EnabledTool>{{{"", "a", "x"}, after}}));
}

TEST(MeteringTest, TextsAreWrittenInTheSandboxJsonForm) {
  struct Case {
    std::string raw;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {R"( { "b" : 1, "a" : ["<&>"] } )", R"({"a":["\u003c\u0026\u003e"],"b":1})"},
      {"\"line\xE2\x80\xA8sep\xE2\x80\xA9\"", R"("line\u2028sep\u2029")"},
      {R"({"k":"\u00e9"})", "{\"k\":\"\xC3\xA9\"}"},
      {"[1,", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sandboxJsonText(c.raw), c.text) << c.raw;
}

}  // namespace
}  // namespace qov::sandbox
