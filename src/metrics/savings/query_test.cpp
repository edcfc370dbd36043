/*
 * Checks how a savings query is bound, defaulted, refused and turned into instants and stored
 * hours. Most tests pass a Request through resolve with the fixed time kNow, so relative bounds
 * have exact expected results. Refusals are compared by their full text as well as their cause,
 * which makes the wording and the order of allowed values part of what is tested. The last test
 * carries resolved bounds on into hours and checks both ends of the inclusive range.
 */
#include "metrics/savings/query.h"

#include <gtest/gtest.h>

namespace qov::metrics::savings {
namespace {

using namespace std::chrono;

// 2026-03-02T10:30:00Z
const system_clock::time_point kNow = sys_days{2026y / March / 2} + 10h + 30min;

// Builds an expected instant; whole seconds are the usual case, so nanos may be left out.
Instant at(sys_seconds s, int32_t nanos = 0) { return Instant{s, nanos}; }

TEST(SavingsQuery, EmptyRequestResolvesToDefaultsAndEveryHour) {
  auto r = resolve(Request{}, kNow);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->q.family, "savings");
  EXPECT_EQ(r->q.scope, "this");
  EXPECT_TRUE(r->q.server.empty() && r->q.source.empty() && r->q.kind.empty() &&
              r->q.outcome.empty() && r->q.group_by.empty());
  // Bounds that were not given stay empty after resolving; they do not turn into the current time.
  EXPECT_FALSE(r->since);
  EXPECT_FALSE(r->until);
  auto [first, last] = hours(*r);
  // With both bounds open, the range runs from the smallest to the largest int64.
  EXPECT_EQ(first.value, INT64_MIN);
  EXPECT_EQ(last.value, INT64_MAX);
}

// A case passes only if the complete message matches, so a change to a table's order or to a
// refusal's wording has to be repeated here.
TEST(SavingsQuery, RefusalsNameTheParameterAndTheAllowedValues) {
  struct Case {
    const char* name;
    Request request;
    const char* text;
  };
  // Some cases hold two faults on purpose to fix the order of checks: kind="x" is reported before
  // since="1d", and a bad since before a bad until. The control character case uses the bytes C2
  // 85, one character that must be quoted whole. In the last case since=1h is later than
  // until=24h, because a larger duration lies further back.
  const Case cases[] = {
      {"unknown metric",
       {.metric = "bogus"},
       R"(invalid metrics request: metric="bogus" is not one of [savings savings.execute savings.disclosure])"},
      {"scope",
       {.scope = "mine"},
       R"(invalid metrics request: scope="mine" is not one of [this all])"},
      {"kind is case-sensitive",
       {.kind = "Gross"},
       R"(invalid metrics request: kind="Gross" is not one of [gross net])"},
      {"outcome",
       {.outcome = "fine"},
       R"(invalid metrics request: outcome="fine" is not one of [ok error])"},
      {"server with a space",
       {.server = "my server"},
       R"(invalid metrics request: server="my server" contains ' ', which no server alias or registry source can)"},
      {"source with a tab",
       {.source = "com.x/a\tb"},
       R"(invalid metrics request: source="com.x/a\tb" contains '\t', which no server alias or registry source can)"},
      {"server with a C1 control",
       {.server = "a\xC2\x85"},
       R"(invalid metrics request: server="a\u0085" contains '\u0085', which no server alias or registry source can)"},
      {"empty group_by value",
       {.group_by = {""}},
       R"(invalid metrics request: group_by="" is not one of [project server tool kind outcome])"},
      {"comma-joined group_by",
       {.group_by = {"server,tool"}},
       R"(invalid metrics request: group_by="server,tool" is not one of [project server tool kind outcome])"},
      {"server under scope all",
       {.scope = "all", .server = "files"},
       "invalid metrics request: server with scope=all also needs group_by=project, because an "
       "alias is project-local and a flat cross-project sum by alias is meaningless"},
      {"tool without server",
       {.group_by = {"tool"}},
       "invalid metrics request: group_by=tool also needs group_by=server, because tool names are "
       "server-local and grouping by tool alone conflates same-named tools across servers"},
      {"outcome filter on disclosure",
       {.metric = "savings.disclosure", .outcome = "ok"},
       "invalid metrics request: outcome needs metric=savings or metric=savings.execute, because "
       "outcome rides the execute metric only and disclosure carries none"},
      {"outcome grouping on disclosure",
       {.metric = "savings.disclosure", .group_by = {"outcome"}},
       "invalid metrics request: outcome needs metric=savings or metric=savings.execute, because "
       "outcome rides the execute metric only and disclosure carries none"},
      {"dimension refusal wins over time",
       {.since = "1d", .kind = "x"},
       R"(invalid metrics request: kind="x" is not one of [gross net])"},
      {"since in days",
       {.since = "1d"},
       R"(invalid metrics request: since="1d" is neither an RFC 3339 timestamp nor a duration like 24h)"},
      {"timestamp without zone",
       {.until = "2026-03-02T10:00:00"},
       R"(invalid metrics request: until="2026-03-02T10:00:00" is neither an RFC 3339 timestamp nor a duration like 24h)"},
      {"impossible date",
       {.since = "2026-02-30T10:00:00Z"},
       R"(invalid metrics request: since="2026-02-30T10:00:00Z" is neither an RFC 3339 timestamp nor a duration like 24h)"},
      {"negative duration",
       {.since = "-1h"},
       R"(invalid metrics request: since="-1h" is a negative duration, and a relative bound states how long ago the bound is)"},
      {"since refusal wins over until",
       {.since = "x", .until = "-1h"},
       R"(invalid metrics request: since="x" is neither an RFC 3339 timestamp nor a duration like 24h)"},
      {"since after until",
       {.since = "1h", .until = "24h"},
       R"(invalid metrics request: since="1h" resolves after until="24h", so the range is empty)"},
  };
  for (const Case& c : cases) {
    auto r = resolve(c.request, kNow);
    // Must stop the test on failure, since the next lines read the error of a result that would
    // then hold a value.
    ASSERT_FALSE(r.has_value()) << c.name;
    // Tests the wrapped cause separately, because a matching text alone would not show that
    // callers can recognise the refusal.
    EXPECT_TRUE(base::Is(r.error(), kErrInvalidMetricsRequest)) << c.name;
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
  }
}

TEST(SavingsQuery, AcceptedCombinations) {
  struct Case {
    const char* name;
    Request request;
    // The grouping expected after resolving, which differs from the request where repeats are
    // dropped.
    std::vector<std::string> group_by;
  };
  // These cases sit next to refused ones: a server filter across projects passes once project is
  // grouped, and tool passes once server is present, in whichever order they come. The byte FF is
  // not valid UTF-8; it decodes to the replacement character, which is neither space nor control.
  const Case cases[] = {
      {"server under scope all grouped by project",
       {.scope = "all", .server = "files", .group_by = {"project"}},
       {"project"}},
      {"source under scope all", {.scope = "all", .source = "com.example/acme"}, {}},
      {"tool with server keeps order, repeats dropped",
       {.group_by = {"tool", "server", "tool"}},
       {"tool", "server"}},
      {"outcome with the default metric", {.outcome = "error"}, {}},
      {"kind, project, server alone",
       {.group_by = {"kind", "project", "server"}},
       {"kind", "project", "server"}},
      {"invalid UTF-8 passes the entity check", {.server = "a\xff"}, {}},
  };
  for (const Case& c : cases) {
    auto r = resolve(c.request, kNow);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->q.group_by, c.group_by) << c.name;
  }
}

