/*
 * Pins the exact output of the text and JSON formatters and the names of log levels. Untimed
 * records go through line and are compared whole, newline included. The two time tests build their
 * own records and match patterns instead, since the zone may vary. The group tests chain WithAttrs
 * and WithGroup to check that what is rendered in advance joins up with what each record adds.
 */
#include "logging/formatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace qov::logging {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::system_clock::time_point;

// Records without a time leave the time out, so lines can be compared whole.
std::string line(const std::shared_ptr<const Formatter>& f, std::vector<Attr> attrs,
                 std::string msg = "m", Level level = Level::kInfo) {
  std::string out;
  // The empty braces give a zero time_point, the value Append takes to mean "no time". A record
  // stamped exactly at the clock's epoch would look the same.
  f->Append(out, Record{{}, level, std::move(msg), std::move(attrs)});
  return out;
}

// A level between two names is written as the lower name plus the distance: kWarn - 1 is INFO+3,
// because Warn lies four above Info. Below kDebug there is no lower name, so the offset turns
// negative, as in DEBUG-2.
TEST(LevelNameTest, NamesAndOffsets) {
  struct Case {
    Level level;
    const char* name;
  } cases[] = {
      {Level::kDebug, "DEBUG"},     {Level::kInfo, "INFO"},         {Level::kWarn, "WARN"},
      {Level::kError, "ERROR"},     {Level::kInfo + 2, "INFO+2"},   {Level::kDebug - 2, "DEBUG-2"},
      {Level::kWarn - 1, "INFO+3"}, {Level::kError + 4, "ERROR+4"}, {Level::kDebug + 1, "DEBUG+1"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << int(c.level);
}

// Covers both paths of needsQuoting. ASCII is judged byte by byte, so anything up to 0x20, '=',
// '"' and 0x7F forces quotes. Higher bytes are decoded first: c3 a9 is one printable rune and
// stays bare, while U+00A0 is a space and a lone ff is a decoding error.
TEST(TextFormatterTest, QuotesValuesOnlyWhenNeeded) {
  struct Case {
    // One literal is split before "break" because the b would otherwise be read as another hex
    // digit of \xa0.
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(back\slash)", R"(back\slash)"},  // a backslash alone stays bare
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},  // printable non-ASCII stays bare
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},                             // a Unicode space
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},  // not printable
      {"bad\xff", R"("bad\xff")"},                        // invalid UTF-8
      {"a:b/c,d{}", "a:b/c,d{}"},
  };
  auto f = NewTextFormatter();
  for (const auto& c : cases)
    EXPECT_EQ(line(f, {String("k", c.value)}), "level=INFO msg=m k=" + c.written + "\n") << c.value;
}

TEST(TextFormatterTest, QuotesKeysAndMessagesUnderTheSameRule) {
  auto f = NewTextFormatter();
  // An empty key is quoted like an empty value, which gives ""=2 rather than a bare =2.
  EXPECT_EQ(line(f, {Int("a b", 1), Int("", 2)}, "shutdown complete"),
            "level=INFO msg=\"shutdown complete\" \"a b\"=1 \"\"=2\n");
  EXPECT_EQ(line(f, {}, ""), "level=INFO msg=\"\"\n");
}

TEST(TextFormatterTest, RendersEveryValueKind) {
  auto f = NewTextFormatter();
  // The largest uint64_t would print as -1 if it passed through a signed type. An empty Error is
  // written as a bare <nil>, and 1e6 takes the exponent form here, unlike in JSON.
  std::string got = line(f,
                         {Duration("duration", 1500ms), String("component", "app"), Int("n", -3),
                          Uint("u", std::numeric_limits<uint64_t>::max()), Float("f", 0.25),
                          Float("big", 1e6), Bool("ok", true), Bool("no", false),
                          Err(base::Error::New("dial failed: connection refused")),
                          Err(base::Error{}), Duration("zero", 0s)},
                         "shutdown complete");
  EXPECT_EQ(got,
            "level=INFO msg=\"shutdown complete\" duration=1.5s component=app n=-3 "
            "u=18446744073709551615 f=0.25 big=1e+06 ok=true no=false "
            "error=\"dial failed: connection refused\" error=<nil> zero=0s\n");
}

