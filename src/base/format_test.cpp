#include "base/format.h"

#include <gtest/gtest.h>

namespace qov::base {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},  // printable UTF-8 kept
      {"\xff", R"("\xff")"},                                         // invalid byte
      {"\xc3", R"("\xc3")"},                                         // truncated sequence
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                               // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // BOM
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // language tag
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // literal U+FFFD
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(ValidUtf8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUtf8("\xc3"));
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));      // overlong
  EXPECT_TRUE(ValidUtf8("\xef\xbf\xbd"));
}

TEST(CutAtCharBoundaryTest, NeverEndsInsideASequence) {
  const std::string text = std::string("a") + "\xe2\x80\x94" + "b";  // the dash takes 3 bytes
  EXPECT_EQ(CutAtCharBoundary(text, 0), "");
  EXPECT_EQ(CutAtCharBoundary(text, 1), "a");
  EXPECT_EQ(CutAtCharBoundary(text, 2), "a");
  EXPECT_EQ(CutAtCharBoundary(text, 3), "a");
  EXPECT_EQ(CutAtCharBoundary(text, 4), "a\xe2\x80\x94");
  EXPECT_EQ(CutAtCharBoundary(text, 99), text);
}

TEST(DurationTest, MatchesGoDurationString) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(1234567), "1.234567ms"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(FloatTest, MatchesGoShortestG) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.25, "-2.25"},
      {1e21, "1e+21"},
      {3.0e-300, "3e-300"},
      {100, "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
}

TEST(Rfc3339Test, FractionsAndZone) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
           std::chrono::milliseconds(5);
  EXPECT_EQ(Rfc3339(t, 3, false, true), "2023-11-14T22:13:20.005Z");
  EXPECT_EQ(Rfc3339(t, 9, true, true), "2023-11-14T22:13:20.005Z");
  EXPECT_EQ(Rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), 9,
                    true, true),
            "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace qov::base

namespace qov::base {
namespace {

TEST(TrimSpace, UnicodeAndAscii) {
  EXPECT_EQ(TrimSpace("\u00a0\u3000 x y\t\u2009"), "x y");
  EXPECT_EQ(TrimSpace("  \xff "), "\xff");  // an invalid byte is kept
  EXPECT_EQ(TrimSpace(" \u2028 "), "");
  EXPECT_EQ(TrimAsciiSpace("\t\v v \r\n"), "v");
  EXPECT_EQ(TrimAsciiSpace("\u00a0v"), "\u00a0v");  // only ASCII
  EXPECT_TRUE(IsSpaceRune(0x85));
  EXPECT_FALSE(IsSpaceRune(0x200B));  // zero-width space is not white space
}

}  // namespace
}  // namespace qov::base
