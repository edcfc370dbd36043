/*
 * Tests the savings counters and the text forms of the hour, the writer id and the file name built
 * from both. The Counters tests fill the maps by key, then check that validate reports one fault
 * with its full text and that Merge adds every map or changes nothing. The hour and id tests turn
 * values into text and back; the file name tests join the two texts, so a change to either form
 * shows up there too. Faults are recognised by sentinel through base::Is.
 */
#include "metrics/savings/counters.h"

#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace qov::metrics::savings {
namespace {

using base::Error;

// Fixes every dimension but kind and basis, whose pairing validate checks: a net point needs a
// basis and a gross point must have none. The fixed values pass validation, so a dimension fault
// comes from the arguments or from a later change to the key.
ExecuteTokenKey tokenKey(std::string kind, std::string basis) {
  return {.kind = std::move(kind),
          .direction = "in",
          .source = "com.example/files",
          .alias = "files",
          .primitive = "tool",
          .entity = "read",
          .outcome = "ok",
          .basis = std::move(basis)};
}

TEST(CountersTest, EmptyMeansNoPointAtAll) {
  Counters c;
  EXPECT_TRUE(c.IsEmpty());
  // operator[] inserts the key before the 0 is assigned, so the map holds one entry and IsEmpty
  // turns false.
  c.disclosure_net[{.direction = "in", .component = "explore"}] = 0;
  EXPECT_FALSE(c.IsEmpty());  // a point holding 0 is still a point
}

TEST(CountersTest, ValidationNamesTheFirstFaultWithBothSentinels) {
  struct Case {
    const char* name;
    Counters counters;
    const Error* reason;  // null: valid
    std::string text;
  };
  auto with = [](auto fill) {
    Counters c;
    fill(c);
    return c;
  };
  std::vector<Case> cases = {
      {"every map valid, empty identity texts", with([](Counters& c) {
         c.execute_tokens[{
             .kind = "gross", .direction = "out", .primitive = "tool", .outcome = "error"}] = 1;
         c.execute_tokens[tokenKey("net", "apportioned")] = 0;
         c.calls[{.primitive = "tool", .call_outcome = "ok"}] = 2;
         c.executes[{.outcome = "ok"}] = 3;
         c.disclosure_gross[{.direction = "in", .primitive = "tool"}] = 4;
         c.disclosure_net[{.direction = "out", .component = "management_schema"}] = 5;
       }),
       nullptr, ""},
      {"net token point without basis",
       with([](Counters& c) { c.execute_tokens[tokenKey("net", "")] = 1; }), &kErrBasisPlacement,
       "savings: counters are not writable: basis is carried on net points and only on net "
       "points: qov.savings.execute token point: kind=\"net\" basis=\"\""},
      {"gross token point with basis",
       with([](Counters& c) { c.execute_tokens[tokenKey("gross", "measured")] = 1; }),
       &kErrBasisPlacement,
       "savings: counters are not writable: basis is carried on net points and only on net "
       "points: qov.savings.execute token point: kind=\"gross\" basis=\"measured\""},
      {"basis in capitals",
       with([](Counters& c) { c.execute_tokens[tokenKey("net", "Measured")] = 1; }),
       &kErrInvalidDimensionValue,
       "savings: counters are not writable: invalid dimension value: qov.savings.execute token "
       "point: basis=\"Measured\""},
      {"token primitive prompt", with([](Counters& c) {
         ExecuteTokenKey k = tokenKey("gross", "");
         k.primitive = "prompt";
         c.execute_tokens[k] = 1;
       }),
       &kErrInvalidDimensionValue,
       "savings: counters are not writable: invalid dimension value: qov.savings.execute token "
       "point: kind=\"gross\" direction=\"in\" primitive=\"prompt\" outcome=\"ok\""},
      {"negative token count",
       with([](Counters& c) { c.execute_tokens[tokenKey("gross", "")] = -4; }), &kErrNegativeCount,
       "savings: counters are not writable: negative count: qov.savings.execute token point: -4"},
      {"calls outcome",
       with([](Counters& c) { c.calls[{.primitive = "tool", .call_outcome = "OK"}] = 1; }),
       &kErrInvalidDimensionValue,
       "savings: counters are not writable: invalid dimension value: qov.savings.execute calls "
       "point: primitive=\"tool\" call_outcome=\"OK\""},
      {"negative calls",
       with([](Counters& c) { c.calls[{.primitive = "tool", .call_outcome = "ok"}] = -1; }),
       &kErrNegativeCount,
       "savings: counters are not writable: negative count: qov.savings.execute calls point: -1"},
      {"executes outcome", with([](Counters& c) { c.executes[{.outcome = ""}] = 1; }),
       &kErrInvalidDimensionValue,
       "savings: counters are not writable: invalid dimension value: qov.savings.execute "
       "executes point: outcome=\"\""},
      {"negative executes", with([](Counters& c) { c.executes[{.outcome = "error"}] = -2; }),
       &kErrNegativeCount,
       "savings: counters are not writable: negative count: qov.savings.execute executes point: "
       "-2"},
      {"gross direction", with([](Counters& c) {
         c.disclosure_gross[{.direction = "both", .primitive = "tool"}] = 1;
       }),
       &kErrInvalidDimensionValue,
       "savings: counters are not writable: invalid dimension value: qov.savings.disclosure gross "
       "point: direction=\"both\" primitive=\"tool\""},
      {"negative gross",
       with([](Counters& c) { c.disclosure_gross[{.direction = "in", .primitive = "tool"}] = -3; }),
       &kErrNegativeCount,
       "savings: counters are not writable: negative count: qov.savings.disclosure gross point: "
       "-3"},
      {"net component",
       with([](Counters& c) { c.disclosure_net[{.direction = "in", .component = "schema"}] = 1; }),
       &kErrInvalidDimensionValue,
       "savings: counters are not writable: invalid dimension value: qov.savings.disclosure net "
       "point: direction=\"in\" component=\"schema\""},
      {"negative net", with([](Counters& c) {
         c.disclosure_net[{.direction = "in", .component = "explore"}] = -9;
       }),
       &kErrNegativeCount,
       "savings: counters are not writable: negative count: qov.savings.disclosure net point: -9"},
      // The steps run in order: a disclosure fault is not reached while an execute one stands.
      {"execute step before disclosure step", with([](Counters& c) {
         // Both points are faulty and sit in different maps. The direction "x" is written first,
         // yet the -1 of executes must be reported, so the result follows the order of the checks
         // and not that of the insertions.
         c.disclosure_net[{.direction = "x", .component = "explore"}] = 1;
         c.executes[{.outcome = "ok"}] = -1;
       }),
       &kErrNegativeCount,
       "savings: counters are not writable: negative count: qov.savings.execute executes point: "
       "-1"},
      // Within the token step every dimension check runs before the non-negative check.
      {"token dimensions before token counts", with([](Counters& c) {
         // The negative gross point and the net point without basis share one map. A check that
         // took point after point, dimensions and count together, could meet the -1 first and
         // report a negative count instead.
         c.execute_tokens[tokenKey("gross", "")] = -1;
         c.execute_tokens[tokenKey("net", "")] = 1;
       }),
       &kErrBasisPlacement,
       "savings: counters are not writable: basis is carried on net points and only on net "
       "points: qov.savings.execute token point: kind=\"net\" basis=\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.counters.validate();
    if (!c.reason) {
      EXPECT_FALSE(err) << err.Message();
      // A valid row has no sentinel, and going on would dereference the null reason below.
      continue;
    }
    // The outer sentinel says that the counters can't be written, the inner one why; both must
    // stay reachable through the wrapping.
    EXPECT_TRUE(base::Is(err, kErrCountersNotWritable));
    EXPECT_TRUE(base::Is(err, *c.reason));
    EXPECT_EQ(err.Message(), c.text);
  }
}

TEST(CountersTest, MergeAddsEveryMapAndLeavesTheArgument) {
  Counters a;
  a.calls[{.primitive = "tool", .call_outcome = "ok"}] = 2;
  a.disclosure_net[{.direction = "in", .component = "explore"}] = 1;
  Counters b;
  b.calls[{.primitive = "tool", .call_outcome = "ok"}] = 3;
  b.calls[{.primitive = "tool", .call_outcome = "error"}] = 1;
  b.executes[{.outcome = "ok"}] = 4;
  b.execute_tokens[tokenKey("gross", "")] = 5;
  b.disclosure_gross[{.direction = "out", .primitive = "tool"}] = 6;
  b.disclosure_net[{.direction = "in", .component = "explore"}] = 7;
  Counters b_before = b;

  // Merge returns an Error that is true on failure, so ASSERT_FALSE means it succeeded and the
  // sums below can be read.
  ASSERT_FALSE(a.Merge(b));
  EXPECT_EQ(b, b_before);
  // The extra parentheses keep the comma inside the braces from splitting the macro argument,
  // since the preprocessor doesn't group by braces. Keys with one field, as for executes, need
  // none.
  EXPECT_EQ((a.calls[{.primitive = "tool", .call_outcome = "ok"}]), 5);
  EXPECT_EQ((a.calls[{.primitive = "tool", .call_outcome = "error"}]), 1);
  EXPECT_EQ(a.executes[{.outcome = "ok"}], 4);
  EXPECT_EQ(a.execute_tokens[tokenKey("gross", "")], 5);
  EXPECT_EQ((a.disclosure_gross[{.direction = "out", .primitive = "tool"}]), 6);
  EXPECT_EQ((a.disclosure_net[{.direction = "in", .component = "explore"}]), 8);

  // Merging a value into itself doubles it.
  ASSERT_FALSE(a.Merge(a));
  // 8 + 8. The argument is also the object being changed, so Merge can't rely on it staying
  // constant while it writes.
  EXPECT_EQ((a.disclosure_net[{.direction = "in", .component = "explore"}]), 16);
}

// Each row puts the overflow in the gross map and a harmless 7 + 1 in the calls map. If calls kept
// its sum of 8 after the refusal, into would differ from its copy.
TEST(CountersTest, MergeRefusesASumBeyondInt64AndChangesNothing) {
  struct Case {
    const char* name;
    int64_t have, add;
  };
  // INT64_MAX / 2 + 1 is 2^62, and twice that is 2^63, one more than an int64 holds, so two counts
  // can overflow without either being at the limit.
  for (const Case& c :
       {Case{"above the top", INT64_MAX, 1}, Case{"below the bottom", INT64_MIN, -1},
        Case{"two halves past the top", INT64_MAX / 2 + 1, INT64_MAX / 2 + 1}}) {
    SCOPED_TRACE(c.name);
    Counters into;
    into.calls[{.primitive = "tool", .call_outcome = "error"}] = 7;  // a map merged earlier
    into.disclosure_gross[{.direction = "in", .primitive = "tool"}] = c.have;
    Counters add;
    add.calls[{.primitive = "tool", .call_outcome = "error"}] = 1;
    add.disclosure_gross[{.direction = "in", .primitive = "tool"}] = c.add;
    Counters before = into;
    Error err = into.Merge(add);
    EXPECT_TRUE(base::Is(err, kErrCountOutOfRange));
    EXPECT_EQ(err.Message(), fmt::format("count out of int64 range: qov.savings.disclosure gross "
                                         "point: {} + {}",
                                         c.have, c.add));
    EXPECT_EQ(into, before);
  }
}

TEST(HourTest, TextFormAndBucketsOfInstants) {
  using namespace std::chrono;
  // Hour counts whole hours from the Unix epoch, so 0 is the first hour of 1970 and negative
  // values lie before it.
  EXPECT_EQ(Hour{0}.String(), "1970-01-01T00");
  EXPECT_EQ(Hour{-1}.String(), "1969-12-31T23");
  // This instant is half an hour before the epoch. Rounding down gives -1; plain integer division,
  // which truncates toward zero, would give 0 and put it in the wrong hour.
  EXPECT_EQ(HourOf(sys_days{1969y / 12 / 31} + 23h + 30min), Hour{-1});
  EXPECT_EQ(HourOf(sys_days{1970y / 1 / 1} + 59min + 59s), Hour{0});
  Hour h = HourOf(sys_days{2026y / 12 / 14} + 9h + 41min);
  EXPECT_EQ(h.String(), "2026-12-14T09");
  EXPECT_EQ(h.Start(), sys_days{2026y / 12 / 14} + 9h);
  EXPECT_EQ(Hour{-1}.Start(), sys_seconds(-3600s));
  // Leap days come and go as the calendar says.
  EXPECT_EQ(HourOf(sys_days{2024y / 2 / 29} + 5h).String(), "2024-02-29T05");
  // 2000 is divisible by 400, so unlike 1900 and 2100 it has a February 29.
  EXPECT_EQ(HourOf(sys_days{2000y / 2 / 29}).String(), "2000-02-29T00");
}

TEST(HourTest, ParseReadsBackEveryHourItWrites) {
  using namespace std::chrono;
  // Every 7th hour from 1899 to 2101 (leap and century years, both sides of the epoch).
  Hour first = HourOf(sys_days{1899y / 1 / 1});
  Hour last = HourOf(sys_days{2101y / 12 / 31} + 23h);
  // Steps of 7 hours reach each full day at least three times, and as 7 and 24 share no factor, 24
  // steps, one week, pass through every hour of the day.
  for (int64_t v = first.value; v <= last.value; v += 7) {
    auto back = parseHour(Hour{v}.String());
    // ASSERT stops at the first bad hour, where EXPECT could report a failure in each of about a
    // quarter of a million rounds. It also guards the access through back below.
    ASSERT_TRUE(back.has_value()) << Hour{v}.String();
    ASSERT_EQ(back->value, v) << Hour{v}.String();
  }
  EXPECT_EQ(parseHour("0000-01-01T00")->Start(), sys_days{0y / 1 / 1});
  EXPECT_EQ(parseHour("9999-12-31T23")->String(), "9999-12-31T23");
}

TEST(HourTest, ParseRefusesAnyOtherForm) {
  // Some rows have the right shape but name no real hour, such as February 29 in 2025 or hour 24;
  // others differ in shape, for instance by a missing digit, a sign or a trailing Z. Both kinds
  // give the same sentinel, and nothing is rolled over: 2026-02-30 must not turn into March 2.
  for (const char* text :
       {"2026-02-30T00", "2025-02-29T00", "2026-13-01T00", "2026-00-10T00", "2026-04-31T00",
        "2026-01-01T24", "2026-01-00T10", "2026-1-01T00", "2026-01-01T0", "2026-01-01 00",
        "2026-01-01T00Z", "+026-01-01T00", "2026-01-01t00", "", "2026-0a-01T00"}) {
    auto h = parseHour(text);
    ASSERT_FALSE(h.has_value()) << text;
    EXPECT_TRUE(base::Is(h.error(), kErrNotAStoreFileName)) << text;
    EXPECT_TRUE(h.error().Message().starts_with("savings: not a store file name: parsing time \"" +
                                                std::string(text) + "\""))
        << h.error().Message();
  }
}

TEST(WriterIDTest, HexTextBothWays) {
  WriterID id;
  // Multiplying by 17, which is 0x11, gives byte i two equal hex digits: byte 10 is 170, or aa.
  // Bytes out of order or a lost leading zero would show in the text.
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = uint8_t(i * 17);
  EXPECT_EQ(id.String(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(*parseWriterID(id.String()), id);
  // Reading accepts capitals although String writes lower case, so two different texts can stand
  // for the same id.
  EXPECT_EQ(*parseWriterID("00112233445566778899AABBCCDDEEFF"), id);

  auto short_one = parseWriterID("00112233445566778899aabbccddeef");
  ASSERT_FALSE(short_one.has_value());
  EXPECT_TRUE(base::Is(short_one.error(), kErrInvalidWriterID));
  EXPECT_EQ(short_one.error().Message(),
            "savings: invalid writer id: \"00112233445566778899aabbccddeef\" is 31 characters, "
            "want 32");
  // The length is right at 32, so it's the last character, g, that must be refused.
  auto not_hex = parseWriterID("00112233445566778899aabbccddeefg");
  ASSERT_FALSE(not_hex.has_value());
  EXPECT_TRUE(base::Is(not_hex.error(), kErrInvalidWriterID));
}

TEST(WriterIDTest, FreshIdsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(NewWriterID().String());
  // The set drops duplicates, so 64 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(FileNameTest, RecordNamesRoundTripAndEverythingElseIsRefused) {
  WriterID id = *parseWriterID("00ff00ff00ff00ff00ff00ff00ff00ff");
  Hour hour = *parseHour("2026-12-14T09");
  std::string name = FileName(hour, id);
  EXPECT_EQ(name, "2026-12-14T09.00ff00ff00ff00ff00ff00ff00ff00ff.json");
  // 13 for the hour, 1 for the dot, 32 for the id and 5 for .json.
  EXPECT_EQ(name.size(), 51u);
  auto parsed = ParseFileName(name);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->hour, hour);
  EXPECT_EQ(parsed->writer, id);

  struct Case {
    std::string name;
    std::string text;  // the whole error text, or "" to check only the sentinels
    // Whether the chain must also hold the writer id sentinel. It's compared for equality, so a
    // row with false fails if that sentinel turns up.
    bool writer_fault;
  };
  // A temporary name starts with a whole record name and must still be refused here. When the hour
  // or the id is at fault, the inner parser's text follows that of the outer sentinel.
  for (const Case& c : std::vector<Case>{
           {name + ".tmp.42", "savings: not a store file name: \"" + name + ".tmp.42\"", false},
           {"notes.json", "savings: not a store file name: \"notes.json\"", false},
           {"2026-12-14T09.00ff00ff00ff00ff00ff00ff00ff00ff.JSON", "", false},
           {"2026-12-14T09.00ff00ff00ff00ff00ff00ff00ff00f.json",
            "savings: not a store file name: savings: invalid writer id: "
            "\"00ff00ff00ff00ff00ff00ff00ff00f\" is 31 characters, want 32",
            true},
           {"2026-02-30T00.00ff00ff00ff00ff00ff00ff00ff00ff.json",
            "savings: not a store file name: parsing time \"2026-02-30T00\": day out of range",
            false},
           {"", "", false}}) {
    SCOPED_TRACE(c.name);
    auto r = ParseFileName(c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), kErrNotAStoreFileName));
    EXPECT_EQ(base::Is(r.error(), kErrInvalidWriterID), c.writer_fault);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
  }
}

TEST(FileNameTest, TempNamesNeedARecordNameAndASuffix) {
  std::string record = "2026-12-14T09.00ff00ff00ff00ff00ff00ff00ff00ff.json";
  struct Case {
    std::string name;
    bool temp;
  };
  // The text before .tmp. must be a full record name that parses, so February 30 or an extra
  // leading x is enough for a no. The part after it must not be empty and may contain dots.
  for (const Case& c :
       std::vector<Case>{{record + ".tmp.42", true},
                         {record + ".tmp.42.more", true},
                         {record + ".tmp.", false},
                         {record, false},
                         {"notes.json.tmp.1", false},
                         {"2026-02-30T00.00ff00ff00ff00ff00ff00ff00ff00ff.json.tmp.1", false},
                         {"x" + record + ".tmp.1", false}}) {
    EXPECT_EQ(IsTempFileName(c.name), c.temp) << c.name;
  }
}

}  // namespace
}  // namespace qov::metrics::savings
