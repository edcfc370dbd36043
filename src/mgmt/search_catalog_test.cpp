/*
 * Runs the tool's handler against a fake catalog whose caches are built from registry JSON, so
 * parsing, ranking and rendering are exercised together. The fixture holds one registry with two
 * servers and one without data, which makes a search over all registries start with a warning.
 * Each call builds a new tool entry on the same fake, so its counters and its refresh error carry
 * over from call to call within a test. The last test checks the inputs text alone, without a
 * catalog.
 */
#include "mgmt/search_catalog.h"

#include <gtest/gtest.h>

#include "mgmt/tool_test_support.h"
#include "registry/records.h"

namespace qov::mgmt {
namespace {

using testing::CallTool;
using testing::MetaOf;
using testing::TextOf;

// The registries' caches as given; Search ranks them like the catalog does.
class fakeSearcher final : public CatalogSearcher {
 public:
  std::vector<registry::RegistryCache> Caches() const override { return caches; }
  base::Error Refresh(const base::Context&) override {
    ++refreshes;
    return refresh_error;
  }
  std::vector<registry::SearchResult> Search(const base::Context&, std::string_view query,
                                             int limit) const override {
    // Recorded only when the handler searches all registries. With a registry argument it ranks
    // the caches itself and never gets here, so last_limit would keep an older value.
    last_limit = limit;
    return registry::Search(caches, query, limit);
  }
  std::vector<registry::RegistryCache> caches;
  base::Error refresh_error;
  int refreshes = 0;
  mutable int last_limit = 0;
};

// An empty records_json yields a list without servers, which the tool reports as a registry with
// no data.
registry::RegistryCache cache(std::string url, std::string records_json) {
  auto parsed = registry::ParseListResponse(R"({"servers":[)" + records_json + "]}");
  // EXPECT is used because an ASSERT cannot stand in a function that returns a value; after a
  // failed parse the cache simply keeps no servers.
  EXPECT_TRUE(parsed) << parsed.error().Message();
  registry::RegistryCache c;
  c.registry_url = std::move(url);
  if (parsed) c.servers = parsed->servers;
  return c;
}

// The extra text follows the version member directly, so it must be empty or begin with a comma.
std::string record(std::string name, std::string extra) {
  return R"({"server":{"name":")" + name + R"(","version":"1.0.0")" + extra + "}}";
}

// Covers both kinds of input the text test looks for: an environment variable that is required and
// secret, and a named argument that carries neither mark.
const std::string kPython =
    R"(,"title":"Weather","description":"Forecasts","packages":[{"registryType":"pypi","identifier":"weather","version":"1.0.0",)"
    R"("transport":{"type":"stdio"},"environmentVariables":[{"name":"API_KEY","isRequired":true,"isSecret":true}],)"
    R"("packageArguments":[{"type":"named","name":"region","description":"r","default":"eu"}]}])";
// Has a minimum version far above the fixture's 2026.3 and no inputs, so its entry shows the
// version mark, a runtime without inputs, and metadata without a settings schema.
const std::string kNewer =
    R"(,"description":"Needs more","_meta":{"com.brimvale.qov/min-version":"2099.1"},)"
    R"("packages":[{"registryType":"npm","identifier":"n","version":"1.0.0","transport":{"type":"stdio"}}])";

class SearchCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    searcher_->caches = {cache("https://one.example", record("acme/weather", kPython) + "," +
                                                          record("acme/future", kNewer)),
                         cache("https://empty.example", "")};
  }
  mcp::ToolEntry tool() {
    // The checker knows just acme/weather, so the two hits differ in their enabled flag.
    return NewSearchCatalogTool(searcher_, "2026.3",
                                [](std::string_view source) { return source == "acme/weather"; });
  }
  std::shared_ptr<fakeSearcher> searcher_ = std::make_shared<fakeSearcher>();
};

