/*
 * Runs a meter against a real store in a temporary directory and judges it by what the store reads
 * back and by what was logged. The fixture wires the store, the meter and a recording log handler
 * together, and gives the meter a clock that reads now_, so a test moves to another hour by
 * changing that field. The tests send disclosure, explore and execute events, then compare the
 * summed counters with a hand-built Counters value. Faulty events must leave those sums untouched
 * and add one error line.
 */
#include "metrics/savings/meter.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

#include "base/files.h"
#include "metrics/savings/testing.h"
#include "testing/base.h"

namespace qov::metrics::savings {
namespace {

using testing::RecordingHandler;
using namespace std::chrono_literals;

constexpr std::string_view kClient = "claude-code";

class MeterTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_ needs tmp_, store_ needs dir_ and log_, and
  // meter_ needs store_ and log_. Reordering them would hand an unbuilt member to a constructor.
  base::testing::TempDir tmp_;
  std::string dir_ = base::JoinPath({tmp_.Path(), "savings"});
  // One handler serves both the store's logger and the meter's, so a line from either can be found
  // here.
  std::shared_ptr<RecordingHandler> log_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<Store> store_ =
      NewStore(dir_, "/srv/shop", "tiktoken/o200k_base@1", NewWriterID(), logging::Logger(log_));
  // One second before 10:00 UTC, so that adding 1s is enough to enter the next hour.
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year(2026) / 12 / 14} + 9h + 59min + 59s;
  // The clock captures this, not the time, so a later change of now_ is seen by the next event.
  Meter meter_{store_, logging::Logger(log_), [this] { return now_; }};
  base::Context bg_ = base::Context::Background();

  // What this process has recorded, over every hour.
  Counters recorded() {
    // The store may return several groups, so they are merged into one value. Merge yields a false
    // value on success, hence EXPECT_FALSE.
    auto snap = store_->ReadAll(bg_);
    EXPECT_TRUE(snap.has_value());
    Counters all;
    for (const auto& g : snap->groups) EXPECT_FALSE(all.Merge(g.counters));
    return all;
  }
  Counters recordedIn(Hour h) {
    // Both bounds are inclusive, so passing h twice reads exactly that hour.
    auto snap = store_->Read(bg_, h, h);
    EXPECT_TRUE(snap.has_value());
    Counters all;
    for (const auto& g : snap->groups) EXPECT_FALSE(all.Merge(g.counters));
    return all;
  }
};

// The server fields are fixed here and repeated in grossKey; the two must stay equal or the
// expected keys will not match the recorded ones.
EnabledTool tool(std::string entity, std::string schema, int64_t tokens) {
  return {{"com.example/files", "files", "tool", std::move(entity)}, std::move(schema), tokens};
}

// The key carries no schema text, so two texts of one tool add up under a single key.
DisclosureGrossKey grossKey(std::string entity) {
  return {"in", "com.example/files", "files", "tool", std::move(entity)};
}

TEST_F(MeterTest, TheFirstAccrualLatchesTheManagementTotalEvenWhenZero) {
  meter_.AccrueDisclosure(bg_, kClient, {}, {});
  Counters want;
  // The zero is stored explicitly: the point has to exist with value 0, which differs from having
  // no point at all.
  want.disclosure_net[{"in", "management_schema"}] = 0;
  EXPECT_EQ(recorded(), want);
  meter_.AccrueDisclosure(bg_, kClient, {}, {5, 6});
  EXPECT_EQ(recorded(), want);  // nothing more: the latch is set
}

TEST_F(MeterTest, EachDistinctSchemaTextCountsOnce) {
  // The repeated read entry adds 12 once, and the management schemas add 100 + 50 = 150.
  meter_.AccrueDisclosure(bg_, kClient,
                          {tool("read", "{\"name\":\"files__read\"}", 12),
                           tool("read", "{\"name\":\"files__read\"}", 12),
                           tool("write", "{\"name\":\"files__write\"}", 20)},
                          {100, 50});
  // Here only the changed write text is new and adds 21. The read pair is already known and the
  // management total is latched.
  meter_.AccrueDisclosure(bg_, kClient,
                          {tool("read", "{\"name\":\"files__read\"}", 12),
                           tool("write", "{\"name\":\"files__writE\"}", 21)},
                          {100, 50});
  Counters want;
  want.disclosure_net[{"in", "management_schema"}] = 150;
  want.disclosure_gross[grossKey("read")] = 12;
  want.disclosure_gross[grossKey("write")] = 20 + 21;  // a changed text counts again
  EXPECT_EQ(recorded(), want);
  EXPECT_TRUE(log_->Problems().empty());
}

