#include "uritemplate/uri_template.h"

#include <gtest/gtest.h>

namespace qov::uritemplate {
namespace {

struct ExpandCase {
  const char* tmpl;
  const char* want;
};

// The variables of the published example tables.
Values exampleValues() {
  return {
      {"count", List{"one", "two", "three"}},
      {"dom", List{"example", "com"}},
      {"dub", "me/too"},
      {"hello", "Hello World!"},
      {"half", "50%"},
      {"var", "value"},
      {"who", "fred"},
      {"base", "http://example.com/home/"},
      {"path", "/foo/bar"},
      {"list", List{"red", "green", "blue"}},
      {"keys", Pairs{{"semi", ";"}, {"dot", "."}, {"comma", ","}}},
      {"v", "6"},
      {"x", "1024"},
      {"y", "768"},
      {"empty", ""},
      {"empty_keys", Pairs{}},
  };
}

void expectExpansions(const Values& values, const std::vector<ExpandCase>& cases) {
  for (const ExpandCase& c : cases) {
    auto t = Template::Parse(c.tmpl);
    ASSERT_TRUE(t.has_value()) << c.tmpl << ": " << t.error().Message();
    EXPECT_EQ(t->Expand(values), c.want) << c.tmpl;
  }
}

// The introductory examples, level by level.
TEST(ExpandTest, LevelExamples) {
  expectExpansions(exampleValues(), {
                                        // Level 1
                                        {"{var}", "value"},
                                        {"{hello}", "Hello%20World%21"},
                                        // Level 2
                                        {"{+var}", "value"},
                                        {"{+hello}", "Hello%20World!"},
                                        {"{+path}/here", "/foo/bar/here"},
                                        {"here?ref={+path}", "here?ref=/foo/bar"},
                                        {"X{#var}", "X#value"},
                                        {"X{#hello}", "X#Hello%20World!"},
                                        // Level 3
                                        {"map?{x,y}", "map?1024,768"},
                                        {"{x,hello,y}", "1024,Hello%20World%21,768"},
                                        {"{+x,hello,y}", "1024,Hello%20World!,768"},
                                        {"{+path,x}/here", "/foo/bar,1024/here"},
                                        {"{#x,hello,y}", "#1024,Hello%20World!,768"},
                                        {"{#path,x}/here", "#/foo/bar,1024/here"},
                                        {"X{.var}", "X.value"},
                                        {"X{.x,y}", "X.1024.768"},
                                        {"{/var}", "/value"},
                                        {"{/var,x}/here", "/value/1024/here"},
                                        {"{;x,y}", ";x=1024;y=768"},
                                        {"{;x,y,empty}", ";x=1024;y=768;empty"},
                                        {"{?x,y}", "?x=1024&y=768"},
                                        {"{?x,y,empty}", "?x=1024&y=768&empty="},
                                        {"?fixed=yes{&x}", "?fixed=yes&x=1024"},
                                        {"{&x,y,empty}", "&x=1024&y=768&empty="},
                                        // Level 4
                                        {"{var:3}", "val"},
                                        {"{var:30}", "value"},
                                        {"{list}", "red,green,blue"},
                                        {"{list*}", "red,green,blue"},
                                        {"{keys}", "semi,%3B,dot,.,comma,%2C"},
                                        {"{keys*}", "semi=%3B,dot=.,comma=%2C"},
                                        {"{+path:6}/here", "/foo/b/here"},
                                        {"{+list}", "red,green,blue"},
                                        {"{+list*}", "red,green,blue"},
                                        {"{+keys}", "semi,;,dot,.,comma,,"},
                                        {"{+keys*}", "semi=;,dot=.,comma=,"},
                                        {"{#path:6}/here", "#/foo/b/here"},
                                        {"{#list}", "#red,green,blue"},
                                        {"{#list*}", "#red,green,blue"},
                                        {"{#keys}", "#semi,;,dot,.,comma,,"},
                                        {"{#keys*}", "#semi=;,dot=.,comma=,"},
                                        {"X{.var:3}", "X.val"},
                                        {"X{.list}", "X.red,green,blue"},
                                        {"X{.list*}", "X.red.green.blue"},
                                        {"X{.keys}", "X.semi,%3B,dot,.,comma,%2C"},
                                        {"X{.keys*}", "X.semi=%3B.dot=..comma=%2C"},
                                        {"{/var:1,var}", "/v/value"},
                                        {"{/list}", "/red,green,blue"},
                                        {"{/list*}", "/red/green/blue"},
                                        {"{/list*,path:4}", "/red/green/blue/%2Ffoo"},
                                        {"{/keys}", "/semi,%3B,dot,.,comma,%2C"},
                                        {"{/keys*}", "/semi=%3B/dot=./comma=%2C"},
                                        {"{;hello:5}", ";hello=Hello"},
                                        {"{;list}", ";list=red,green,blue"},
                                        {"{;list*}", ";list=red;list=green;list=blue"},
                                        {"{;keys}", ";keys=semi,%3B,dot,.,comma,%2C"},
                                        {"{;keys*}", ";semi=%3B;dot=.;comma=%2C"},
                                        {"{?var:3}", "?var=val"},
                                        {"{?list}", "?list=red,green,blue"},
                                        {"{?list*}", "?list=red&list=green&list=blue"},
                                        {"{?keys}", "?keys=semi,%3B,dot,.,comma,%2C"},
                                        {"{?keys*}", "?semi=%3B&dot=.&comma=%2C"},
                                        {"{&var:3}", "&var=val"},
                                        {"{&list}", "&list=red,green,blue"},
                                        {"{&list*}", "&list=red&list=green&list=blue"},
                                        {"{&keys}", "&keys=semi,%3B,dot,.,comma,%2C"},
                                        {"{&keys*}", "&semi=%3B&dot=.&comma=%2C"},
                                    });
}

// The per-operator examples.
TEST(ExpandTest, OperatorExamples) {
  expectExpansions(exampleValues(), {
                                        // variable expansion
                                        {"{count}", "one,two,three"},
                                        {"{count*}", "one,two,three"},
                                        {"{/count}", "/one,two,three"},
                                        {"{/count*}", "/one/two/three"},
                                        {"{;count}", ";count=one,two,three"},
                                        {"{;count*}", ";count=one;count=two;count=three"},
                                        {"{?count}", "?count=one,two,three"},
                                        {"{?count*}", "?count=one&count=two&count=three"},
                                        {"{&count*}", "&count=one&count=two&count=three"},
                                        // simple string expansion
                                        {"{var}", "value"},
                                        {"{hello}", "Hello%20World%21"},
                                        {"{half}", "50%25"},
                                        {"O{empty}X", "OX"},
                                        {"O{undef}X", "OX"},
                                        {"{x,y}", "1024,768"},
                                        {"{x,hello,y}", "1024,Hello%20World%21,768"},
                                        {"?{x,empty}", "?1024,"},
                                        {"?{x,undef}", "?1024"},
                                        {"?{undef,y}", "?768"},
                                        {"{var:3}", "val"},
                                        {"{var:30}", "value"},
                                        {"{list}", "red,green,blue"},
                                        {"{list*}", "red,green,blue"},
                                        {"{keys}", "semi,%3B,dot,.,comma,%2C"},
                                        {"{keys*}", "semi=%3B,dot=.,comma=%2C"},
                                        // reserved expansion
                                        {"{+var}", "value"},
                                        {"{+hello}", "Hello%20World!"},
                                        {"{+half}", "50%25"},
                                        {"{base}index", "http%3A%2F%2Fexample.com%2Fhome%2Findex"},
                                        {"{+base}index", "http://example.com/home/index"},
                                        {"O{+empty}X", "OX"},
                                        {"O{+undef}X", "OX"},
                                        {"{+path}/here", "/foo/bar/here"},
                                        {"here?ref={+path}", "here?ref=/foo/bar"},
                                        {"up{+path}{var}/here", "up/foo/barvalue/here"},
                                        {"{+x,hello,y}", "1024,Hello%20World!,768"},
                                        {"{+path,x}/here", "/foo/bar,1024/here"},
                                        {"{+path:6}/here", "/foo/b/here"},
                                        {"{+list}", "red,green,blue"},
                                        {"{+list*}", "red,green,blue"},
                                        {"{+keys}", "semi,;,dot,.,comma,,"},
                                        {"{+keys*}", "semi=;,dot=.,comma=,"},
                                        // fragment expansion
                                        {"{#var}", "#value"},
                                        {"{#hello}", "#Hello%20World!"},
                                        {"{#half}", "#50%25"},
                                        {"foo{#empty}", "foo#"},
                                        {"foo{#undef}", "foo"},
                                        {"{#x,hello,y}", "#1024,Hello%20World!,768"},
                                        {"{#path,x}/here", "#/foo/bar,1024/here"},
                                        {"{#path:6}/here", "#/foo/b/here"},
                                        {"{#list}", "#red,green,blue"},
                                        {"{#list*}", "#red,green,blue"},
                                        {"{#keys}", "#semi,;,dot,.,comma,,"},
                                        {"{#keys*}", "#semi=;,dot=.,comma=,"},
                                        // label expansion
                                        {"{.who}", ".fred"},
                                        {"{.who,who}", ".fred.fred"},
                                        {"{.half,who}", ".50%25.fred"},
                                        {"www{.dom*}", "www.example.com"},
                                        {"X{.var}", "X.value"},
                                        {"X{.empty}", "X."},
                                        {"X{.undef}", "X"},
                                        {"X{.var:3}", "X.val"},
                                        {"X{.list}", "X.red,green,blue"},
                                        {"X{.list*}", "X.red.green.blue"},
                                        {"X{.keys}", "X.semi,%3B,dot,.,comma,%2C"},
                                        {"X{.keys*}", "X.semi=%3B.dot=..comma=%2C"},
                                        {"X{.empty_keys}", "X"},
                                        {"X{.empty_keys*}", "X"},
                                        // path segment expansion
                                        {"{/who}", "/fred"},
                                        {"{/who,who}", "/fred/fred"},
                                        {"{/half,who}", "/50%25/fred"},
                                        {"{/who,dub}", "/fred/me%2Ftoo"},
                                        {"{/var}", "/value"},
                                        {"{/var,empty}", "/value/"},
                                        {"{/var,undef}", "/value"},
                                        {"{/var,x}/here", "/value/1024/here"},
                                        {"{/var:1,var}", "/v/value"},
                                        {"{/list}", "/red,green,blue"},
                                        {"{/list*}", "/red/green/blue"},
                                        {"{/list*,path:4}", "/red/green/blue/%2Ffoo"},
                                        {"{/keys}", "/semi,%3B,dot,.,comma,%2C"},
                                        {"{/keys*}", "/semi=%3B/dot=./comma=%2C"},
                                        // path-style parameter expansion
                                        {"{;who}", ";who=fred"},
                                        {"{;half}", ";half=50%25"},
                                        {"{;empty}", ";empty"},
                                        {"{;v,empty,who}", ";v=6;empty;who=fred"},
                                        {"{;v,bar,who}", ";v=6;who=fred"},
                                        {"{;x,y}", ";x=1024;y=768"},
                                        {"{;x,y,empty}", ";x=1024;y=768;empty"},
                                        {"{;x,y,undef}", ";x=1024;y=768"},
                                        {"{;hello:5}", ";hello=Hello"},
                                        {"{;list}", ";list=red,green,blue"},
                                        {"{;list*}", ";list=red;list=green;list=blue"},
                                        {"{;keys}", ";keys=semi,%3B,dot,.,comma,%2C"},
                                        {"{;keys*}", ";semi=%3B;dot=.;comma=%2C"},
                                        // form-style query expansion
                                        {"{?who}", "?who=fred"},
                                        {"{?half}", "?half=50%25"},
                                        {"{?x,y}", "?x=1024&y=768"},
                                        {"{?x,y,empty}", "?x=1024&y=768&empty="},
                                        {"{?x,y,undef}", "?x=1024&y=768"},
                                        {"{?var:3}", "?var=val"},
                                        {"{?list}", "?list=red,green,blue"},
                                        {"{?list*}", "?list=red&list=green&list=blue"},
                                        {"{?keys}", "?keys=semi,%3B,dot,.,comma,%2C"},
                                        {"{?keys*}", "?semi=%3B&dot=.&comma=%2C"},
                                        // form-style query continuation
                                        {"{&who}", "&who=fred"},
                                        {"{&half}", "&half=50%25"},
                                        {"?fixed=yes{&x}", "?fixed=yes&x=1024"},
                                        {"{&x,y,empty}", "&x=1024&y=768&empty="},
                                        {"{&var:3}", "&var=val"},
                                        {"{&list}", "&list=red,green,blue"},
                                        {"{&list*}", "&list=red&list=green&list=blue"},
                                        {"{&keys}", "&keys=semi,%3B,dot,.,comma,%2C"},
                                        {"{&keys*}", "&semi=%3B&dot=.&comma=%2C"},
                                    });
}

// Beyond the published tables: characters, prefixes counted in characters, empty members.
TEST(ExpandTest, EncodingEdges) {
  Values values{
      {"u", "ñandú"},          {"pct", "%41%zz"},
      {"one_empty", List{""}}, {"blank_pairs", Pairs{{"k", ""}}},
      {"empty_list", List{}},
  };
  expectExpansions(values, {
                               // UTF-8 bytes encoded, prefix counts characters.
                               {"{u}", "%C3%B1and%C3%BA"},
                               {"{u:2}", "%C3%B1a"},
                               {"{+u:5}", "%C3%B1and%C3%BA"},
                               // Reserved expansion keeps valid triplets only.
                               {"{pct}", "%2541%25zz"},
                               {"{+pct}", "%41%25zz"},
                               // A literal that a URI cannot hold as is.
                               {"caf\xC3\xA9/{u:1}", "caf%C3%A9/%C3%B1"},
                               {"{;one_empty}", ";one_empty"},
                               {"{?one_empty*}", "?one_empty="},
                               {"{;blank_pairs*}", ";k"},
                               {"{?blank_pairs*}", "?k="},
                               {"{/blank_pairs*}", "/k="},
                               // An empty list is undefined; a prefix on a list is ignored.
                               {"X{/empty_list}{?empty_list}", "X"},
                               {"{?missing,u:1}", "?u=%C3%B1"},
                           });
  auto t = Template::Parse("{/list:2}");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Expand({{"list", List{"abc", "def"}}}), "/abc,def");
}

TEST(ParseTest, Errors) {
  struct Case {
    const char* tmpl;
    size_t offset;
    const char* reason;
  };
  const Case cases[] = {
      {"file:///{path", 8, "unclosed expression"},
      {"{", 0, "unclosed expression"},
      {"{x}{", 3, "unclosed expression"},
      {"{x:3", 0, "unclosed expression"},
      {"a}b", 1, "unmatched '}'"},
      {"{x}}", 3, "unmatched '}'"},
      {"{}", 1, "missing variable name"},
      {"{x,}", 3, "missing variable name"},
      {"{?,x}", 2, "missing variable name"},
      {"{=x}", 1, "reserved operator \"=\""},
      {"{!x}", 1, "reserved operator \"!\""},
      {"{x y}", 2, "invalid character \" \" in variable name"},
      {"{a{b}", 2, "invalid character \"{\" in variable name"},
      {"{a/b}", 2, "invalid character \"/\" in variable name"},
      {"{x.}", 2, "misplaced '.' in variable name"},
      {"{x..y}", 2, "misplaced '.' in variable name"},
      {"{..x}", 2, "misplaced '.' in variable name"},
      {"{x%2}", 2, "invalid percent-encoding in variable name"},
      {"{x:}", 3, "invalid prefix length (want 1 to 9999)"},
      {"{x:0}", 3, "invalid prefix length (want 1 to 9999)"},
      {"{x:05}", 3, "invalid prefix length (want 1 to 9999)"},
      {"{x:10000}", 3, "invalid prefix length (want 1 to 9999)"},
      {"{x:3*}", 4, "unexpected character \"*\" after modifier"},
      {"{x*:3}", 3, "unexpected character \":\" after modifier"},
      {"a b", 1, "invalid character \" \" in literal"},
      {"<{x}>", 0, "invalid character \"<\" in literal"},
      {"x|y", 1, "invalid character \"|\" in literal"},
      {"50%", 2, "invalid percent-encoding"},
      {"%4g", 0, "invalid percent-encoding"},
      {"ok\xFF", 2, "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse(c.tmpl);
    ASSERT_FALSE(t.has_value()) << c.tmpl;
    const auto* err = base::As<ParseError>(t.error());
    ASSERT_NE(err, nullptr) << c.tmpl;
    EXPECT_EQ(err->offset, c.offset) << c.tmpl;
    EXPECT_EQ(err->reason, c.reason) << c.tmpl;
  }
  EXPECT_EQ(Template::Parse("file:///{path").error().Message(),
            "invalid uri template \"file:///{path\": unclosed expression at offset 8");
}

TEST(ParseTest, AcceptsTheFullSyntax) {
  for (const char* text : {"", "plain", "{a.b_c%41}", "{x:9999,y*,z}", "%7e~{+p}caf\xC3\xA9",
                           "{?a}{&b}#x{#c}", "http://h/{/p*}{;q}{.r}"}) {
    auto t = Template::Parse(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().Message();
    EXPECT_EQ(t->Text(), text);
  }
}

TEST(ParseTest, VariableNamesInOrderOfFirstUse) {
  auto t = Template::Parse("x{b}{?a,b}{/c*,a:2}{#d}");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->VariableNames(), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_TRUE(Template::Parse("literal/only")->VariableNames().empty());
}

}  // namespace
}  // namespace qov::uritemplate
