/*
 * Runs small scripts through the explore tool and compares the answer text with what the fixture's
 * servers should give. The fixture supplies the side index, filter, log capture, meter and call
 * counters, so a test can check the side effects of a call as well as its answer. Further tests
 * call BuildCatalog directly for empty input, overlap an exploring call with a blocked execute
 * call, and check the tool definition without the fixture.
 */
#include "sandbox/explore.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "sandbox/code_mode_testing.h"
#include "testing/base.h"

namespace qov::sandbox {
namespace {

using nlohmann::json;
using proxy::testing::Patience;
using testing::CodeModeFixture;

using ExploreTest = CodeModeFixture;

TEST_F(ExploreTest, TheCatalogHoldsTheVisibleToolsOfEachServer) {
  // A tool with nothing but a name exercises both fallbacks: an empty description and a null
  // inputSchema.
  mcp::JsonObject bare;
  bare.SetString("name", "bare");
  // Commit yields something true on failure, so ASSERT_FALSE means that the record was accepted.
  ASSERT_FALSE(index->Commit("plain", 0, testing::ToolsRecord({bare}), {}));

  auto answer = Explore("return catalog");
  ASSERT_FALSE(answer.is_error) << answer.text;
  // A null output stands for a tool that declares no outputSchema; the key is then left out rather
  // than expected as null.
  auto entry = [](std::string alias, std::string name, std::string description,
                  json output = nullptr) {
    json e = {{"name", name},
              {"qualifiedName", alias + "__" + name},
              {"description", description},
              {"inputSchema", {{"type", "object"}}}};
    if (!output.is_null()) e["outputSchema"] = output;
    return e;
  };
  // Both sides are compared as parsed JSON, so the order of members does not matter, but the order
  // of the tools within an array does.
  json expected = {
      {"ghost", {{"tools", {entry("ghost", "t", "")}}}},
      {"plain",
       {{"tools",
         {{{"name", "bare"},
           {"qualifiedName", "plain__bare"},
           {"description", ""},
           {"inputSchema", nullptr}}}}}},
      {"srv",
       {{"tools",
         {entry("srv", "echo", "Echo the arguments back"),
          entry("srv", "structured", "", {{"type", "object"}}), entry("srv", "fails", ""),
          entry("srv", "rpc_error", ""), entry("srv", "block", "")}}}},
  };
  // "dark" lists only a hidden tool, so it is not there at all.
  EXPECT_EQ(json::parse(answer.text), expected);
  // One tool from ghost, one from plain and five from srv make 7; the hidden tool of dark is not
  // counted.
  EXPECT_EQ(BuildCatalog(index.get(), deps.filter).tool_count, 7u);

  auto start = logs->With("qov__explore invocation start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(*start[0].Find("tool_count")->If<int64_t>(), 7);
}

TEST_F(ExploreTest, AnEmptySideIndexGivesAnEmptyCatalog) {
  Catalog empty = BuildCatalog(nullptr, {});
  EXPECT_EQ(empty.json, "{}");
  EXPECT_EQ(empty.tool_count, 0u);
  // An index without entries takes the loop's path rather than the null check, and must give the
  // same text.
  proxy::SideIndex none;
  EXPECT_EQ(BuildCatalog(&none, {}).json, "{}");
}

TEST_F(ExploreTest, TheScriptSeesCatalogAndFuzzyButNoCallTool) {
  // In JavaScript typeof on an undeclared name gives "undefined" instead of throwing, so missing
  // globals can be probed without a try block.
  EXPECT_EQ(
      Explore("return [typeof catalog, typeof fuzzy, typeof callTool, typeof globalThis]").text,
      R"(["object","function","undefined","undefined"])");
  EXPECT_EQ(echo_calls, 0);
}

TEST_F(ExploreTest, FuzzyAnswersBadArgumentsWithAnEmptyArray) {
  struct Case {
    std::string code;
    std::string result;
  };
  // In the keyed case the bare text is skipped, {n: 2} and {n: {x: 'ab'}} hold no text under n,
  // and {m: 'ab'} lacks the key, which leaves one candidate. A null key counts as no key, so 'xab'
  // and 'AB' match while the object is passed over and 'b-a' has its letters in the wrong order.
  // The number 1 is converted to the query "1".
  const std::vector<Case> cases = {
      {"return fuzzy('a')", "[]"},
      {"return fuzzy('', ['a'])", "[]"},
      {"return fuzzy('a', [])", "[]"},
      {"return fuzzy('a', null)", "[]"},
      {"return fuzzy('a', undefined)", "[]"},
      {"return fuzzy('a', 'abc')", "[]"},
      {"return fuzzy('a', new Uint8Array([97]))", "[]"},
      {"return fuzzy('a', {x: 'a'})", "[]"},
      // Without a key only texts are candidates; with one, only objects holding a text there.
      {"return fuzzy('a', [{n: 'a'}, ['a']])", "[]"},
      {"return fuzzy('ab', ['ab', {n: 'ab', k: 1}, {n: 2}, {m: 'ab'}, {n: {x: 'ab'}}], 'n')"
       ".map(h => h.item)",
       R"([{"k":1,"n":"ab"}])"},
      {"return fuzzy('ab', ['xab', {n: 'ab'}, 'b-a', 'AB'], null).map(h => h.item).sort()",
       R"(["AB","xab"])"},
      {"return fuzzy(1, ['a1', 'b']).map(h => h.item)", R"(["a1"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto answer = Explore(c.code);
    EXPECT_FALSE(answer.is_error);
    EXPECT_EQ(answer.text, c.result);
  }
}

TEST_F(ExploreTest, FuzzyRanksMatchesAndHandsOutCopies) {
  // The upper-case ERR finds only rpc_error among the catalog's tool names. Changing n on a
  // returned item must leave o.n at 'ab', which shows that the script received a copy.
  auto answer = Explore(R"(
    const tools = Object.values(catalog).flatMap(s => s.tools);
    const hits = fuzzy('ERR', tools, 'name');
    const o = {n: 'ab'};
    fuzzy('ab', [o], 'n')[0].item.n = 'changed';
    return {
      names: hits.map(h => h.item.qualifiedName),
      integers: hits.every(h => Number.isInteger(h.score)),
      sorted: hits.every((h, i) => i === 0 || hits[i - 1].score >= h.score),
      ranked: fuzzy('gi', ['long_string', 'get_issues']).map(h => h.item),
      original: o.n,
    };)");
  ASSERT_FALSE(answer.is_error) << answer.text;
  EXPECT_EQ(json::parse(answer.text), json::parse(R"({
      "names": ["srv__rpc_error"], "integers": true, "sorted": true,
      "ranked": ["get_issues", "long_string"], "original": "ab"})"));
}

TEST_F(ExploreTest, AThrowingQueryConversionReachesTheScript) {
  // The query and the key are converted at separate points, so each needs its own throwing
  // toString to show that the exception stays catchable in the script.
  EXPECT_EQ(Explore("try { fuzzy({toString() { throw new Error('no text') }}, ['a']) }"
                    "catch (e) { return e.message }")
                .text,
            R"("no text")");
  EXPECT_EQ(Explore("try { fuzzy('a', ['a'], {toString() { throw new Error('no key') }}) }"
                    "catch (e) { return e.message }")
                .text,
            R"("no key")");
}

TEST_F(ExploreTest, EachRunIsMeteredWithCodeAndAnswer) {
  auto ok = Explore("console.log('n', Object.keys(catalog).length); return 1");
  // The script logs 2 because only ghost and srv have visible tools here. Console output turns the
  // answer into an object with logs and result; without it the bare result is returned.
  EXPECT_EQ(ok.text, R"({"logs":["n 2"],"result":1})");
  auto failed = Explore("throw new Error('bad')");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "Uncaught exception: bad");

  auto explores = meter->Explores();
  ASSERT_EQ(explores.size(), 2u);
  EXPECT_EQ(explores[0].first, "test-client");
  // In a meter record, out holds the code the client wrote and in holds the text it got back,
  // including the logs.
  EXPECT_EQ(explores[0].second.out, "console.log('n', Object.keys(catalog).length); return 1");
  EXPECT_EQ(explores[0].second.in, ok.text);
  EXPECT_EQ(explores[1].second.in, "Uncaught exception: bad");
  // Disclosure is accrued per call, before the script runs, so the failing call counts as well.
  EXPECT_EQ(meter->Disclosures().size(), 2u);
  EXPECT_TRUE(meter->Executes().empty());
  EXPECT_EQ(logs->With("qov__explore sandbox failure").size(), 1u);
}

TEST_F(ExploreTest, ExploringNeedsNoAdmission) {
  Front();
  CodeModeFixture::Answer first;
  std::thread runner([&] { first = Execute("return (await callTool('srv__block'))[0].text"); });
  // Waits until the blocked tool call has been entered, so that the exploring call really overlaps
  // it; a false result means the signal came in time.
  ASSERT_FALSE(entered.Wait(Patience()));
  // A script holds every server; exploring goes ahead all the same.
  EXPECT_EQ(Explore("return Object.keys(catalog)").text, R"(["ghost","srv"])");
  // The release has to come before the join, because the runner is waiting inside srv__block until
  // then.
  release.Close();
  runner.join();
  EXPECT_EQ(first.text, R"("released")");
}

TEST(ExploreToolTest, TheDefinitionTakesOneRequiredCode) {
  auto entry = NewExploreTool(testing::EngineOnly());
  EXPECT_EQ(entry.tool.GetString("name"), "qov__explore");
  std::string description = entry.tool.GetString("description");
  // The description is compared as a whole with a text file, so any edit to the wording has to be
  // made in both places.
  EXPECT_EQ(description, base::testing::SourceText("src/sandbox/testdata/explore_description.txt"));
  json schema = json::parse(std::string(*entry.tool.Get("inputSchema")));
  EXPECT_EQ(schema["required"], json::array({"code"}));
  std::string code = schema["properties"]["code"]["description"];
  EXPECT_TRUE(code.starts_with("JavaScript to run. catalog is a map: ")) << code;
}

}  // namespace
}  // namespace qov::sandbox
