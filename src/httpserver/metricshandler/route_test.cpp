/*
 * Drives the metrics route through a real router and a real savings reader over a temporary
 * directory, and checks status and exact body. The function given to the route records each
 * request before it fails on demand or calls the reader, so tests can check both what was asked
 * and what was answered.
 */
#include "httpserver/metricshandler/route.h"

#include <gtest/gtest.h>

#include "testing/base.h"

namespace qov::httpserver::metricshandler {
namespace {

namespace savings = metrics::savings;
using namespace std::chrono;

class MetricsRouteTest : public ::testing::Test {
 protected:
  // Each call registers the route on a new router, while the recorded requests and the store
  // directory last for the whole test.
  Response get(const std::string& query) {
    Router router;
    Route route{[this](const base::Context& ctx, const savings::Request& r) {
      asked.push_back(r);
      if (fail) return base::Result<savings::Report>(base::Fail(fail));
      return reader.Report(ctx, r);
    }};
    EXPECT_FALSE(route.Register(router));
    Request req;
    req.method = "GET";
    req.raw_path = "/api/metrics";
    req.raw_query = query;
    req.ctx = base::Context::Background();
    Response res;
    router.Serve(req, res);
    return res;
  }

  // Declared before the reader, so the directory exists when the store is made and outlives it.
  base::testing::TempDir dir;
  // The clock stands at 10:00 on 2 March 2026, which keeps relative times exact.
  savings::Reader reader{
      std::make_shared<savings::Store>(dir.Path(), "/p", "tok", savings::WriterID{}), "/p",
      [] { return system_clock::time_point(sys_days{2026y / March / 2} + 10h); }};
  std::vector<savings::Request> asked;
  base::Error fail;
};

TEST_F(MetricsRouteTest, ReportIsTheBody) {
  Response res = get("");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, R"({"status":"no_activity","range":{"requested":{"start":null,"end":null},)"
                      R"("effective":null}})"
                      "\n");
  // An unknown key is ignored: the same answer.
  EXPECT_EQ(get("colour=blue").body, res.body);
  // "until=1h" counts back from the fixed clock: 10:00 less one hour is the 09:00 expected below.
  Response bounded = get("since=2026-03-02T08%3A00%3A00Z&until=1h");
  EXPECT_EQ(bounded.status, 200);
  EXPECT_NE(bounded.body.find(R"("requested":{"start":"2026-03-02T08:00:00Z",)"
                              R"("end":"2026-03-02T09:00:00Z"})"),
            std::string::npos)
      << bounded.body;
}

// Both group_by values arrive in the order sent, while for metric the first value wins and the
// later "bogus" causes no refusal.
TEST_F(MetricsRouteTest, QueryValuesBindInOrder) {
  EXPECT_EQ(
      get("metric=savings.execute&metric=bogus&group_by=server&group_by=tool&scope=this").status,
      200);
  // Stops the test here on a wrong count, as the next check reads the first element.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            (savings::Request{
                .metric = "savings.execute", .scope = "this", .group_by = {"server", "tool"}}));
}

// The last case also shows that a plus in the query reaches the report as a space.
TEST_F(MetricsRouteTest, RefusalsAre422) {
  struct Case {
    const char* query;
    const char* body;
  };
  const Case cases[] = {
      {"group_by=tool",
       R"({"error":"invalid metrics request: group_by=tool also needs group_by=server, because )"
       R"(tool names are server-local and grouping by tool alone conflates same-named tools )"
       R"(across servers"})"},
      {"metric=bogus",
       R"({"error":"invalid metrics request: metric=\"bogus\" is not one of [savings )"
       R"(savings.execute savings.disclosure]"})"},
      {"server=my+server",
       R"({"error":"invalid metrics request: server=\"my server\" contains ' ', which no server )"
       R"(alias or registry source can"})"},
  };
  for (const Case& c : cases) {
    Response res = get(c.query);
    EXPECT_EQ(res.status, 422) << c.query;
    EXPECT_EQ(res.body, std::string(c.body) + "\n") << c.query;
  }
}

// The injected error names a path, and the exact body check proves that none of it reaches the
// client.
TEST_F(MetricsRouteTest, StoreFailureIs500WithTheFixedText) {
  fail = base::Error::New("reading /somewhere: input/output error");
  Response res = get("");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"could not read the savings metrics store\"}\n");
}

}  // namespace
}  // namespace qov::httpserver::metricshandler
