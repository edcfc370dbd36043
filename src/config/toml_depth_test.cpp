#include "config/toml_depth.h"

#include <string>

#include <gtest/gtest.h>

#include "config/parse.h"

namespace qov::config {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Every way TOML nests counts, each level once; what is in strings and comments does not.
TEST(TomlDepth, CountsHeadersDottedKeysInlineTablesAndArrays) {
  struct Case {
    std::string name, text;
    size_t max;
    std::string want;  // "" when within the bound
  } cases[] = {
      {"header at the bound", "[a.b.c]\nx = 1\n", 3, ""},
      {"header past it", "[a.b.c.d]\n", 3,
       "line 1, column 7: nesting too deep (more than 3 levels)"},
      {"array of tables adds one", "[[a.b]]\n", 2,
       "line 1, column 4: nesting too deep (more than 2 levels)"},
      {"dotted key under a header", "[a.b]\nc.d = 1\n", 3,
       "line 2, column 2: nesting too deep (more than 3 levels)"},
      {"a new header starts afresh", "[a.b]\n[c]\nd.e = 1\n", 3, ""},
      {"inline tables", "x = {a = {b = {}}}\n", 3, ""},
      {"inline tables past it", "x = {a = {b = {c = {}}}}\n", 3,
       "line 1, column 20: nesting too deep (more than 3 levels)"},
      {"dotted keys inside inline tables", "x = {a.b.c = 1}\n", 3,
       "line 1, column 9: nesting too deep (more than 3 levels)"},
      {"arrays", "x = [[[1]]]\n", 3, ""},
      {"arrays past it", "x = [[[[1]]]]\n", 3,
       "line 1, column 8: nesting too deep (more than 3 levels)"},
      {"multi-line arrays keep their depth", "x = [\n  [\n    [[1]],\n  ],\n]\n", 3,
       "line 3, column 6: nesting too deep (more than 3 levels)"},
      {"siblings do not add up", "x = [[1], [2], [3], {a = 1}, {b = 2}]\ny = [[1]]\n", 2, ""},
      {"floats and dates are values",
       "x = 1.5\ny = 1979-05-27T07:32:00.999Z\nz = [1.0, 2.0, 3.0]\n", 1, ""},
      {"quoted keys are one part", "\"a.b.c\" = 1\n'd.e.f'.g = 2\n", 2, ""},
      {"strings and comments hold nothing", "x = \"[[[{{{a.b.c\"  # [[[{{{\ny = '''\n[[[\n'''\n", 1,
       ""},
      {"escaped quotes stay in their string", "x = \"\\\"[[[[\"\n", 1, ""},
      {"multi-line basic strings", "x = \"\"\"\n\"[[[\n[[[\"\"\"\"\ny = [[1]]\n", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckTomlDepth(c.text, c.max).Message(), c.want) << c.text;
  }
}

// A table header of 100,000 dotted parts (200 KB) overflowed the reader's stack; inline
// values of that depth it refused itself. Both are now a configuration error with the line.
TEST(TomlDepth, AConfigNestedTooDeepIsRefusedNotFatal) {
  const std::string texts[] = {
      "version = 1\n[servers.a.inputs" + repeat(".x", 100000) + "]\nv = 1\n",
      "version = 1\nx" + repeat(".x", 100000) + " = 1\n",
      "version = 1\n[servers.a]\ncommand = \"x\"\n[servers.a.inputs.i]\nvalue = " +
          repeat("{a = ", 100000) + "1" + repeat("}", 100000) + "\n",
      "version = 1\nv = " + repeat("[", 100000) + repeat("]", 100000) + "\n",
  };
  for (const std::string& text : texts) {
    auto parsed = Parse(text, "/p/.qov/config.toml", Layer::kProject);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().Message().starts_with("/p/.qov/config.toml: "))
        << parsed.error().Message();
    EXPECT_NE(parsed.error().Message().find("nesting too deep (more than 256 levels)"),
              std::string::npos)
        << parsed.error().Message();
  }
  // The depth a real configuration has is far inside the bound.
  EXPECT_TRUE(Parse("version = 1\n[servers.a]\ncommand = \"x\"\n", "c.toml", Layer::kProject));
}

}  // namespace
}  // namespace qov::config
