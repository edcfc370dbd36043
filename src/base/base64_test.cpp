/*
 * Runs DecodeBase64 over a table of inputs, where nullopt stands for an expected error.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace qov::base {
namespace {

TEST(Base64Test, Decodes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // "Zg===" fails because only two '=' are stripped, and the length of five is no multiple of four
  // once padding is present.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"AP8=", std::string("\0\xff", 2)},
      {"Zm9v!", std::nullopt},
      {"Z", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zg===", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

}  // namespace
}  // namespace qov::base
