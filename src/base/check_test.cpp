#include "base/check.h"

#include <cstring>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace qov::base {
namespace {

// The line a failure at `line` of this file writes, as a death-test pattern: the path
// relative to the tree, the line, then `text` taken literally.
std::string At(int line, std::string_view text) {
  std::string pattern = fmt::format("fatal: src/base/check_test\\.cpp:{}: ", line);
  for (char c : text) {
    if (std::strchr(".[]()*+?{}|^$\\", c)) pattern += '\\';
    pattern += c;
  }
  return pattern + "\n";
}

// Each statement sits on one line with the pattern, so __LINE__ names its line.
TEST(CheckDeathTest, FailuresNameTheFileTheLineAndWhatFailed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int n = 1;
  EXPECT_DEATH(QOV_CHECK(n == 2), At(__LINE__, "check failed: n == 2"));
  EXPECT_DEATH(QOV_CHECK(n == 2, "n must be two"), At(__LINE__, "n must be two"));
  EXPECT_DEATH(QOV_CHECK(n == 2, fmt::format("n is {}?", n)), At(__LINE__, "n is 1?"));
  EXPECT_DEATH(QOV_UNREACHABLE("no state leads here"), At(__LINE__, "no state leads here"));
  EXPECT_DEATH(Fatal("built without a store"), At(__LINE__, "built without a store"));
}

TEST(CheckTest, AHoldingCheckNeitherStopsNorBuildsItsMessage) {
  int built = 0;
  auto message = [&] {
    ++built;
    return std::string("never shown");
  };
  QOV_CHECK(built == 0, message());
  if (built == 0)
    QOV_CHECK(true);
  else
    QOV_CHECK(false, message());
  EXPECT_EQ(built, 0);
}

}  // namespace
}  // namespace qov::base
