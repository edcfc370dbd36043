#include "base/case_fold.h"

#include <gtest/gtest.h>

namespace qov::base {
namespace {

TEST(SimpleFoldTest, OrbitsOfSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Dashboard.json", "dashboard.json", true},
      {"K", "\u212A", true},  // Kelvin sign
      {"k", "\u212A", true},
      {"\u00DF", "\u1E9E", true},  // sharp s, capital sharp s
      {"\u00DF", "ss", false},     // only full folding makes these equal
      {"\u0130", "i", false},      // dotted capital I folds only in Turkic or full folding
      {"\u03A3", "\u03C2", true},  // sigma and final sigma
      {"\u00C9t\u00E9", "\u00E9T\u00C9", true},
      {"a\xff", "A\xef\xbf\xbd", true},  // an invalid byte counts as U+FFFD
      {"ab", "abc", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SimpleFoldKey(c.a) == SimpleFoldKey(c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(SimpleFoldRune(U'A'), U'a');
  EXPECT_EQ(SimpleFoldRune(U'1'), U'1');
}

}  // namespace
}  // namespace qov::base