TEST_F(MeterTest, AFaultyDisclosureIsDroppedWholeAndLogged) {
  struct tc {
    std::vector<EnabledTool> tools;
    std::vector<int64_t> management;
    const base::Error* reason;
    std::string message;
  };
  EnabledTool prompt = tool("read", "x", 1);
  // The rest of the identity stays valid, so the primitive alone causes the refusal.
  prompt.identity.primitive = "prompt";
  // The cases share one meter, so anything a dropped event left behind would show up in the checks
  // after the loop. The last case sums the largest int64 and 1, which overflows although each
  // count is valid.
  std::vector<tc> cases = {
      {{tool("read", "x", 1)},
       {-1},
       &kErrNegativeCount,
       "savings: counters are not writable: negative count: qov.savings.disclosure net point: "
       "management_schema: -1"},
      {{tool("read", "x", -2)},
       {},
       &kErrNegativeCount,
       "savings: counters are not writable: negative count: qov.savings.disclosure gross point "
       "for \"files\"/\"read\": -2"},
      {{prompt},
       {},
       &kErrInvalidDimensionValue,
       "savings: counters are not writable: invalid dimension value: qov.savings.disclosure gross "
       "point: primitive=\"prompt\""},
      {{},
       {std::numeric_limits<int64_t>::max(), 1},
       &kErrCountOutOfRange,
       "savings: counters are not writable: count out of int64 range: qov.savings.disclosure net "
       "point: management_schema totals more than an int64 holds"},
  };
  for (const auto& c : cases) {
    // Clearing the log lets each case expect exactly one line of its own.
    log_->Clear();
    meter_.AccrueDisclosure(bg_, kClient, c.tools, c.management);
    auto lines = log_->With("savings disclosure accrual failed");
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].level, logging::Level::kError);
    EXPECT_EQ(lines[0].Text("component"), "savings");
    EXPECT_TRUE(base::Is(lines[0].Err(), kErrCountersNotWritable));
    EXPECT_TRUE(base::Is(lines[0].Err(), *c.reason));
    EXPECT_EQ(lines[0].Err().Message(), c.message);
  }
  EXPECT_TRUE(recorded().IsEmpty());
  // The latch was never set: the next valid call records the management total.
  meter_.AccrueDisclosure(bg_, kClient, {tool("read", "x", 1)}, {7});
  // The pair read/"x" was already offered in the first case, beside the faulty management count.
  // Its being counted now shows that a dropped event does not mark its tools as accrued either.
  Counters want;
  want.disclosure_net[{"in", "management_schema"}] = 7;
  want.disclosure_gross[grossKey("read")] = 1;
  EXPECT_EQ(recorded(), want);
}

TEST_F(MeterTest, ExploreWritesBothDirectionsEvenWhenZero) {
  meter_.MeterExplore(bg_, kClient, {.in = 0, .out = 0});
  meter_.MeterExplore(bg_, kClient, {.in = 120, .out = 35});
  Counters want;
  want.disclosure_net[{"in", "explore"}] = 120;
  want.disclosure_net[{"out", "explore"}] = 35;
  EXPECT_EQ(recorded(), want);
  // Only the input count is negative, yet the valid output count of 3 must not be added.
  meter_.MeterExplore(bg_, kClient, {.in = -1, .out = 3});
  EXPECT_EQ(recorded(), want);
  auto lines = log_->With("savings explore net accrual failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Err().Message(),
            "savings: counters are not writable: negative count: qov.savings.disclosure net "
            "point: explore: in=-1 out=3");
}

TEST_F(MeterTest, ExecuteRecordsTheBuffersCountersOrNothing) {
  // No call was dispatched through this buffer, so its net exchange of 10 and 10 is not recorded,
  // just as with a null buffer.
  ExecuteBuffer idle;
  meter_.FinalizeExecute(bg_, kClient, &idle, "ok", {.in = 10, .out = 10});
  meter_.FinalizeExecute(bg_, kClient, nullptr, "ok", {.in = 10, .out = 10});
  EXPECT_NE(::access(dir_.c_str(), F_OK), 0);  // nothing was ever written

  ExecuteBuffer buffer;
  buffer.Dispatched({"s", "files", "tool", "read"}, {.in = 9, .out = 2}, "ok");
  meter_.FinalizeExecute(bg_, kClient, &buffer, "ok", {.in = 4, .out = 3});
  // The expected value comes from finalizing the same buffer again, so this relies on Finalize
  // giving equal counters for equal arguments.
  EXPECT_EQ(recorded(), *buffer.Finalize("ok", {.in = 4, .out = 3}));
  // The buffer itself is still valid; the negative net count alone makes the event fail.
  meter_.FinalizeExecute(bg_, kClient, &buffer, "ok", {.in = -4, .out = 3});
  auto lines = log_->With("savings execute finalize failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text("outcome"), "ok");
  EXPECT_TRUE(base::Is(lines[0].Err(), kErrNegativeCount));
}

TEST_F(MeterTest, EventsEitherSideOfAnHourLandInTheirOwnHours) {
  Hour before = HourOf(now_);
  meter_.MeterExplore(bg_, kClient, {.in = 1, .out = 1});
  // Moves from 09:59:59 to 10:00:00, the first instant of the next hour.
  now_ += 1s;
  meter_.MeterExplore(bg_, kClient, {.in = 2, .out = 2});
  // The different amounts, 1 and 2, show which event landed in which hour; a shared hour would
  // hold 3.
  EXPECT_EQ(recordedIn(before).disclosure_net.at({"in", "explore"}), 1);
  EXPECT_EQ(recordedIn(Hour{before.value + 1}).disclosure_net.at({"in", "explore"}), 2);
}

// A request whose context is already cancelled is recorded all the same.
TEST_F(MeterTest, ACancelledRequestIsStillRecorded) {
  auto cancelable = base::WithCancel(bg_);
  // Cancelled before the event is metered, so the meter is handed a context that has already
  // ended.
  cancelable.cancel();
  meter_.MeterExplore(cancelable.ctx, kClient, {.in = 5, .out = 6});
  EXPECT_EQ(recorded().disclosure_net.at({"out", "explore"}), 6);
}

}  // namespace
}  // namespace qov::metrics::savings