TEST(SavingsQuery, RequestFromValuesBindsFirstTextAndEveryGroupBy) {
  // Three binding rules in one call: the second metric value is dropped, both group_by values are
  // kept in order, and the unknown key colour is ignored.
  Request r = RequestFromValues({{"metric", {"savings.execute", "bogus"}},
                                 {"group_by", {"server", "tool"}},
                                 {"colour", {"blue"}}});
  EXPECT_EQ(r, (Request{.metric = "savings.execute", .group_by = {"server", "tool"}}));
  // Resolving succeeds because bogus never reached the request; had it been bound, the metric
  // check would refuse it.
  EXPECT_TRUE(resolve(r, kNow).has_value());
  // Fixes the order of the names as well as their spelling.
  EXPECT_EQ(RequestParameterNames(),
            (std::vector<std::string_view>{"metric", "since", "until", "scope", "server", "source",
                                           "kind", "outcome", "group_by"}));
}

TEST(SavingsQuery, RelativeBoundsShareOneReference) {
  auto r = resolve(Request{.since = "24h", .until = "1h"}, kNow);
  ASSERT_TRUE(r.has_value());
  // Since is kNow - 24h and until is kNow - 1h. The difference is exactly 23h only if both were
  // taken from the same reference.
  EXPECT_EQ(r->until->seconds - r->since->seconds, 23h);
  EXPECT_EQ(*r->until, InstantFromTimePoint(kNow - 1h));
  // Covers a duration made of two parts, 60 + 30 = 90 minutes, and the bare 0, which needs no unit
  // and means the reference time.
  auto mixed = resolve(Request{.since = "1h30m", .until = "0"}, kNow);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed->since, InstantFromTimePoint(kNow - 90min));
  EXPECT_EQ(*mixed->until, InstantFromTimePoint(kNow));
  // A fractional hour must give the same instant as 1h30m above.
  auto fraction = resolve(Request{.since = "1.5h"}, kNow);
  ASSERT_TRUE(fraction.has_value());
  EXPECT_EQ(*fraction->since, InstantFromTimePoint(kNow - 90min));
}

