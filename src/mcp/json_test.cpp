#include "mcp/json.h"

#include <gtest/gtest.h>

namespace qov::mcp::json {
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
      {std::string(300, '[') + std::string(300, ']'), false},  // too deep
  };
  for (const auto& c : cases) EXPECT_EQ(Validate(c.text).Ok(), c.ok) << c.text;
}

TEST(JsonValidate, NamesTheOffset) {
  EXPECT_EQ(Validate(R"({"a":x})").Message(), "invalid JSON: unexpected character at offset 5");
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

TEST(JsonWithMember, ReplacesAddsAndRemoves) {
  EXPECT_EQ(WithMember(R"({"a":1,"b":2})", "a", "3"), R"({"a":3,"b":2})");
  EXPECT_EQ(WithMember(R"({"a":1})", "c", R"("x")"), R"({"a":1,"c":"x"})");
  EXPECT_EQ(WithMember(R"({"a":1,"b":2})", "a", ""), R"({"b":2})");
  EXPECT_EQ(WithMember("", "a", "1"), R"({"a":1})");
}

}  // namespace
}  // namespace qov::mcp::json
