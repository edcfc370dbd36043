/*
 * Exercises the savings report end to end over record files in a temporary directory. The fixture
 * writes counters through one Store, and a Reader over a second Store on the same directory reads
 * them back, so the tests cover the store's format as well as the summing. Most tests start from
 * the counters of basic() and check either the exact JSON or fields of the Report. The clock is
 * fixed, which makes relative times and the expected ranges repeatable.
 */
#include "metrics/savings/report.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "testing/base.h"

namespace qov::metrics::savings {
namespace {

using namespace std::chrono;

constexpr std::string_view kTokenizer = "tiktoken/o200k_base@1";
const std::string kProject = "/home/me/project";
// 2026-03-02T10:00Z, the hour the fixture writes into; the clock reads 10:30.
const sys_seconds kTen = sys_days{2026y / March / 2} + 10h;
const Hour kHour = HourOf(kTen);

// Each fill value gives a distinct writer, which lets tests place several writers' records in one
// directory.
WriterID writer(uint8_t fill) {
  WriterID id;
  id.bytes.fill(fill);
  return id;
}

// Only the alias "files" gets a source, and only net points get a basis, so gross keys leave it at
// its default.
ExecuteTokenKey exec(std::string kind, std::string direction, std::string alias, std::string entity,
                     std::string outcome = "ok") {
  ExecuteTokenKey k{.kind = kind,
                    .direction = direction,
                    .source = alias == "files" ? "com.example/files" : "",
                    .alias = alias,
                    .primitive = "tool",
                    .entity = entity,
                    .outcome = outcome};
  if (kind == "net") k.basis = "measured";
  return k;
}

// Each test gets its own directory, so the records of one test do not reach the sums of another.
class SavingsReportTest : public ::testing::Test {
 protected:
  // Writes `counters` as a writer of `project` and `tokenizer` into the shared directory.
  void write(const Counters& counters, Hour hour = kHour, const std::string& project = kProject,
             std::string_view tokenizer = kTokenizer, uint8_t id = 1) {
    Store s(dir_.Path(), project, std::string(tokenizer), writer(id));
    s.Apply(bg_, hour, "client", counters);
  }

  // Turns a failure into text, so that a comparison with the expected JSON fails and shows the
  // error message.
  std::string report(const Request& request) {
    auto r = reader().Report(bg_, request);
    if (!r) return "error: " + r.error().Message();
    return ReportJSON(*r);
  }

  // Reads as writer 9, an id no test writes under, so the report has to come from the files of
  // other writers.
  Reader reader() {
    return Reader(
        std::make_shared<Store>(dir_.Path(), kProject, std::string(kTokenizer), writer(9)),
        kProject, [] { return system_clock::time_point(kTen + 30min); });
  }

  // Execute gross 1000 in, 200 out; net 150 in, 50 out; disclosure gross 400 in, net
  // 60 in and 40 out.
  static Counters basic() {
    // The gross in amount is split over two servers, 600 for files and 400 for web, so that
    // filters and grouping have something to separate. All net tokens belong to files.
    Counters c;
    c.execute_tokens[exec("gross", "in", "files", "read")] = 600;
    c.execute_tokens[exec("gross", "in", "web", "fetch")] = 400;
    c.execute_tokens[exec("gross", "out", "files", "read")] = 200;
    c.execute_tokens[exec("net", "in", "files", "read")] = 150;
    c.execute_tokens[exec("net", "out", "files", "read")] = 50;
    c.disclosure_gross[{
        .direction = "in", .source = "", .alias = "web", .primitive = "tool", .entity = "fetch"}] =
        400;
    c.disclosure_net[{.direction = "in", .component = "management_schema"}] = 60;
    c.disclosure_net[{.direction = "out", .component = "explore"}] = 40;
    // The report sums token counts only, so this entry changes none of its figures.
    c.executes[{.outcome = "ok"}] = 1;
    return c;
  }