TEST(SavingsQuery, TimestampsAreConvertedToUtc) {
  // The local time is two hours ahead of UTC, so 12:15 has to become 10:15. The fraction has a
  // trailing zero, to show that parsing scales it and formatting trims it.
  auto r = resolve(Request{.since = "2026-03-02T12:15:00.250+02:00"}, kNow);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The digits .250 are scaled to 250,000,000 ns, not read as the number 250.
  EXPECT_EQ(*r->since, at(sys_days{2026y / March / 2} + 10h + 15min, 250000000));
  EXPECT_EQ(FormatInstant(*r->since), "2026-03-02T10:15:00.25Z");
  // With zero nanoseconds the dot is left out as well.
  EXPECT_EQ(FormatInstant(at(sys_days{2026y / March / 2} + 10h)), "2026-03-02T10:00:00Z");
}

TEST(SavingsQuery, HoursCoverEveryHourTheRangeTouches) {
  const sys_seconds ten = sys_days{2026y / March / 2} + 10h;
  // The expected hours are given relative to this one, so the cases do not depend on how hours are
  // numbered, only on neighbours being one apart.
  const Hour h10 = HourOf(ten);
  struct Case {
    const char* name;
    const char* since;
    const char* until;
    Hour first, last;
  };
  // The since bound at 10:15 still selects the whole of hour 10. The until bound is exclusive, so
  // 11:00:00 stays within hour 10, while one second or half a second more adds hour 11. Equal
  // bounds give a last hour below the first, which reads nothing.
  const Case cases[] = {
      {"within one hour", "2026-03-02T10:15:00Z", "2026-03-02T11:00:00Z", h10, h10},
      {"one second past the boundary", "2026-03-02T10:15:00Z", "2026-03-02T11:00:01Z", h10,
       Hour{h10.value + 1}},
      {"equal bounds read nothing", "2026-03-02T10:15:00Z", "2026-03-02T10:15:00Z", h10,
       Hour{h10.value - 1}},
      {"a sub-second until past the boundary", "2026-03-02T10:00:00Z", "2026-03-02T11:00:00.5Z",
       h10, Hour{h10.value + 1}},
  };
  for (const Case& c : cases) {
    // Absolute timestamps are used, so kNow has no influence on these results.
    auto r = resolve(Request{.since = c.since, .until = c.until}, kNow);
    ASSERT_TRUE(r.has_value()) << c.name;
    auto [first, last] = hours(*r);
    EXPECT_EQ(first, c.first) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
  }
}

}  // namespace
}  // namespace qov::metrics::savings
