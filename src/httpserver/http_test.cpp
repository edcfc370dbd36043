#include "httpserver/http.h"

#include <gtest/gtest.h>

#include <string>

namespace qov::httpserver {
namespace {

// The browser's encodeURIComponent gives the same texts (checked in Node for each row),
// and Unescape undoes every one.
TEST(EscapeComponentTest, WritesWhatEncodeURIComponentWrites) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"sales-2024_q1.v2", "sales-2024_q1.v2"},
      {"!~*'()", "!~*'()"},
      {"a b/c?d#e&f=g+h%", "a%20b%2Fc%3Fd%23e%26f%3Dg%2Bh%25"},
      {"ü€", "%C3%BC%E2%82%AC"},
      {std::string("a\0b\n", 4), "a%00b%0A"},
      {"<\"x\">", "%3C%22x%22%3E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeComponent(c.in), c.want);
    EXPECT_EQ(Unescape(EscapeComponent(c.in)), c.in);
  }
}

}  // namespace
}  // namespace qov::httpserver
