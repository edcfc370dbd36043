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
  EXPECT_EQ(ToLowerAscii("\xC3\x89[@]"), "\xC3\x89[@]");
}

}  // namespace
}  // namespace qov::base