  base::testing::TempDir dir_;
  base::Context bg_ = base::Context::Background();
};

// A directory that does not exist is an empty store, not an error. The effective range is null
// because no hour was read, while the requested start is still echoed.
TEST_F(SavingsReportTest, AnAbsentStoreHasNoActivity) {
  auto r = Reader(std::make_shared<Store>(dir_.Path() + "/missing", kProject,
                                          std::string(kTokenizer), writer(9)),
                  kProject, [] { return system_clock::time_point(kTen + 30min); })
               .Report(bg_, Request{.since = "2026-03-02T09:00:00Z"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ReportJSON(*r),
            R"({"status":"no_activity","range":{"requested":{"start":"2026-03-02T09:00:00Z",)"
            R"("end":null},"effective":null}})");
}

// The percentages follow from the summed directions: execute (1200 - 200) / 1200 is 83.33,
// disclosure (400 - 100) / 400 is 75, and the total (1600 - 300) / 1600 is 81.25. Disclosure gross
// has no out amount because its sum is zero.
TEST_F(SavingsReportTest, UngroupedSavingsGolden) {
  write(basic());
  EXPECT_EQ(
      report({}),
      R"({"status":"ok","range":{"requested":{"start":null,"end":null},)"
      R"("effective":{"start":"2026-03-02T10:00:00Z","end":"2026-03-02T11:00:00Z"}},)"
      R"("aggregate":[{"tokenizer":"tiktoken/o200k_base@1",)"
      R"("execute":{"gross":{"in":1000,"out":200},"net":{"in":150,"out":50},"pct":83.33333333333334,"basis":"measured"},)"
      R"("disclosure":{"gross":{"in":400},"net":{"in":60,"out":40},"pct":75},)"
      R"("total":{"gross":{"in":1400,"out":200},"net":{"in":210,"out":90},"pct":81.25}}]})");
}

// Figures that lack an unreadable file's counts are not "ok": the report says which.
TEST_F(SavingsReportTest, AnUnreadableFileInTheRangeDegradesTheReport) {
  write(basic());
  // The damaged file carries the name of another writer in the same hour, so it falls in the range
  // next to the good one.
  const std::string damaged = FileName(kHour, writer(2));
  std::FILE* f = std::fopen((dir_.Path() + "/" + damaged).c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The JSON object is cut off after its first member and cannot be parsed.
  std::fputs("{\"version\":1,", f);
  std::fclose(f);
  std::string all = report({.metric = "savings.disclosure"});
  EXPECT_TRUE(all.starts_with(R"({"status":"degraded","range":)")) << all;
  EXPECT_TRUE(all.ends_with(R"("unreadable":[")" + damaged + R"("]})")) << all;
  // The readable file's figures are still reported beside the degraded status.
  EXPECT_NE(all.find(R"("aggregate":[)"), std::string::npos) << all;
  // Out of the range it is not missed.
  std::string earlier = report({.until = "2026-03-02T09:00:00Z"});
  EXPECT_TRUE(earlier.starts_with(R"({"status":"no_activity",)")) << earlier;
  EXPECT_EQ(earlier.find("unreadable"), std::string::npos) << earlier;
}

TEST_F(SavingsReportTest, GroupedByServerAndToolGolden) {
  Counters c = basic();
  // Lifts web's net above its gross: (400 - 500) / 400 gives the row a pct of -25. The aggregate
  // becomes (1200 - 700) / 1200, about 41.67.
  c.execute_tokens[exec("net", "in", "web", "fetch", "error")] = 500;
  // The measured 150 is replaced by an apportioned 150, so the files sums stay the same and only
  // the basis can differ.
  c.execute_tokens.erase(exec("net", "in", "files", "read"));
  auto apportioned = exec("net", "in", "files", "read");
  apportioned.basis = "apportioned";
  c.execute_tokens[apportioned] = 150;
  write(c);
  // The files row reads apportioned while the aggregate over the same point reads measured, since
  // no server or source filter is set.
  EXPECT_EQ(
      report({.metric = "savings.execute", .group_by = {"server", "tool"}}),
      R"({"status":"ok","range":{"requested":{"start":null,"end":null},)"
      R"("effective":{"start":"2026-03-02T10:00:00Z","end":"2026-03-02T11:00:00Z"}},)"
      R"("aggregate":[{"tokenizer":"tiktoken/o200k_base@1",)"
      R"("execute":{"gross":{"in":1000,"out":200},"net":{"in":650,"out":50},"pct":41.66666666666667,"basis":"measured"}}],)"
      R"("grouped_by":["server","tool"],"grouped":[)"
      R"({"tokenizer":"tiktoken/o200k_base@1","server":"files","tool":"read",)"
      R"("execute":{"gross":{"in":600,"out":200},"net":{"in":150,"out":50},"pct":75,"basis":"apportioned"}},)"
      R"({"tokenizer":"tiktoken/o200k_base@1","server":"web","tool":"fetch",)"
      R"("execute":{"gross":{"in":400,"out":0},"net":{"in":500,"out":0},"pct":-25,"basis":"measured"}}]})");
  // The same apportioned point under a server filter makes the aggregate apportioned.
  auto filtered = reader().Report(bg_, {.metric = "savings.execute", .server = "files"});
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->aggregate.at(0).execute->basis, "apportioned");
}

TEST_F(SavingsReportTest, GroupedByKindCarriesNoPct) {
  write(basic());
  auto r = reader().Report(bg_, {.group_by = {"kind"}});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->grouped.size(), 2u);
  // Rows come in key order, and "gross" sorts before "net".
  EXPECT_EQ(r->grouped[0].kind, "gross");
  EXPECT_TRUE(r->grouped[0].execute.gross && !r->grouped[0].execute.net);
  EXPECT_EQ(r->grouped[1].kind, "net");
  EXPECT_TRUE(!r->grouped[1].execute.gross && r->grouped[1].execute.net);
  // Each row has one side only, so there is nothing to compute a percentage from.
  EXPECT_FALSE(r->grouped[0].execute.pct || r->grouped[1].execute.pct);
}

TEST_F(SavingsReportTest, PercentageForms) {
  struct Case {
    const char* name;
    int64_t gross_in, net_in;
    const char* execute;
  };
  // The first case gives (500 - 650) / 500, or -30, printed without a fraction. The second has
  // nothing to divide by and drops pct. The third has a net of zero and gives 100. No out points
  // are written, yet execute amounts still print out as 0.
  const Case cases[] = {
      {"negative whole", 500, 650,
       R"("execute":{"gross":{"in":500,"out":0},"net":{"in":650,"out":0},"pct":-30,"basis":"measured"})"},
      {"zero gross has no pct", 0, 70,
       R"("execute":{"gross":{"in":0,"out":0},"net":{"in":70,"out":0},"basis":"measured"})"},
      {"everything saved", 80, 0,
       R"("execute":{"gross":{"in":80,"out":0},"net":{"in":0,"out":0},"pct":100,"basis":"measured"})"},
  };
  uint8_t id = 1;
  for (const Case& c : cases) {
    // A fresh directory for each case keeps the counts of earlier cases out of the sums.
    base::testing::TempDir fresh;
    Counters counters;
    counters.execute_tokens[exec("gross", "in", "web", "fetch")] = c.gross_in;
    counters.execute_tokens[exec("net", "in", "web", "fetch")] = c.net_in;
    Store(fresh.Path(), kProject, std::string(kTokenizer), writer(id++))
        .Apply(bg_, kHour, "client", counters);
    Reader r(std::make_shared<Store>(fresh.Path(), kProject, std::string(kTokenizer), writer(9)),
             kProject, [] { return system_clock::time_point(kTen); });
    auto got = r.Report(bg_, {.metric = "savings.execute"});
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_NE(ReportJSON(*got).find(c.execute), std::string::npos)
        << c.name << ": " << ReportJSON(*got);
  }
}

TEST_F(SavingsReportTest, KindAndFamilyNarrowTheFigures) {
  write(basic());
  auto gross = reader().Report(bg_, {.kind = "gross"});
  ASSERT_TRUE(gross.has_value());
  const Entry& g = gross->aggregate.at(0);
  EXPECT_TRUE(g.execute->gross && !g.execute->net && !g.execute->pct);
  // The kind filter applies to disclosure as well, so the total also loses its net side and with
  // it the percentage.
  EXPECT_TRUE(g.total->gross && !g.total->net);
  auto execute = reader().Report(bg_, {.metric = "savings.execute"});
  ASSERT_TRUE(execute.has_value());
  EXPECT_TRUE(execute->aggregate.at(0).execute && !execute->aggregate.at(0).disclosure &&
              !execute->aggregate.at(0).total);
  // Rows are built from execute tokens only, so a disclosure query yields none, yet the report
  // still repeats the requested dimensions.
  auto disclosure = reader().Report(bg_, {.metric = "savings.disclosure", .group_by = {"server"}});
  ASSERT_TRUE(disclosure.has_value());
  EXPECT_TRUE(!disclosure->aggregate.at(0).execute && disclosure->aggregate.at(0).disclosure);
  EXPECT_TRUE(disclosure->grouped.empty());
  EXPECT_EQ(disclosure->grouped_by, (std::vector<std::string>{"server"}));
}

// The total therefore mixes a narrowed part with a whole one: gross in is web's 400 plus all 400
// of disclosure, or 800. Net is 0 plus 60 in and 0 plus 40 out.
TEST_F(SavingsReportTest, ServerFilterNarrowsExecuteAndLeavesDisclosureWhole) {
  write(basic());
  auto r = reader().Report(bg_, {.server = "web"});
  ASSERT_TRUE(r.has_value());
  const Entry& e = r->aggregate.at(0);
  EXPECT_EQ(e.execute->gross, (Amounts{400, 0}));
  EXPECT_EQ(e.execute->net, (Amounts{0, 0}));
  // The out amount is absent here but 0 in the total, because adding an absent amount to execute's
  // 0 gives 0.
  EXPECT_EQ(e.disclosure->gross, (Amounts{400, std::nullopt}));
  EXPECT_EQ(e.total->gross, (Amounts{800, 0}));
  EXPECT_EQ(e.total->net, (Amounts{60, 40}));
  auto none = reader().Report(bg_, {.metric = "savings.execute", .server = "nobody"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, "no_activity");
  // The hour was read although no point passed the filter, so the effective range stays.
  EXPECT_TRUE(none->range.effective.has_value());
}

// Activity depends on a point being present, not on its count, so a lone zero is enough for the ok
// status.
TEST_F(SavingsReportTest, AZeroManagementSchemaPointIsActivity) {
  Counters c;
  c.disclosure_net[{.direction = "in", .component = "management_schema"}] = 0;
  write(c);
  auto r = reader().Report(bg_, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "ok");
}

TEST_F(SavingsReportTest, ProjectsAndTokenizersAreKeptApart) {
  write(basic());
  write(basic(), kHour, "/other", kTokenizer, 2);
  // Written two hours earlier under another tokenizer, which also moves the start of the effective
  // range to 08:00.
  write(basic(), Hour{kHour.value - 2}, kProject, "other-tokenizer@1", 3);
  auto mine = reader().Report(bg_, {.metric = "savings.execute"});
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->aggregate.size(), 2u);
  // Entries are ordered by the tokenizer's bytes, so "other-tokenizer@1" comes before "tiktoken".
  EXPECT_EQ(mine->aggregate[0].tokenizer, "other-tokenizer@1");
  EXPECT_EQ(mine->aggregate[1].execute->gross, (Amounts{1000, 200}));
  EXPECT_EQ(FormatInstant(*mine->range.effective->start), "2026-03-02T08:00:00Z");
  auto all =
      reader().Report(bg_, {.metric = "savings.execute", .scope = "all", .group_by = {"project"}});
  ASSERT_TRUE(all.has_value());
  // Scope "all" adds the two projects that share this tokenizer: 1000 + 1000 in and 200 + 200 out.
  EXPECT_EQ(all->aggregate[1].execute->gross, (Amounts{2000, 400}));
  // Rows sort by tokenizer first and project second, so this process's project appears once under
  // each tokenizer, and "/other" comes last.
  ASSERT_EQ(all->grouped.size(), 3u);
  EXPECT_EQ(all->grouped[0].project, "/home/me/project");
  EXPECT_EQ(all->grouped[0].tokenizer, "other-tokenizer@1");
  EXPECT_EQ(all->grouped[1].project, "/home/me/project");
  EXPECT_EQ(all->grouped[2].project, "/other");
}

TEST_F(SavingsReportTest, RangeReadsOnlyItsHours) {
  write(basic(), Hour{kHour.value - 1});
  // "30m" counts back from the clock's 10:30, so the range starts and ends at 10:00 and leaves out
  // the 09:00 record.
  auto r = reader().Report(bg_, {.since = "2026-03-02T10:00:00Z", .until = "30m"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "no_activity");
  EXPECT_FALSE(r->range.effective);
  EXPECT_EQ(FormatInstant(*r->range.requested.end), "2026-03-02T10:00:00Z");
}

TEST_F(SavingsReportTest, RefusalsAndStoreFailuresAreTold) {
  // Grouping by tool without server is refused, while the two together are accepted in the golden
  // test above.
  auto refused = reader().Report(bg_, {.group_by = {"tool"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), kErrInvalidMetricsRequest));
  // A store path that is a file cannot be listed, whoever runs the test.
  const std::string file = dir_.Path() + "/not-a-dir";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  Reader broken(std::make_shared<Store>(file, kProject, std::string(kTokenizer), writer(9)),
                kProject, [] { return system_clock::time_point(kTen); });
  auto failed = broken.Report(bg_, {});
  ASSERT_FALSE(failed.has_value());
  // A store failure must stay distinguishable from a refused request, so that callers can tell a
  // bad query from a broken store.
  EXPECT_FALSE(base::Is(failed.error(), kErrInvalidMetricsRequest));
}

}  // namespace
}  // namespace qov::metrics::savings
