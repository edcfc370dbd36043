#include "base/json.h"

#include <gtest/gtest.h>

#include "base/json_tree.h"

namespace qov::base::json {
namespace {

TEST(JsonValidate, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":[1,-2.5e+3,true,false,null,"x\u00e9\ud83d\ude00"]})", true},
      {"  []  ", true},
      {R"("\ud800")", true},  // a lone surrogate escape is grammatical
      {"0", true},
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {"[1 2]", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"tru", false},
      {"\"abc", false},
      {"\"a\tb\"", false},  // raw control character
      {"\"\\x\"", false},   // bad escape
      {"\"\xff\"", false},  // invalid UTF-8
      {"\"\xc3\"", false},  // truncated UTF-8
      {"{} {}", false},
      {std::string(2001, '[') + std::string(2001, ']'), false},  // too deep
  };
  for (const auto& c : cases) EXPECT_EQ(Validate(c.text).Ok(), c.ok) << c.text;
}

TEST(JsonValidate, NamesTheFaultAndItsOffset) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {R"({"a":x})", "invalid JSON: unexpected character at offset 5"},
      {R"({"a":1,})", "invalid JSON: expected object key at offset 7"},
      {R"({"a" 1})", "invalid JSON: expected ':' at offset 5"},
      {R"({"a":1]})", "invalid JSON: expected ',' or '}' at offset 6"},
      {"[1 2]", "invalid JSON: expected ',' or ']' at offset 3"},
      {"[1,]", "invalid JSON: unexpected character at offset 3"},
      {"[[1],", "invalid JSON: unexpected end of input at offset 5"},
      {"{} {}", "invalid JSON: unexpected data after the value at offset 3"},
      {std::string(2000, '[') + std::string(2000, ']'), ""},
      {"[" + std::string(2000, '[') + std::string(2000, ']') + "]",
       "invalid JSON: nesting too deep (more than 2000 levels) at offset 2000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Validate(c.text).Message(), c.want) << c.text;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(ValidateAnyDepth(deep).Message(), "");
  EXPECT_EQ(ValidateAnyDepth(deep + "]").Message(),
            "invalid JSON: unexpected data after the value at offset 200000");
}