TEST_F(SearchCatalogTest, HitsWithTheirRuntimeInputsAndMarkers) {
  mcp::JsonObject r = CallTool(tool(), R"({"query":""})");
  EXPECT_FALSE(r.GetBool("isError"));
  const std::string text = TextOf(r);
  EXPECT_TRUE(text.starts_with(
      "Warning: Registry https://empty.example: no data available (unreachable or empty cache)\n"
      "\nFound 2 server(s):\n\n"))
      << text;
  // The hits are looked up separately, so the test does not depend on their ranking order.
  EXPECT_NE(text.find("- acme/weather (Weather): Forecasts\n"
                      "  runtime: Python package; inputs: API_KEY (env, required, secret), region "
                      "(argument)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("- acme/future: Needs more (requires QOV 2099.1)\n  runtime: Node.js package\n"),
      std::string::npos)
      << text;
  const std::string hits = MetaOf(r, "qov_search_results");
  EXPECT_NE(
      hits.find(
          R"({"source":"acme/weather","registry_url":"https://one.example","enabled":true,"qov_settings_schema":[)"),
      std::string::npos)
      << hits;
  EXPECT_NE(
      hits.find(R"({"source":"acme/future","registry_url":"https://one.example","enabled":false})"),
      std::string::npos)
      << hits;
  EXPECT_EQ(searcher_->last_limit, 10);
}

// The three cases take different ways to an empty answer. Searching everywhere meets the empty
// registry, so the warning replaces the sentence. Naming the filled registry brings no warning,
// and the query selects the wording. An unknown registry without a query gives the wording for a
// plain listing.
TEST_F(SearchCatalogTest, NoHits) {
  struct Case {
    std::string arguments, want;
  } cases[] = {
      {R"({"query":"nothing-like-it"})",
       "Warning: Registry https://empty.example: no data available (unreachable or empty cache)\n"},
      {R"({"query":"nothing-like-it","registry":"https://one.example"})",
       "No servers found matching the query."},
      {R"({"registry":"https://unknown.example"})", "No servers found in configured registries."},
  };
  for (const Case& c : cases) {
    mcp::JsonObject r = CallTool(tool(), c.arguments);
    EXPECT_FALSE(r.GetBool("isError")) << c.arguments;
    EXPECT_EQ(TextOf(r), c.want) << c.arguments;
    EXPECT_FALSE(r.Has("_meta")) << c.arguments;
  }
}

// The first calls check that 0 and -3 fall back to 10 while 1000 is passed on unchanged.
TEST_F(SearchCatalogTest, LimitsRefreshAndRefusals) {
  for (auto [arguments, want] : {std::pair{R"({"limit":0})", 10}, std::pair{R"({"limit":-3})", 10},
                                 std::pair{R"({"limit":1000})", 1000}}) {
    (void)CallTool(tool(), arguments);
    EXPECT_EQ(searcher_->last_limit, want) << arguments;
  }
  // A named registry bypasses the fake's Search, so this call is judged by its text. It has no
  // warning in front, because the empty registry was not the one asked for.
  EXPECT_EQ(
      TextOf(CallTool(tool(), R"({"query":"weather","registry":"https://one.example","limit":1})")),
      "Found 1 server(s):\n\n- acme/weather (Weather): Forecasts\n  runtime: Python package; "
      "inputs: API_KEY (env, required, secret), region (argument)\n");

  // The calls so far did not ask for a refresh, so the counter must still be zero.
  EXPECT_EQ(searcher_->refreshes, 0);
  (void)CallTool(tool(), R"({"refresh":true})");
  EXPECT_EQ(searcher_->refreshes, 1);
  // The error stays set for all the cases below, yet only the first one reports it: the others
  // have an argument of the wrong type and are refused before Refresh would be called.
  searcher_->refresh_error = base::Error::New("context canceled");
  struct Case {
    std::string arguments, want;
  } cases[] = {
      {R"({"refresh":true})", "catalog refresh failed: context canceled"},
      {R"({"refresh":"yes"})", "invalid parameters: refresh: expected a boolean, got string"},
      {R"({"limit":"5"})", "invalid parameters: limit: expected an integer, got string"},
      {R"({"query":1})", "invalid parameters: query: expected a string, got number"},
  };
  for (const Case& c : cases) {
    mcp::JsonObject r = CallTool(tool(), c.arguments);
    EXPECT_TRUE(r.GetBool("isError")) << c.arguments;
    EXPECT_EQ(TextOf(r), c.want) << c.arguments;
  }
}

TEST(SearchCatalogFormatTest, InputsNarration) {
  registry::SettingsField plain, templated, destination, bare;
  plain.name = "PORT";
  plain.kind = "env";
  templated.name = "Authorization";
  templated.kind = "header";
  templated.required = true;
  // One default-constructed variable is enough, because the narration only looks at whether the
  // list is empty.
  templated.variables = {registry::VariableField{}};
  destination.kind = "destination";
  bare.name = "x";
  EXPECT_EQ(compactInputsNarration({plain, templated, destination, bare}),
            "PORT (env), Authorization (header, required, templated), x ()");
  // With the destination as the sole field nothing is left, and the empty string lets the caller
  // drop the inputs part.
  EXPECT_EQ(compactInputsNarration({destination}), "");
}

}  // namespace
}  // namespace qov::mgmt
