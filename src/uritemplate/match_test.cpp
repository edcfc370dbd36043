#include <string>

#include <gtest/gtest.h>

#include "uritemplate/uri_template.h"

namespace qov::uritemplate {
namespace {

using Vars = std::map<std::string, std::string>;

Template parse(std::string_view text) {
  auto t = Template::Parse(text);
  if (!t) ADD_FAILURE() << text << ": " << t.error().Message();
  return std::move(t).value();
}

struct MatchCase {
  const char* tmpl;
  const char* uri;
  std::optional<Vars> want;
};

void expectMatches(const std::vector<MatchCase>& cases) {
  for (const MatchCase& c : cases) {
    auto got = parse(c.tmpl).Match(c.uri);
    EXPECT_EQ(got, c.want) << c.tmpl << " against " << c.uri;
  }
}

TEST(MatchTest, ResourceTemplates) {
  expectMatches({
      {"test://static/resource/{id}", "test://static/resource/42", Vars{{"id", "42"}}},
      {"test://static/resource/{id}", "test://static/resource/4/2", std::nullopt},
      {"test://static/resource/{id}", "test://static/other/42", std::nullopt},
      {"weather://{city}/current", "weather://S%C3%A3o%20Paulo/current",
       Vars{{"city", "S\xC3\xA3o Paulo"}}},
      {"weather://{city}/current", "weather://Oslo/current/x", std::nullopt},
      {"file:///{path}", "file:///notes.txt", Vars{{"path", "notes.txt"}}},
      {"file:///{path}", "file:///a/b.txt", std::nullopt},
      {"file:///{path}", "file:///a%2Fb.txt", Vars{{"path", "a/b.txt"}}},
      {"file:///{+path}", "file:///a/b.txt", Vars{{"path", "a/b.txt"}}},
      {"repo://{owner}/{repo}{?ref}", "repo://me/qov", Vars{{"owner", "me"}, {"repo", "qov"}}},
      {"repo://{owner}/{repo}{?ref}", "repo://me/qov?ref=v1.2",
       Vars{{"owner", "me"}, {"repo", "qov"}, {"ref", "v1.2"}}},
      {"repo://{owner}/{repo}{?ref}", "repo://me/qov?sha=1", std::nullopt},
      {"repo://{owner}/{repo}{?ref}", "repo://me/qov?ref=1&ref=2", std::nullopt},
  });
}

TEST(MatchTest, SimpleVariablesStopAtDelimiters) {
  expectMatches({
      {"{var}", "a:b@c!$&'()*+;=", Vars{{"var", "a:b@c!$&'()*+;="}}},
      {"{var}", "a/b", std::nullopt},
      {"{var}", "a?b", std::nullopt},
      {"{var}", "a#b", std::nullopt},
      {"{var}", "a,b", std::nullopt},
      {"{var}", "", Vars{{"var", ""}}},
      // Triplets decode; a bare '%' or a space is no value.
      {"{var}", "%2C%2f%3F%23%25", Vars{{"var", ",/?#%"}}},
      {"{var}", "50%", std::nullopt},
      {"{var}", "a b", std::nullopt},
      {"{x,y}", "1024,768", Vars{{"x", "1024"}, {"y", "768"}}},
      {"{x,y}", "1024", Vars{{"x", "1024"}}},
      {"{x,y}", "1,2,3", std::nullopt},
      {"{a}-{b}", "x-y-z", Vars{{"a", "x"}, {"b", "y-z"}}},
  });
}

TEST(MatchTest, Operators) {
  expectMatches({
      // Reserved and fragment expansions span reserved characters.
      {"{+path}", "/a/b?c=d,e", Vars{{"path", "/a/b?c=d,e"}}},
      {"{+path}{?rev}", "a/b?rev=7", Vars{{"path", "a/b"}, {"rev", "7"}}},
      {"{+path}{?rev}", "a/b?x=7", Vars{{"path", "a/b?x=7"}}},
      {"{+path}/here", "/foo/bar/here", Vars{{"path", "/foo/bar"}}},
      {"x{#frag}", "x#a/b?c", Vars{{"frag", "a/b?c"}}},
      {"x{#frag}", "x", Vars{}},
      {"{/a}{#f}", "/p#", Vars{{"a", "p"}, {"f", ""}}},
      // Labels and path segments.
      {"www{.dom*}", "www.example.com", Vars{{"dom", "example.com"}}},
      {"X{.a,b}", "X.1024.768", Vars{{"a", "1024"}, {"b", "768"}}},
      {"X{.a}", "X.b.c", std::nullopt},
      {"{/list*}", "/red/green/blue", Vars{{"list", "red/green/blue"}}},
      {"{/var,x}/here", "/value/1024/here", Vars{{"var", "value"}, {"x", "1024"}}},
      {"{/var,empty}", "/value/", Vars{{"var", "value"}, {"empty", ""}}},
      {"{/var,undef}", "/value", Vars{{"var", "value"}}},
      {"{/who,dub}", "/fred/me%2Ftoo", Vars{{"who", "fred"}, {"dub", "me/too"}}},
      // Path-style parameters.
      {"{;x,y,empty}", ";x=1024;y=768;empty", Vars{{"x", "1024"}, {"y", "768"}, {"empty", ""}}},
      {"{;v,bar,who}", ";v=6;who=fred", Vars{{"v", "6"}, {"who", "fred"}}},
      {"{;x}", ";y=1", std::nullopt},
      {"{;list}", ";list=red,green", Vars{{"list", "red,green"}}},
      {"{;list*}", ";list=red;list=green", Vars{{"list", "red,green"}}},
      {"{;keys*}", ";semi=%3B;dot=.", Vars{{"keys", "semi=;,dot=."}}},
      {"{;keys*}{;x}", ";a=1;x=2", Vars{{"keys", "a=1"}, {"x", "2"}}},
  });
}

TEST(MatchTest, QueriesInAnyOrderAndSubset) {
  expectMatches({
      {"{?x,y,z}", "?z=3&x=1", Vars{{"x", "1"}, {"z", "3"}}},
      {"{?x,y}", "?y=2&x=1", Vars{{"x", "1"}, {"y", "2"}}},
      {"{?x,y}", "", Vars{}},
      {"{?x,y}", "?", std::nullopt},
      {"{?x,y}", "?x=1&", std::nullopt},
      {"{?x,y}", "?x=1&w=2", std::nullopt},
      {"{?x,y}", "?x=1&x=1", std::nullopt},
      // "name" and "name=" both give the empty value.
      {"{?x,y}", "?x&y=", Vars{{"x", ""}, {"y", ""}}},
      // Values may hold '?', '/', '=' and ','; '&' and '#' end them.
      {"{?q}", "?q=a/b?c=d,e", Vars{{"q", "a/b?c=d,e"}}},
      {"{?q}", "?q=a%26b", Vars{{"q", "a&b"}}},
      {"{?q}{#f}", "?q=1#top", Vars{{"q", "1"}, {"f", "top"}}},
      // Adjacent query expressions form one set.
      {"{?x}{&y}", "?y=2&x=1", Vars{{"x", "1"}, {"y", "2"}}},
      {"{?x}{&y}", "&y=2", Vars{{"y", "2"}}},
      {"?fixed=yes{&x,y}", "?fixed=yes&y=2&x=1", Vars{{"x", "1"}, {"y", "2"}}},
      {"?fixed=yes{&x}", "?fixed=no&x=1", std::nullopt},
      // An exploded variable takes the repeated name and any name the template lacks.
      {"{?list*}", "?list=red&list=green", Vars{{"list", "red,green"}}},
      {"{?q,rest*}", "?b=2&q=x&a=%3D", Vars{{"q", "x"}, {"rest", "b=2,a=="}}},
      // Names sharing a beginning.
      {"{?x,xy}", "?xy=2&x=1", Vars{{"x", "1"}, {"xy", "2"}}},
      {"{?var:3}", "?var=val", Vars{{"var", "val"}}},
      {"{?var:3}", "?var=valu", std::nullopt},
  });
}

TEST(MatchTest, PrefixesCountCharacters) {
  expectMatches({
      {"{x:3}-{y}", "abc-d", Vars{{"x", "abc"}, {"y", "d"}}},
      {"{x:3}-{y}", "abcd-e", std::nullopt},
      // Two characters of six bytes: é (C3 A9) and the raw ñ (C3 B1).
      {"{x:2}", "%C3%A9\xC3\xB1", Vars{{"x", "\xC3\xA9\xC3\xB1"}}},
      {"{x:1}", "%C3%A9\xC3\xB1", std::nullopt},
      {"{+p:6}/here", "/foo/b/here", Vars{{"p", "/foo/b"}}},
  });
}

TEST(MatchTest, RepeatedVariablesAgree) {
  expectMatches({
      {"{x}/{x}", "a/a", Vars{{"x", "a"}}},
      {"{x}/{x}", "a/b", std::nullopt},
      {"{/var:1,var}", "/v/value", Vars{{"var", "value"}}},
      {"{/var:1,var}", "/w/value", std::nullopt},
      {"{x:2}/{x:4}", "ab/abcd", Vars{{"x", "abcd"}}},
      {"{x:2}/{x:4}", "ab/a", std::nullopt},
  });
}

TEST(MatchTest, Literals) {
  expectMatches({
      {"", "", Vars{}},
      {"", "x", std::nullopt},
      {"a/b", "a/b", Vars{}},
      {"a/b", "a/bc", std::nullopt},
      // Non-ASCII literals as written or encoded; template triplets in either case.
      {"caf\xC3\xA9/{x}", "caf\xC3\xA9/1", Vars{{"x", "1"}}},
      {"caf\xC3\xA9/{x}", "caf%C3%A9/1", Vars{{"x", "1"}}},
      {"caf\xC3\xA9/{x}", "caf%c3%a9/1", Vars{{"x", "1"}}},
      {"%7E{x}", "%7eu", Vars{{"x", "u"}}},
      {"%7E{x}", "~u", std::nullopt},
  });
}

// Expanding and matching back gives the same values, for templates whose parts lose
// nothing (string values, no prefixes or explodes).
TEST(MatchTest, RoundTrip) {
  struct Case {
    const char* tmpl;
    Vars values;
  };
  const Case cases[] = {
      {"file:///{+path}", {{"path", "docs/a b/\xC3\xBC.txt"}}},
      {"file:///{+path}", {{"path", "a:b@c/d;e=f"}}},
      {"test://static/resource/{id}", {{"id", "a/b,c?d#e%f"}}},
      {"repo://{owner}/{repo}{?ref}", {{"owner", "me"}, {"repo", "qov"}}},
      {"repo://{owner}/{repo}{?ref,path}",
       {{"owner", "me"}, {"repo", "q v"}, {"ref", "a&b=c"}, {"path", "x/y"}}},
      {"weather://{city}/current", {{"city", "S\xC3\xA3o Paulo"}}},
      {"{x,y}", {{"x", "1024"}, {"y", ""}}},
      {"X{.a,b}", {{"a", "example"}, {"b", "com"}}},
      {"{/a,b}/here{#f}", {{"a", "x.y"}, {"b", ""}, {"f", "frag/ment?"}}},
      {"{;p,q,r}", {{"p", "1"}, {"q", ""}, {"r", "a;b"}}},
      {"/search{?q,lang,empty}{&page}",
       {{"q", "a+b c"}, {"lang", "en"}, {"empty", ""}, {"page", "2"}}},
      {"{+base}{/seg}{?q}", {{"base", "http://h/x"}, {"seg", "s"}, {"q", "1"}}},
  };
  for (const Case& c : cases) {
    Template t = parse(c.tmpl);
    Values values;
    for (const auto& [k, v] : c.values) values.emplace(k, v);
    std::string uri = t.Expand(values);
    EXPECT_EQ(t.Match(uri), c.values) << c.tmpl << " via " << uri;
  }
}

// Many adjacent expressions against a long URI: every split is ambiguous, which a
// backtracking matcher pays for exponentially.
TEST(MatchTest, LongInputsStayBounded) {
  std::string tmpl;
  for (int i = 0; i < 64; ++i) tmpl += "{v" + std::to_string(i) + "}";
  Template t = parse(tmpl);
  const std::string run(20000, 'a');
  EXPECT_EQ(t.Match(run + "/"), std::nullopt);
  auto got = t.Match(run);
  ASSERT_TRUE(got.has_value());
  std::string joined;
  for (const auto& [name, value] : *got) joined += value;
  EXPECT_EQ(got->size(), 64u);
  EXPECT_EQ(joined, run);

  // Reserved expansions (which fit anything) before query parameters, with a byte no
  // part can take at the very end.
  Template mixed = parse("{+a}{+b}{+c}{+d}{?x,y,z}{&w}");
  const std::string slashes(20000, '/');
  std::string query = "?x=1";
  for (int i = 0; i < 2000; ++i) query += "&z" + std::to_string(i) + "=" + std::to_string(i);
  EXPECT_EQ(mixed.Match(slashes + query + " "), std::nullopt);
  EXPECT_EQ(mixed.Match(slashes + "?w=2&x=1"),
            (Vars{{"a", ""}, {"b", ""}, {"c", ""}, {"d", slashes}, {"x", "1"}, {"w", "2"}}));

  // Past the work bound the answer is "does not fit", at once.
  EXPECT_EQ(t.Match(std::string(4'000'000, 'a')), std::nullopt);
}

}  // namespace
}  // namespace qov::uritemplate
