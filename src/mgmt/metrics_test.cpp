/*
 * Calls the metrics tool through CallTool and checks its schema, its answers and its refusals.
 * Most cases use a Fixture whose report operation records the request and then asks a real reader
 * over an empty store. The recorded list shows how far a call came: nothing recorded means that
 * argument decoding refused it, one entry means that it reached the report operation.
 */
#include "mgmt/metrics.h"

#include <gtest/gtest.h>

#include "mgmt/tool_test_support.h"
#include "testing/base.h"

namespace qov::mgmt {
namespace {

namespace savings = metrics::savings;
using testing::CallTool;
using testing::MetaOf;
using testing::TextOf;

// Get yields the member's raw JSON text, hence the comparison with "true"; an absent isError
// counts as no error.
bool isError(const mcp::JsonObject& r) { return r.Get("isError").value_or("") == "true"; }

// A report operation over an empty store in a fresh directory, recording what it was asked.
struct Fixture {
  // Declaration order matters: the reader is built from the directory's path, and the tool's
  // lambda uses `asked` and `reader`, so these come first and are destroyed last. The lambda holds
  // `this`, so a Fixture must not be copied or moved.
  base::testing::TempDir dir;
  std::vector<savings::Request> asked;
  // The clock always returns the epoch, which keeps results independent of when the test runs.
  savings::Reader reader{
      std::make_shared<savings::Store>(dir.Path(), "/p", "tok", savings::WriterID{}), "/p",
      [] { return std::chrono::system_clock::time_point{}; }};
  mcp::ToolEntry tool = NewMetricsTool([this](const base::Context& ctx, const savings::Request& r) {
    // Recorded before the reader sees it, so requests the reader refuses are counted too.
    asked.push_back(r);
    return reader.Report(ctx, r);
  });
};

TEST(MetricsToolTest, RecordListsEveryParameterInOrder) {
  Fixture f;
  EXPECT_EQ(f.tool.tool.GetString("name"), "qov__metrics");
  const std::string schema = metricsInputSchema();
  std::vector<std::string> keys;
  // Keys are gathered in written order, and returning true carries on to the next member. A
  // missing "properties" falls back to {} and fails the comparison below with an empty list.
  base::json::ForEachMember(base::json::Member(schema, "properties").value_or("{}"),
                            [&](std::string_view key, std::string_view) {
                              keys.emplace_back(key);
                              return true;
                            });
  EXPECT_EQ(keys, (std::vector<std::string>{"metric", "since", "until", "scope", "server", "source",
                                            "kind", "outcome", "group_by"}));
  EXPECT_FALSE(base::json::Member(schema, "required"));
  // Compares serialized text, so the order of the keys is part of the check, as is the order of
  // the dimensions.
  EXPECT_NE(schema.find(R"("group_by":{"type":"array","items":{"type":"string","enum":)"
                        R"(["project","server","tool","kind","outcome"]})"),
            std::string::npos)
      << schema;
  EXPECT_NE(schema.find(R"("metric":{"type":"string","enum":["savings","savings.execute",)"
                        R"("savings.disclosure"],"description")"),
            std::string::npos)
      << schema;
}

TEST(MetricsToolTest, NoActivityIsTheTextAndTheMeta) {
  // Null arguments, an empty object and an unknown key must all lead to the same default request.
  for (std::string_view args : {"null", "{}", R"({"colour":"blue"})"}) {
    Fixture f;
    auto r = CallTool(f.tool, args);
    EXPECT_FALSE(isError(r)) << args;
    const std::string want =
        R"({"status":"no_activity","range":{"requested":{"start":null,"end":null},"effective":null}})";
    EXPECT_EQ(TextOf(r), want) << args;
    EXPECT_EQ(MetaOf(r, "qov_savings"), want) << args;
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0], savings::Request{}) << args;
  }
}

TEST(MetricsToolTest, ArgumentsBindToTheRequest) {
  Fixture f;
  // The null kind must act as if it were absent, which is why the expected request below sets just
  // the other three fields.
  auto r = CallTool(f.tool, R"({"metric":"savings.execute","since":"24h","kind":null,)"
                            R"("group_by":["server","tool"]})");
  EXPECT_FALSE(isError(r)) << TextOf(r);
  ASSERT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(f.asked[0],
            (savings::Request{
                .metric = "savings.execute", .since = "24h", .group_by = {"server", "tool"}}));
}

TEST(MetricsToolTest, Refusals) {
  struct Case {
    const char* args;
    const char* text;
    // Whether the report operation was reached. It is true for the last case alone, where the
    // types are right but the combination is refused.
    bool asked;
  };
  const Case cases[] = {
      {R"({"group_by":"server"})", "invalid parameters: group_by: expected an array, got string",
       false},
      {R"({"group_by":[1]})",
       "invalid parameters: group_by: expected an array of strings, got number", false},
      {R"({"metric":7})", "invalid parameters: metric: expected a string, got number", false},
      {R"({"group_by":["tool"]})",
       "invalid metrics request: group_by=tool also needs group_by=server, because tool names are "
       "server-local and grouping by tool alone conflates same-named tools across servers",
       true},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto r = CallTool(f.tool, c.args);
    EXPECT_TRUE(isError(r)) << c.args;
    EXPECT_EQ(TextOf(r), c.text) << c.args;
    EXPECT_EQ(MetaOf(r, "qov_savings"), "") << c.args;
    EXPECT_EQ(f.asked.size(), c.asked ? 1u : 0u) << c.args;
  }
}

TEST(MetricsToolTest, StoreFailureHidesTheCause) {
  // The stub's error is not kErrInvalidMetricsRequest, so the handler must replace its message,
  // path included, with the fixed text.
  auto tool = NewMetricsTool(
      [](const base::Context&, const savings::Request&) -> base::Result<savings::Report> {
        return base::Fail(base::Error::New("reading /secret/path: permission denied"));
      });
  auto r = CallTool(tool, "{}");
  EXPECT_TRUE(isError(r));
  EXPECT_EQ(TextOf(r), "could not read the savings metrics store");
}

}  // namespace
}  // namespace qov::mgmt