// The guard in front of trees built by other readers: only brackets outside strings
// count, and nothing else is judged.
TEST(JsonCheckDepth, CountsOnlyTheNesting) {
  struct Case {
    std::string text;
    size_t max;
    const char* want;
  } cases[] = {
      {"[[[]]]", 3, ""},
      {"[[[[]]]]", 3, "JSON nesting too deep (more than 3 levels) at offset 3"},
      {R"({"a":{"b":[{}]}})", 4, ""},
      {R"({"a":{"b":[{}]}})", 3, "JSON nesting too deep (more than 3 levels) at offset 11"},
      {R"(["[[[[", "\"[[[["])", 1, ""},  // brackets in strings, an escaped quote
      {R"(["\\", [[]]])", 3, ""},        // an escaped backslash ends before the quote
      {R"(["\\", [[[]]]])", 3, "JSON nesting too deep (more than 3 levels) at offset 9"},
      {"]]]][[[", 3, ""},  // not JSON, and not this check's business
      {"not json", 0, ""},
      {"[]", 0, "JSON nesting too deep (more than 0 levels) at offset 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckDepth(c.text, c.max).Message(), c.want) << c.text;
  // Siblings do not add up: depth is how far in, not how many.
  std::string wide;
  for (int i = 0; i < 10000; ++i) wide += "[[]],";
  EXPECT_FALSE(CheckDepth("[" + wide + "[]]", 3));
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(CheckDepth(deep).Message(),
            "JSON nesting too deep (more than 2000 levels) at offset 2000");
  EXPECT_FALSE(CheckDepth(std::string(2000, '{') + std::string(2000, '}')));
}

// A tree nlohmann would parse and then overflow the stack printing (or copying) is
// refused before it is built.
TEST(JsonTree, TreesFromOutsideTextAreBoundedInDepth) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(ParseOrDiscard<nlohmann::json>(deep).is_discarded());
  auto refused = ParseTree<nlohmann::ordered_json>(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "JSON nesting too deep (more than 2000 levels) at offset 2000");

  const std::string deepest_allowed = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto tree = ParseTree<nlohmann::json>(deepest_allowed);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->dump(), deepest_allowed);
  EXPECT_EQ(ParseOrDiscard<nlohmann::json>(R"({"a":[1]})"), nlohmann::json::parse(R"({"a":[1]})"));
  EXPECT_TRUE(ParseOrDiscard<nlohmann::json>(R"({"a":)").is_discarded());
  auto broken = ParseTree<nlohmann::json>(R"({"a":)");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("parse error"), std::string::npos)
      << broken.error().Message();
}

// The readers keep their place in nested containers on the heap: a value far deeper than
// Validate allows is skipped without exhausting the stack.
TEST(JsonAccess, ReadersSkipValuesOfAnyDepth) {
  constexpr size_t kDepth = 200000;
  std::string deep = std::string(kDepth, '[') + R"({"k":"v"})" + std::string(kDepth, ']');
  std::string obj = R"({"deep":)" + deep + R"(,"after":1})";
  EXPECT_FALSE(Validate(obj).Ok());
  EXPECT_EQ(Member(obj, "after").value_or(""), "1");
  EXPECT_EQ(Member(obj, "deep").value_or("").size(), deep.size());
  size_t n = 0;
  EXPECT_TRUE(ForEachElement("[" + deep + "," + deep + "]", [&](std::string_view) {
    ++n;
    return true;
  }));
  EXPECT_EQ(n, 2u);
  // Still strict at depth: a wrong bracket deep inside spoils the whole.
  std::string broken = std::string(kDepth, '[') + std::string(kDepth - 1, ']') + "}";
  EXPECT_FALSE(Member(R"({"deep":)" + broken + "}", "deep"));
}

TEST(JsonAccess, MembersKeepTheirTextByteForByte) {
  std::string obj =
      R"({ "name" : "t\u00e9st", "schema": {"b": 1.50, "a": "\u003c"}, "n": 3, "name": "last" })";
  std::vector<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(ForEachMember(obj, [&](std::string_view k, std::string_view v) {
    seen.emplace_back(k, v);
    return true;
  }));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "name");
  EXPECT_EQ(seen[0].second, R"("t\u00e9st")");
  EXPECT_EQ(seen[1].second, R"({"b": 1.50, "a": "\u003c"})");
  EXPECT_EQ(AsString(seen[0].second), "t\xc3\xa9st");
  EXPECT_EQ(Member(obj, "name").value(), R"("last")");  // the last of a repeated key
  EXPECT_EQ(AsInt(*Member(obj, "n")), 3);
  EXPECT_FALSE(Member(obj, "missing"));
  EXPECT_FALSE(ForEachMember("[1]", [](auto, auto) { return true; }));
}

TEST(JsonAccess, Scalars) {
  EXPECT_EQ(AsInt("42"), 42);
  EXPECT_EQ(AsInt("3.0"), 3);
  EXPECT_FALSE(AsInt("3.5"));
  EXPECT_FALSE(AsInt("\"3\""));
  EXPECT_DOUBLE_EQ(AsDouble("-1.5e2").value(), -150);
  EXPECT_EQ(AsBool(" true "), true);
  EXPECT_TRUE(IsNull("null"));
  EXPECT_EQ(AsString(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(AsString(R"("\ud800x")"), "\xef\xbf\xbdx");  // lone surrogate: U+FFFD
}

TEST(JsonWriter, EscapesAndSplices) {
  Writer w;
  w.BeginObject().Member("s", "a\"b\\c\n\x01\xff").Key("raw").Raw(R"({"k": [1, 2]})");
  w.Key("list").BeginArray().Int(-7).Double(0.5).Bool(false).Null().EndArray();
  w.Key("empty").BeginObject().EndObject().EndObject();
  EXPECT_EQ(w.Text(), R"({"s":"a\"b\\c\n\u0001)"
                      "\xef\xbf\xbd"
                      R"(","raw":{"k": [1, 2]},"list":[-7,0.5,false,null],"empty":{}})");
  EXPECT_TRUE(Validate(w.Text()).Ok());
}

// The three forms of string literal. Each row shows where the forms part; a form that
// writes what the minimal one writes shows it the same way.
TEST(JsonString, EscapeForms) {
  struct Case {
    std::string text;
    const char* minimal;
    const char* script;
    const char* html;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\u0008\u000c")", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\"", "\"\x7f\""},
      {"<a&b>", R"("<a&b>")", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"h\xc3\xa9 \xe2\x9c\x93", "\"h\xc3\xa9 \xe2\x9c\x93\"", "\"h\xc3\xa9 \xe2\x9c\x93\"",
       "\"h\xc3\xa9 \xe2\x9c\x93\""},
      // An invalid byte, a truncated sequence at the end, and a real U+FFFD.
      {"bad\xff"
       "x\xc3",
       "\"bad\xef\xbf\xbdx\xef\xbf\xbd\"", R"("bad\ufffdx\ufffd")", R"("bad\ufffdx\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")",
       R"("\u2028\u2029")"},
  };
  for (const Case& c : cases) {
    std::string minimal, script, html;
    AppendString(minimal, c.text);
    AppendString(script, c.text, Escapes::kScript);
    AppendString(html, c.text, Escapes::kHtml);
    EXPECT_EQ(minimal, c.minimal) << c.text;
    EXPECT_EQ(script, c.script) << c.text;
    EXPECT_EQ(html, c.html) << c.text;
    EXPECT_TRUE(Validate(minimal).Ok()) << minimal;
    EXPECT_TRUE(Validate(html).Ok()) << html;
    EXPECT_EQ(AsString(script), AsString(minimal)) << c.text;
  }
}

TEST(JsonString, StopsOnceTheOutputPassesTheLimit) {
  std::string big(1 << 20, '<');
  std::string out = "prefix";
  AppendString(out, big, Escapes::kHtml, 100);
  EXPECT_GT(out.size(), 100u);
  EXPECT_LT(out.size(), 120u);
  EXPECT_EQ(out.substr(0, 13), R"(prefix"\u003c)");
  // Under the limit the literal is whole.
  out.clear();
  AppendString(out, "<b>", Escapes::kHtml, 100);
  EXPECT_EQ(out, R"("\u003cb\u003e")");
}

TEST(JsonWithMember, ReplacesAddsAndRemoves) {
  EXPECT_EQ(WithMember(R"({"a":1,"b":2})", "a", "3"), R"({"a":3,"b":2})");
  EXPECT_EQ(WithMember(R"({"a":1})", "c", R"("x")"), R"({"a":1,"c":"x"})");
  EXPECT_EQ(WithMember(R"({"a":1,"b":2})", "a", ""), R"({"b":2})");
  EXPECT_EQ(WithMember("", "a", "1"), R"({"a":1})");
}

}  // namespace
}  // namespace qov::base::json

namespace qov::base::json {
namespace {

TEST(JsonHtmlSafe, EscapesWhatHtmlAndScriptsWouldReadAndNothingElse) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {R"({"a":"<b>&</b>"})", R"({"a":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"\"\xE2\x80\xA8|\xE2\x80\xA9\"", R"("\u2028|\u2029")"},
      // Other three-byte characters and a cut sequence at the end stay as they are.
      {"\"\xE2\x80\x94\"", "\"\xE2\x80\x94\""},
      {"\"\xE2\x80", "\"\xE2\x80"},
      {R"([1,true,null,"plain"])", R"([1,true,null,"plain"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlSafe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qov::base::json
