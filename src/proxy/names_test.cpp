#include "proxy/names.h"

#include <gtest/gtest.h>

namespace qov::proxy {
namespace {

TEST(PrefixedNames, SplitAtTheFirstSeparator) {
  struct Case {
    std::string input;
    bool uri;
    std::string alias, name;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"notes__search", false, "notes", "search", ""},
      {"a__b__c", false, "a", "b__c", ""},
      {"__tool", false, "", "tool", ""},
      {"alias__", false, "alias", "", ""},
      {"a_b", false, "", "", "\"a_b\": malformed prefixed name"},
      {"", false, "", "", "\"\": malformed prefixed name"},
      {"docs+file:///readme.md", true, "docs", "file:///readme.md", ""},
      {"a+b+c", true, "a", "b+c", ""},
      {"file:///x", true, "", "", "\"file:///x\": malformed prefixed URI"},
      {"bad\n", true, "", "", "\"bad\\n\": malformed prefixed URI"},
  };
  for (const auto& c : cases) {
    auto r = c.uri ? UnprefixURI(c.input) : UnprefixName(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(r->alias, c.alias) << c.input;
      EXPECT_EQ(r->name, c.name) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(
          base::Is(r.error(), c.uri ? kErrMalformedPrefixedURI : kErrMalformedPrefixedName));
    }
  }
  EXPECT_EQ(PrefixName("notes", "search"), "notes__search");
  EXPECT_EQ(PrefixURI("docs", "file:///a"), "docs+file:///a");
}

std::string rewritten(std::string_view alias, std::string_view raw) {
  auto item = mcp::JsonObject::Parse(raw).value();
  PrefixResourceURIInContent(alias, item);
  return item.Encode();
}

TEST(PrefixedNames, ResourceURIsInContent) {
  EXPECT_EQ(rewritten("docs", R"({"type":"resource","resource":{"uri":"file:///a","text":"t"}})"),
            R"({"type":"resource","resource":{"uri":"docs+file:///a","text":"t"}})");
  EXPECT_EQ(rewritten("docs", R"({"type":"resource_link","uri":"file:///b","name":"b"})"),
            R"({"type":"resource_link","uri":"docs+file:///b","name":"b"})");
  EXPECT_EQ(rewritten("docs", R"({"type":"text","text":"file:///c"})"),
            R"({"type":"text","text":"file:///c"})");
  EXPECT_EQ(rewritten("docs", R"({"type":"resource"})"), R"({"type":"resource"})");
  // A tool result nested in a sampling message: every item of its own list.
  EXPECT_EQ(
      rewritten(
          "docs",
          R"({"type":"tool_result","toolUseId":"1","content":[{"type":"resource_link","uri":"x://1"},{"type":"text","text":"t"},{"type":"resource","resource":{"uri":"x://2"}}]})"),
      R"({"type":"tool_result","toolUseId":"1","content":[{"type":"resource_link","uri":"docs+x://1"},{"type":"text","text":"t"},{"type":"resource","resource":{"uri":"docs+x://2"}}]})");
  // Applying it twice prefixes twice.
  EXPECT_EQ(rewritten("d", rewritten("d", R"({"type":"resource_link","uri":"u"})")),
            R"({"type":"resource_link","uri":"d+d+u"})");
}

}  // namespace
}  // namespace qov::proxy
