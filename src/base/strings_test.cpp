/*
 * Checks the ASCII helpers mainly at their edges: bytes next to the letter and digit ranges,
 * non-ASCII UTF-8 and empty input.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace qov::base {
namespace {

TEST(EqualFoldAscii, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"ACCEPT", "accept", true},
      {"", "", true},
      {"Accept", "Accept-", false},  // lengths differ
      {"a", "b", false},
      // '@' and '`' sit next to the letters: folding by bit tricks would match them.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, compared exactly
      {"X\xC3\xA9", "x\xC3\xA9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
}

TEST(ToLowerAscii, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerAscii("Example.COM:80"), "example.com:80");
  // Folding É as well would turn C3 89 into C3 A9; '@' and '[' lie just outside 'A' to 'Z'.
  EXPECT_EQ(ToLowerAscii("\xC3\x89[@]"), "\xC3\x89[@]");
}

}  // namespace
}  // namespace qov::base

namespace qov::base {
namespace {

TEST(HtmlEscape, WritesTheFiveSpecialCharactersAsReferences) {
  // Covers all five characters at once, while the é stays as raw UTF-8.
  EXPECT_EQ(HtmlEscape(R"(<a href="x?a=1&b='2'">é</a>)"),
            "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;é&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("plain"), "plain");
  EXPECT_EQ(HtmlEscape(""), "");
}

TEST(HexDigitValue, ReadsBothCasesAndRefusesTheRest) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // '/' and ':' border the digits, '@' and '`' precede the letters, and 'g' and 'G' follow the
  // last valid ones, so an off-by-one range would show.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace qov::base