TEST(TextFormatterTest, TimesHaveMillisecondsAndAZone) {
  auto t = Ms{} + 1'700'000'000s + 123'456'789ns;
  std::string out;
  NewTextFormatter()->Append(out, Record{t, Level::kWarn, "m", {Time("at", t)}});
  // The zone may be Z or an offset, so the test passes whatever the local time zone is. The
  // fraction .123456789 shows as .123.
  static const std::regex kLine(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[+-]\d\d:\d\d) level=WARN msg=m )"
      R"(at=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[+-]\d\d:\d\d)\n)");
  EXPECT_TRUE(std::regex_match(out, kLine)) << out;

  // Whole seconds still show three digits.
  out.clear();
  NewTextFormatter()->Append(out, Record{Ms{} + 1'700'000'000s, Level::kInfo, "m", {}});
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(:\d\d\.000(Z|[+-]))"))) << out;
}

TEST(TextFormatterTest, GroupsPrefixKeys) {
  auto f = NewTextFormatter()->WithAttrs({String("component", "proxy")})->WithGroup("req");
  f = f->WithAttrs({Int("id", 7)});
  // component was added before the group was opened and so has no prefix, while id was rendered as
  // req.id. A group with an empty key passes its members up as req.inline, and an empty group
  // vanishes. The prefix is joined before quoting, so the quotes enclose all of "req.a b".
  EXPECT_EQ(line(f, {Group("peer", {String("addr", "127.0.0.1:80"), Int("try", 2)}),
                     Group("", {Bool("inline", true)}), Group("empty", {}), String("a b", "x")}),
            "level=INFO msg=m component=proxy req.id=7 req.peer.addr=127.0.0.1:80 "
            "req.peer.try=2 req.inline=true \"req.a b\"=x\n");
  // Deriving leaves the parent as it was.
  EXPECT_EQ(line(NewTextFormatter()->WithGroup("g"), {Int("a", 1)}), "level=INFO msg=m g.a=1\n");
  // An empty group name must not leave a stray dot before the key.
  EXPECT_EQ(line(NewTextFormatter()->WithGroup(""), {Int("a", 1)}), "level=INFO msg=m a=1\n");
}

TEST(JsonFormatterTest, RendersEveryValueKind) {
  auto f = NewJsonFormatter();
  // Floats and times have tests of their own. The duration of 1500ms becomes 1500000000
  // nanoseconds, and an empty Error becomes an unquoted null. Both errors use the key "error", and
  // both are written: repeated keys are not merged.
  std::string got = line(f,
                         {Duration("duration", 1500ms), String("component", "app"), Int("n", -3),
                          Uint("u", std::numeric_limits<uint64_t>::max()), Bool("ok", true),
                          Err(base::Error::New("boom")), Err(base::Error{}),
                          Group("g", {Int("a", 1), Group("h", {Int("b", 2)})}),
                          Group("", {Int("inline", 3)}), Group("empty", {})},
                         "shutdown complete", Level::kError);
  EXPECT_EQ(got,
            R"({"level":"ERROR","msg":"shutdown complete","duration":1500000000,"component":"app",)"
            R"("n":-3,"u":18446744073709551615,"ok":true,"error":"boom","error":null,)"
            R"("g":{"a":1,"h":{"b":2}},"inline":3})"
            "\n");
}

// Plain notation covers zero and magnitudes from 1e-6 up to but not including 1e21, so the cases
// sit on both sides of each limit. A one-digit negative exponent loses its padding, 1e-07 becoming
// 1e-7, while e-10 has no zero to drop. Non-finite values have no JSON number form and become
// strings.
TEST(JsonFormatterTest, FloatsAreJsonNumbers) {
  struct Case {
    double value;
    const char* written;
  } cases[] = {
      {1.5, "1.5"},
      {0, "0"},
      {-2, "-2"},
      {1e6, "1000000"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {0.1, "0.1"},
      {std::nan(""), R"("NaN")"},
      {std::numeric_limits<double>::infinity(), R"("+Inf")"},
      {-std::numeric_limits<double>::infinity(), R"("-Inf")"},
  };
  auto f = NewJsonFormatter();
  for (const auto& c : cases)
    EXPECT_EQ(line(f, {Float("f", c.value)}),
              std::string(R"({"level":"INFO","msg":"m","f":)") + c.written + "}\n")
        << c.value;
}

TEST(JsonFormatterTest, EscapesStrings) {
  struct Case {
    // The control-character case passes its length of 3 explicitly, because its text starts with a
    // NUL, which would otherwise end the string at once.
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", R"("plain")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("<a&b>")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"bad\xff"
       "x\xc3",
       R"("bad\ufffdx\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept as it is
  };
  auto f = NewJsonFormatter();
  for (const auto& c : cases)
    EXPECT_EQ(line(f, {String("s", c.text)}),
              std::string(R"({"level":"INFO","msg":"m","s":)") + c.written + "}\n")
        << c.text;
  // Keys and messages use the same escaper.
  EXPECT_EQ(line(NewJsonFormatter(), {Int("k\"", 1)}, "a\nb"),
            R"({"level":"INFO","msg":"a\nb","k\"":1})"
            "\n");
}

