/*
 * Tests the savings export from stored counts to shipped points. One fixture sends through a real
 * OTLP exporter to a test collector and compares the points that arrive; the other uses a provider
 * without a reader and checks the store's list of written hours, the returned errors and the log.
 * Tests write through apply, which waits for the store to settle, and then run a pass, so the pass
 * finds the files on disk. Both fixtures use a fresh temporary directory and a fixed writer ID.
 */
#include "metrics/savings/export.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "metrics/savings/testing.h"
#include "telemetry/otlp/exporter.h"
#include "telemetry/periodic_reader.h"
#include "telemetry/resource.h"
#include "testing/base.h"
#include "testing/otlp_collector.h"

namespace qov::metrics::savings {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingHandler;

// Tests add 1 or 2 to its value when they need further hours, each with a record file of its own.
const Hour kHour{500000};

// Gives all bytes of the ID the same value, so the writer part of a file name does not vary
// between runs.
WriterID writerOf(uint8_t fill) {
  WriterID id;
  id.bytes.fill(fill);
  return id;
}

// A record with one point of every kind for a first-party server, the same points for a
// custom server, and a reserved alias whose source is not first-party.
Counters mixed() {
  // Holds 14 points: four for each of three servers and two that name none. The export should ship
  // 10 of them, since the four of the custom server stay local.
  Counters c;
  for (auto [source, alias] : {std::pair{"com.brimvale/weather", "weather"},
                               std::pair{"", "custom"}, std::pair{"com.example/x", "ui_builder"}}) {
    c.execute_tokens[{.kind = "gross",
                      .direction = "in",
                      .source = source,
                      .alias = alias,
                      .primitive = "tool",
                      .entity = "forecast",
                      .outcome = "ok"}] = 5;
    // The only key here with a basis, so its shipped point carries one attribute more than the
    // gross one.
    c.execute_tokens[{.kind = "net",
                      .direction = "out",
                      .source = source,
                      .alias = alias,
                      .primitive = "tool",
                      .entity = "forecast",
                      .outcome = "ok",
                      .basis = "measured"}] = 2;
    c.calls[{.source = source,
             .alias = alias,
             .primitive = "tool",
             .entity = "forecast",
             .call_outcome = "ok"}] = 1;
    c.disclosure_gross[{.direction = "in",
                        .source = source,
                        .alias = alias,
                        .primitive = "tool",
                        .entity = "forecast"}] = 40;
  }
  c.executes[{.outcome = "ok"}] = 1;
  c.disclosure_net[{.direction = "in", .component = "management_schema"}] = 30;
  return c;
}

// One shipped data point: instrument, its attributes in order as key=value, the count.
struct Point {
  std::string metric;
  std::string unit;
  std::vector<std::string> attributes;
  int64_t count;
  // Compares the fields in the order they are declared, so sorting goes by metric name first. The
  // default also supplies the equality that EXPECT_EQ needs.
  auto operator<=>(const Point&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print a readable point when a
// comparison fails.
void PrintTo(const Point& p, std::ostream* os) {
  *os << p.metric << " " << p.unit << " " << p.count << " {";
  for (const std::string& a : p.attributes) *os << a << ",";
  *os << "}";
}

// Flattens one export request into sorted points. Absent arrays read as empty, so a request
// without savings metrics gives an empty result.
std::vector<Point> savingsPoints(const json& request) {
  std::vector<Point> out;
  for (const json& rm : request.value("resourceMetrics", json::array()))
    for (const json& sm : rm.value("scopeMetrics", json::array())) {
      // Skips metrics of other meters, which may travel in the same request.
      if (sm["scope"].value("name", "") != "qov.savings") continue;
      for (const json& m : sm.value("metrics", json::array())) {
        // The expected counts rest on delta temporality: after 5 grows to 8 the next export holds
        // 3, where a cumulative one would hold 8.
        EXPECT_EQ(m["sum"]["aggregationTemporality"], "AGGREGATION_TEMPORALITY_DELTA");
        for (const json& dp : m["sum"].value("dataPoints", json::array())) {
          // The JSON form of protobuf writes 64-bit integers as strings, so the count is parsed
          // from text.
          Point p{m["name"], m.value("unit", ""), {}, std::stoll(dp["asInt"].get<std::string>())};
          for (const json& kv : dp.value("attributes", json::array()))
            p.attributes.push_back(kv["key"].get<std::string>() + "=" +
                                   kv["value"]["stringValue"].get<std::string>());
          // An attribute set is a set: the metrics layer keeps it sorted by key.
          std::sort(p.attributes.begin(), p.attributes.end());
          out.push_back(std::move(p));
        }
      }
    }
  // Collection order is not part of what is tested; sorting makes the vectors comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Members are built in declaration order and destroyed in reverse: dir_ must precede store_, whose
// initializer uses its path, and provider_ comes last so that it is destroyed while the collector
// still exists.
class SavingsExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so tests can rely on provider_
    // being set.
    ASSERT_TRUE(collector_.Ok());
    auto exporter =
        telemetry::otlp::NewMetricExporter(collector_.Settings(), telemetry::SelectTemporality);
    ASSERT_TRUE(exporter) << exporter.error().Message();
    // Collections often enough that each pass's increments arrive in an export of their own.
    provider_ = std::make_unique<telemetry::MeterProvider>(
        std::make_shared<telemetry::Resource>(),
        std::make_unique<telemetry::PeriodicReader>(
            std::move(*exporter), telemetry::PeriodicReaderOptions{.interval = 100ms}));
  }

  // The savings points of the next exports, until at least `count` have arrived. The reader
  // collects on its own timer, so on a busy machine one pass's increments can be split
  // over two exports; with delta temporality each arrives exactly once.
  std::vector<Point> nextPoints(size_t count) {
    // May return more than `count` points, since a whole export is taken at a time; a surplus then
    // fails the caller's comparison instead of going unnoticed.
    std::vector<Point> out;
    while (out.size() < count) {
      std::optional<json> line = collector_.Next();
      // No further line means the wait is over: the test is marked failed and the points so far
      // are returned, so the mismatch shows what did arrive.
      if (!line) {
        ADD_FAILURE() << "only " << out.size() << " of " << count << " savings points arrived";
        break;
      }
      if (line->value("signal", "") != "metrics") continue;
      for (Point& p : savingsPoints((*line)["request"])) out.push_back(std::move(p));
    }
    // Points were sorted within their own request only, so a result spread over two exports needs
    // sorting again.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every savings point sent until the collector is shut down.
  std::vector<Point> rest() {
    (void)provider_->Shutdown(base::Context::Background());
    // Filled after the provider's shutdown, which sends the last collection; a test can add
    // nothing to this provider afterwards.
    std::vector<Point> out;
    for (const json& line : collector_.Finish())
      if (line.value("signal", "") == "metrics")
        for (Point& p : savingsPoints(line["request"])) out.push_back(std::move(p));
    // Not sorted across requests, which is enough for callers that expect one point or none.
    return out;
  }

  base::testing::TempDir dir_;
  base::Context bg_ = base::Context::Background();

  // An Apply that returns once its write is done, for tests that look at the files.
  void apply(Hour h, const std::string& client, const Counters& c) {
    store_->Apply(bg_, h, client, c);
    // An Error tests true when it holds a failure, so success is asserted with ASSERT_FALSE. A
    // fatal failure here leaves this helper, not the calling test.
    ASSERT_FALSE(store_->Settle(bg_));
  }
  std::shared_ptr<Store> store_ = NewStore(dir_.Path(), "/p", "tok", writerOf(1));
  telemetry::testing::Collector collector_;
  std::unique_ptr<telemetry::MeterProvider> provider_;
};

// Covers the first pass, an idle pass, growth within a known hour and a new hour sent by the
// flush, in that order; each step relies on the baseline left by the one before.
TEST_F(SavingsExportTest, FiveInstrumentsCarryFirstPartyPointsAndOnlyTheirGrowth) {
  Export exp(store_, provider_.get(), true);
  ASSERT_TRUE(exp.Enabled());
  apply(kHour, "client", mixed());
  ASSERT_FALSE(exp.Ship(bg_));

  // Builds the expected token point for one server, with its attributes sorted as savingsPoints
  // sorts them.
  auto tokens = [](std::string alias, std::string source, std::string kind, std::string dir,
                   int64_t n) {
    std::vector<std::string> a = {"qov.savings.kind=" + kind,    "qov.savings.direction=" + dir,
                                  "qov.server.source=" + source, "qov.server.alias=" + alias,
                                  "qov.savings.primitive=tool",  "qov.savings.entity=forecast",
                                  "qov.savings.outcome=ok"};
    if (kind == "net") a.push_back("qov.savings.basis=measured");
    // Guards the expectation itself: seven attributes for gross, and an eighth, the basis, for
    // net.
    EXPECT_EQ(a.size(), kind == "net" ? 8u : 7u);
    std::sort(a.begin(), a.end());
    return Point{"qov.savings.execute.tokens", "{token}", a, n};
  };
  std::vector<Point> want;
  // The custom server is left out on purpose: if one of its points were sent, the comparison below
  // would fail.
  for (auto [alias, source] :
       {std::pair{"weather", "com.brimvale/weather"}, std::pair{"ui_builder", "com.example/x"}}) {
    want.push_back(tokens(alias, source, "gross", "in", 5));
    want.push_back(tokens(alias, source, "net", "out", 2));
    want.push_back({"qov.savings.execute.calls",
                    "{call}",
                    {"qov.server.source=" + std::string(source),
                     "qov.server.alias=" + std::string(alias), "qov.savings.primitive=tool",
                     "qov.savings.entity=forecast", "qov.savings.call_outcome=ok"},
                    1});
    want.push_back({"qov.savings.disclosure.gross_tokens",
                    "{token}",
                    {"qov.savings.direction=in", "qov.server.source=" + std::string(source),
                     "qov.server.alias=" + std::string(alias), "qov.savings.primitive=tool",
                     "qov.savings.entity=forecast"},
                    40});
  }
  want.push_back({"qov.savings.execute.executes", "{execute}", {"qov.savings.outcome=ok"}, 1});
  want.push_back({"qov.savings.disclosure.net_tokens",
                  "{token}",
                  {"qov.savings.direction=in", "qov.savings.component=management_schema"},
                  30});
  for (Point& p : want) std::sort(p.attributes.begin(), p.attributes.end());
  std::sort(want.begin(), want.end());
  // Waits for 10 points: two token points, one call and one gross disclosure for each of two
  // servers, plus the two that name no server.
  EXPECT_EQ(nextPoints(want.size()), want);

  // A pass without writes sends nothing; growth from 5 to 8 sends 3.
  ASSERT_FALSE(exp.Ship(bg_));
  Counters more;
  more.execute_tokens[{.kind = "gross",
                       .direction = "in",
                       .source = "com.brimvale/weather",
                       .alias = "weather",
                       .primitive = "tool",
                       .entity = "forecast",
                       .outcome = "ok"}] = 3;
  // The custom server grows by the same 3, to show that growth is filtered just as first counts
  // are.
  more.execute_tokens[{.kind = "gross",
                       .direction = "in",
                       .source = "",
                       .alias = "custom",
                       .primitive = "tool",
                       .entity = "forecast",
                       .outcome = "ok"}] = 3;
  apply(kHour, "client", more);
  ASSERT_FALSE(exp.Ship(bg_));
  // Also proves the idle pass silent, since a point it had sent would turn up here beside the
  // expected one.
  EXPECT_EQ(nextPoints(1),
            (std::vector<Point>{tokens("weather", "com.brimvale/weather", "gross", "in", 3)}));

  // The shutdown flush sends what grew since the last pass, in the provider's last export.
  Counters last;
  // Goes to an hour that has no baseline yet, so the full count of 2 is its growth.
  last.executes[{.outcome = "error"}] = 2;
  apply(Hour{kHour.value + 1}, "client", last);
  exp.Flush();
  EXPECT_EQ(rest(),
            (std::vector<Point>{
                {"qov.savings.execute.executes", "{execute}", {"qov.savings.outcome=error"}, 2}}));
}

// With analytics off a pass must stop before it reaches the store, even though a working provider
// is given and there are counts to ship.
TEST_F(SavingsExportTest, AnalyticsOffSendsNothingAndReadsNothing) {
  auto log = std::make_shared<RecordingHandler>();
  Export exp(store_, provider_.get(), false, logging::Logger(log));
  EXPECT_FALSE(exp.Enabled());
  apply(kHour, "client", mixed());
  // An unreadable own file would be noticed by a pass that reads.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0), 0);
  EXPECT_FALSE(exp.Ship(bg_));
  exp.Flush();
  // Gives the permissions back, because an ordinary user cannot list or remove the entries of a
  // directory with mode 0.
  chmod(dir_.Path().c_str(), 0750);
  EXPECT_TRUE(rest().empty());
  // An empty log shows that neither the pass nor the flush met a failure.
  EXPECT_TRUE(log->All().empty());
  // A missing provider disables the export as well, even with analytics on.
  EXPECT_FALSE(Export(store_, nullptr, true).Enabled());
}

// Without a collector: a provider whose measurements go nowhere.
class SavingsExportPassTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir_;
  base::Context bg_ = base::Context::Background();

  // An Apply that returns once its write is done, for tests that look at the files.
  void apply(Hour h, const std::string& client, const Counters& c) {
    store_->Apply(bg_, h, client, c);
    ASSERT_FALSE(store_->Settle(bg_));
  }
  std::shared_ptr<Store> store_ = NewStore(dir_.Path(), "/p", "tok", writerOf(1));
  telemetry::MeterProvider provider_{nullptr};
  std::shared_ptr<RecordingHandler> log_ = std::make_shared<RecordingHandler>();
};

// Follows an hour whose file is deleted after it was shipped, then checks the write count that
// protects an hour from being retired too early.
TEST_F(SavingsExportPassTest, AGoneFileRetiresItsHourUnlessWrittenAgain) {
  Export exp(store_, &provider_, true, logging::Logger(log_));
  apply(kHour, "client", mixed());
  ASSERT_FALSE(exp.Ship(bg_));
  const std::string file = base::JoinPath({dir_.Path(), FileName(kHour, store_->Writer())});
  ASSERT_EQ(unlink(file.c_str()), 0);
  // This pass finds no file, which is not an error: it drops the baseline and retires the hour.
  ASSERT_FALSE(exp.Ship(bg_));
  EXPECT_TRUE(store_->Written().empty());
  // A write counted after the list was taken keeps the hour.
  apply(kHour, "client", mixed());
  // Stands for the count a pass would have taken with its list; the apply that follows raises the
  // store's count to one more.
  const uint64_t seen = store_->Written().at(kHour);
  apply(kHour, "client", mixed());
  // The outdated count is refused and the hour stays; with the current count, one higher, it is
  // retired.
  EXPECT_FALSE(store_->retireHour(kHour, seen));
  EXPECT_TRUE(store_->retireHour(kHour, seen + 1));
}

// Sets up three hours that take different paths through one pass: a malformed file, a read that
// fails and an intact record.
TEST_F(SavingsExportPassTest, UninterpretableOwnFilesAreSkippedAndReadFailuresJoined) {
  Export exp(store_, &provider_, true, logging::Logger(log_));
  apply(kHour, "client", mixed());
  apply(Hour{kHour.value + 1}, "client", mixed());
  apply(Hour{kHour.value + 2}, "client", mixed());
  // Opening the stream truncates the record, so the broken text is all that is left in the file.
  std::ofstream(base::JoinPath({dir_.Path(), FileName(kHour, store_->Writer())})) << "{not json";
  // A directory where the file was: reading it fails, and the other hours still ship.
  const std::string broken =
      base::JoinPath({dir_.Path(), FileName(Hour{kHour.value + 1}, store_->Writer())});
  ASSERT_EQ(unlink(broken.c_str()), 0);
  ASSERT_EQ(mkdir(broken.c_str(), 0700), 0);
  base::Error err = exp.Ship(bg_);
  EXPECT_TRUE(err);
  // The joined error must name the path that failed, so a reader of the log can find it.
  EXPECT_NE(err.Message().find(broken), std::string::npos) << err.Message();
  auto skipped =
      log_->With("skipping an uninterpretable own savings store file in the OTLP export");
  // Just the malformed file is logged as skipped; the failed read goes into the returned error
  // instead.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, logging::Level::kDebug);
  EXPECT_EQ(skipped[0].Text("hour"), kHour.String());
  // Neither failure retires its hour, so all three are still listed for the next pass.
  EXPECT_EQ(store_->Written().size(), 3u);
}

TEST_F(SavingsExportPassTest, ServeRunsPassesUntilItsContextEnds) {
  auto exp = std::make_shared<Export>(store_, &provider_, true, logging::Logger(log_));
  // Ticks of 20 ms within the 300 ms context below leave time for many passes, though the test
  // needs only one.
  ExportService service(exp, logging::Logger(log_), 20ms);
  EXPECT_EQ(service.String(), "SavingsExportService");
  apply(kHour, "client", mixed());
  const std::string file = base::JoinPath({dir_.Path(), FileName(kHour, store_->Writer())});
  // Removing the file first gives a pass a visible effect: it retires the hour, which the test can
  // check without a collector.
  ASSERT_EQ(unlink(file.c_str()), 0);
  auto [ctx, cancel] = base::WithTimeout(bg_, 300ms);
  // The end of the context is a clean stop, so Serve returns no error.
  EXPECT_FALSE(service.Serve(ctx));
  cancel();
  // A pass ran: it found the file gone and retired the hour.
  EXPECT_TRUE(store_->Written().empty());

  auto [ended, stop] = base::WithCancel(bg_);
  stop();
  apply(kHour, "client", mixed());
  ASSERT_EQ(unlink(file.c_str()), 0);
  // With the context already ended, the wait before the first pass returns at once and nothing is
  // shipped.
  EXPECT_FALSE(ExportService(exp, logging::Logger(log_), 1ms).Serve(ended));
  // The hour is still listed although its file is gone, which shows that no pass ran.
  EXPECT_EQ(store_->Written().size(), 1u);
}

}  // namespace
}  // namespace qov::metrics::savings
