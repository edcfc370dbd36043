#include "sandbox/metering.h"

#include <gtest/gtest.h>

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