// Trailing zeros of the fraction are dropped: 500ms is written as .5, and a whole second has no
// fraction or dot at all.
TEST(JsonFormatterTest, TimesKeepUpToNineDigits) {
  auto base_time = Ms{} + 1'700'000'000s;
  struct Case {
    std::chrono::nanoseconds frac;
    const char* pattern;
  } cases[] = {
      {123'456'789ns, R"(:\d\d\.123456789)"},
      {500ms, R"(:\d\d\.5(Z|[+-]))"},
      {0ns, R"(:\d\d(Z|[+-]))"},
  };
  for (const auto& c : cases) {
    // Cast to the clock's own tick, because system_clock may be coarser than a nanosecond and the
    // sum would then not convert to its time_point.
    auto t = base_time + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.frac);
    std::string out;
    NewJsonFormatter()->Append(out, Record{t, Level::kInfo, "m", {Time("at", t)}});
    static const std::regex kShape(R"(\{"time":"[^"]+","level":"INFO","msg":"m","at":"[^"]+"\}\n)");
    EXPECT_TRUE(std::regex_match(out, kShape)) << out;
    // The matches point into out, which has to stay alive and unchanged while m is in use.
    std::smatch m;
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one.
    std::regex_search(out, m, std::regex(R"re("time":"([^"]+)",.*"at":"([^"]+)")re"));
    // The whole match plus two captures: the record's own time and the attribute's, which have to
    // be rendered alike.
    ASSERT_EQ(m.size(), 3u) << out;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_TRUE(std::regex_search(m[1].str(), std::regex(c.pattern))) << m[1];
  }
}

TEST(JsonFormatterTest, GroupsFromWithGroupOpenOnlyWhenFilled) {
  auto g = NewJsonFormatter()->WithAttrs({String("component", "x")})->WithGroup("g");
  // The group g is pending: it is remembered, but no brace has been written for it, so a record
  // without attributes leaves it out.
  EXPECT_EQ(line(g, {}), R"({"level":"INFO","msg":"m","component":"x"})"
                         "\n");
  // A record holding just an empty group counts as having no output, so it does not open g either.
  EXPECT_EQ(line(g, {Group("empty", {})}), R"({"level":"INFO","msg":"m","component":"x"})"
                                           "\n");
  EXPECT_EQ(line(g, {Int("a", 1)}), R"({"level":"INFO","msg":"m","component":"x","g":{"a":1}})"
                                    "\n");

  // Adding a writes the opening brace of g into the prepared text, so each later record has to
  // close it. The group h, opened afterwards, is pending in turn.
  auto h = g->WithAttrs({Int("a", 1)})->WithGroup("h");
  EXPECT_EQ(line(h, {}), R"({"level":"INFO","msg":"m","component":"x","g":{"a":1}})"
                         "\n");
  // This record opens h itself and closes both groups, hence the three braces at the end.
  EXPECT_EQ(line(h, {Int("b", 2), Int("c", 3)}),
            R"({"level":"INFO","msg":"m","component":"x","g":{"a":1,"h":{"b":2,"c":3}}})"
            "\n");
  // The first call opens h in the prepared text. The second finds no pending group, so c follows b
  // after a comma, and d from the record follows in the same way.
  auto i = h->WithAttrs({Int("b", 2)})->WithAttrs({Int("c", 3)});
  EXPECT_EQ(line(i, {Int("d", 4)}),
            R"({"level":"INFO","msg":"m","component":"x","g":{"a":1,"h":{"b":2,"c":3,"d":4}}})"
            "\n");
}

}  // namespace
}  // namespace qov::logging
