#include "base/url.h"

#include <gtest/gtest.h>

namespace qov::base {
namespace {

struct ParseCase {
  std::string_view input;
  Url want;
  std::string_view string_form;  // String() when it differs from the input
};

Url U(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  Url u;
  for (auto& [k, v] : fields) {
    std::string s(v);
    if (k == "scheme")
      u.scheme = s;
    else if (k == "opaque")
      u.opaque = s;
    else if (k == "user")
      u.user = s;
    else if (k == "host")
      u.host = s;
    else if (k == "path")
      u.path = s;
    else if (k == "raw_path")
      u.raw_path = s;
    else if (k == "raw_query")
      u.raw_query = s;
    else if (k == "fragment")
      u.fragment = s;
    else if (k == "raw_fragment")
      u.raw_fragment = s;
    else if (k == "force_query")
      u.force_query = true;
    else if (k == "omit_host")
      u.omit_host = true;
    else
      ADD_FAILURE() << "unknown field " << k;
  }
  return u;
}

void ExpectFields(const Url& got, const Url& want, std::string_view input) {
  SCOPED_TRACE(std::string(input));
  EXPECT_EQ(got.scheme, want.scheme);
  EXPECT_EQ(got.opaque, want.opaque);
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.raw_path, want.raw_path);
  EXPECT_EQ(got.raw_query, want.raw_query);
  EXPECT_EQ(got.fragment, want.fragment);
  EXPECT_EQ(got.raw_fragment, want.raw_fragment);
  EXPECT_EQ(got.force_query, want.force_query);
  EXPECT_EQ(got.omit_host, want.omit_host);
}

TEST(UrlTest, ParsesFieldsAndFormatsBack) {
  const ParseCase cases[] = {
      {"http://www.google.com", U({{"scheme", "http"}, {"host", "www.google.com"}}), ""},
      {"http://www.google.com/", U({{"scheme", "http"}, {"host", "www.google.com"}, {"path", "/"}}),
       ""},
      // Percent-decoding of the path; the written form is kept when it is not the default.
      {"http://www.google.com/file%20one%26two",
       U({{"scheme", "http"},
          {"host", "www.google.com"},
          {"path", "/file one&two"},
          {"raw_path", "/file%20one%26two"}}),
       ""},
      {"http://www.google.com/a%20b?q=c+d",
       U({{"scheme", "http"},
          {"host", "www.google.com"},
          {"path", "/a b"},
          {"raw_query", "q=c+d"}}),
       ""},
      {"http://x/a%2Fb",
       U({{"scheme", "http"}, {"host", "x"}, {"path", "/a/b"}, {"raw_path", "/a%2Fb"}}), ""},
      {"http://host/!$&'()*+,;=:@[]",
       U({{"scheme", "http"},
          {"host", "host"},
          {"path", "/!$&'()*+,;=:@[]"},
          {"raw_path", "/!$&'()*+,;=:@[]"}}),
       ""},
      // An invalid written form is kept too, but String encodes the path afresh.
      {"http://www.google.com/a b",
       U({{"scheme", "http"}, {"host", "www.google.com"}, {"path", "/a b"}, {"raw_path", "/a b"}}),
       "http://www.google.com/a%20b"},
      // Query and fragment.
      {"http://www.google.com/?",
       U({{"scheme", "http"}, {"host", "www.google.com"}, {"path", "/"}, {"force_query", ""}}), ""},
      {"http://www.google.com/?foo=bar?",
       U({{"scheme", "http"},
          {"host", "www.google.com"},
          {"path", "/"},
          {"raw_query", "foo=bar?"}}),
       ""},
      {"http://www.google.com/?q=go+language#foo&bar",
       U({{"scheme", "http"},
          {"host", "www.google.com"},
          {"path", "/"},
          {"raw_query", "q=go+language"},
          {"fragment", "foo&bar"}}),
       ""},
      {"http://www.google.com/#file%20one%26two",
       U({{"scheme", "http"},
          {"host", "www.google.com"},
          {"path", "/"},
          {"fragment", "file one&two"},
          {"raw_fragment", "file%20one%26two"}}),
       ""},
      {"/foo?query=http://bad", U({{"path", "/foo"}, {"raw_query", "query=http://bad"}}), ""},
      // Schemes are lower-cased; a rootless rest is opaque.
      {"MaIlTo:webmaster@golang.org", U({{"scheme", "mailto"}, {"opaque", "webmaster@golang.org"}}),
       "mailto:webmaster@golang.org"},
      {"http:www.google.com/?q=go+language",
       U({{"scheme", "http"}, {"opaque", "www.google.com/"}, {"raw_query", "q=go+language"}}), ""},
      {"mailto:?subject=hi", U({{"scheme", "mailto"}, {"raw_query", "subject=hi"}}), ""},
      {"git+ssh.v2-x://h/", U({{"scheme", "git+ssh.v2-x"}, {"host", "h"}, {"path", "/"}}), ""},
      {"mailto:/webmaster@golang.org",
       U({{"scheme", "mailto"}, {"path", "/webmaster@golang.org"}, {"omit_host", ""}}), ""},
      {"file:///home/adg/rabbits", U({{"scheme", "file"}, {"path", "/home/adg/rabbits"}}), ""},
      // Userinfo, kept as written; String writes it in canonical form.
      {"ftp://john%20doe@www.google.com/",
       U({{"scheme", "ftp"}, {"user", "john%20doe"}, {"host", "www.google.com"}, {"path", "/"}}),
       ""},
      {"http://j@ne:password@google.com/p@th?q=@go",
       U({{"scheme", "http"},
          {"user", "j@ne:password"},
          {"host", "google.com"},
          {"path", "/p@th"},
          {"raw_query", "q=@go"}}),
       "http://j%40ne:password@google.com/p@th?q=@go"},
      {"http://%3Fam:pa%3Fsword@google.com",
       U({{"scheme", "http"}, {"user", "%3Fam:pa%3Fsword"}, {"host", "google.com"}}), ""},
      // Hosts: ports, IPv6, zones, non-ASCII names.
      {"http://192.168.0.1:8080/",
       U({{"scheme", "http"}, {"host", "192.168.0.1:8080"}, {"path", "/"}}), ""},
      {"http://example.com:/", U({{"scheme", "http"}, {"host", "example.com:"}, {"path", "/"}}),
       ""},
      {"http://[fe80::1]:8080/", U({{"scheme", "http"}, {"host", "[fe80::1]:8080"}, {"path", "/"}}),
       ""},
      {"http://[::ffff:1.2.3.4]/",
       U({{"scheme", "http"}, {"host", "[::ffff:1.2.3.4]"}, {"path", "/"}}), ""},
      {"http://[fe80::1%25en0]:8080/",
       U({{"scheme", "http"}, {"host", "[fe80::1%en0]:8080"}, {"path", "/"}}), ""},
      {"http://[fe80::1%25%65%6e%301-._~]/",
       U({{"scheme", "http"}, {"host", "[fe80::1%en01-._~]"}, {"path", "/"}}),
       "http://[fe80::1%25en01-._~]/"},
      {"tcp://[2020::2020:20:2020:2020%25Windows%20Loves%20Spaces]:2020",
       U({{"scheme", "tcp"}, {"host", "[2020::2020:20:2020:2020%Windows Loves Spaces]:2020"}}), ""},
      {"http://hello.%e4%b8%96%e7%95%8c.com/foo",
       U({{"scheme", "http"}, {"host", "hello.\xe4\xb8\x96\xe7\x95\x8c.com"}, {"path", "/foo"}}),
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"myscheme://authority<\"hi\">/foo",
       U({{"scheme", "myscheme"}, {"host", "authority<\"hi\">"}, {"path", "/foo"}}), ""},
      {"http://a:80:80/", U({{"scheme", "http"}, {"host", "a:80:80"}, {"path", "/"}}), ""},
      // Relative references.
      {"//user@foo/path?a=b",
       U({{"user", "user"}, {"host", "foo"}, {"path", "/path"}, {"raw_query", "a=b"}}), ""},
      {"///threeslashes", U({{"path", "///threeslashes"}}), ""},
      {"a/b:c", U({{"path", "a/b:c"}}), ""},
      {"./this:that", U({{"path", "./this:that"}}), ""},
      {"?q=1#top", U({{"raw_query", "q=1"}, {"fragment", "top"}}), ""},
      {"*", U({{"path", "*"}}), ""},
      {"", U({}), ""},
  };
  for (const ParseCase& c : cases) {
    Result<Url> got = ParseUrl(c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().Message();
    ExpectFields(*got, c.want, c.input);
    std::string_view want_string = c.string_form.empty() ? c.input : c.string_form;
    EXPECT_EQ(got->String(), want_string) << c.input;
    // The canonical form parses back to the same URL.
    Result<Url> again = ParseUrl(got->String());
    ASSERT_TRUE(again) << got->String();
    EXPECT_EQ(again->String(), got->String());
  }
}

TEST(UrlTest, RefusesWithGoTexts) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  const Case cases[] = {
      {"http://a\x01.com/",
       "parse \"http://a\\x01.com/\": net/url: invalid control character in URL"},
      {"http://x/\x7f", "parse \"http://x/\\x7f\": net/url: invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {" http://foo.com",
       "parse \" http://foo.com\": first path segment in URL cannot contain colon"},
      {"cache_object:foo/bar",
       "parse \"cache_object:foo/bar\": first path segment in URL cannot contain colon"},
      {"http://foo.com/%zz", "parse \"http://foo.com/%zz\": invalid URL escape \"%zz\""},
      {"/a%4", "parse \"/a%4\": invalid URL escape \"%4\""},
      {"%", "parse \"%\": invalid URL escape \"%\""},
      {"http://x/#a%zzb", "parse \"http://x/#a%zzb\": invalid URL escape \"%zz\""},
      // The text named is the URL without its fragment, unless the fragment failed.
      {"http://a b.com/#x", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://foo.com:abc/", "parse \"http://foo.com:abc/\": invalid port \":abc\" after host"},
      {"http://foo.com:8o/", "parse \"http://foo.com:8o/\": invalid port \":8o\" after host"},
      {"http://[::1]a/", "parse \"http://[::1]a/\": invalid port \"a\" after host"},
      {"http://[::1]:x/", "parse \"http://[::1]:x/\": invalid port \":x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"http://[fe80::1%en0]/", "parse \"http://[fe80::1%en0]/\": invalid URL escape \"%en\""},
      {"http://[fe80::1%25%0A]/", "parse \"http://[fe80::1%25%0A]/\": invalid URL escape \"%0A\""},
      {"http://us er@host/", "parse \"http://us er@host/\": net/url: invalid userinfo"},
      {"http://us%zz@host/", "parse \"http://us%zz@host/\": invalid URL escape \"%zz\""},
      {"http://[1.2.3.4]/", "parse \"http://[1.2.3.4]/\": invalid IP-literal"},
      {"http://x[::1]/", "parse \"http://x[::1]/\": invalid IP-literal"},
      {"http://[example]/",
       "parse \"http://[example]/\": invalid host: ParseAddr(\"example\"): unable to parse IP"},
      {"http://[zz::1]/",
       "parse \"http://[zz::1]/\": invalid host: ParseAddr(\"zz::1\"): each colon-separated field "
       "must have at least one digit (at \"zz::1\")"},
      {"http://[12345::]/",
       "parse \"http://[12345::]/\": invalid host: ParseAddr(\"12345::\"): each group must have 4 "
       "or "
       "less digits (at \"12345::\")"},
      {"http://[fe80::1%25]/",
       "parse \"http://[fe80::1%25]/\": invalid host: ParseAddr(\"fe80::1%\"): zone must be a "
       "non-empty string"},
      {"http://[1:2]/",
       "parse \"http://[1:2]/\": invalid host: ParseAddr(\"1:2\"): address string too short"},
  };
  for (const Case& c : cases) {
    Result<Url> got = ParseUrl(c.input);
    ASSERT_FALSE(got) << c.input << " parsed as " << got->String();
    EXPECT_EQ(got.error().Message(), c.error);
    const UrlError* payload = As<UrlError>(got.error());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->op, "parse");
  }
}

TEST(UrlTest, HostnameAndPort) {
  struct Case {
    std::string_view input, hostname, port;
  };
  const Case cases[] = {
      {"http://foo.com:80/", "foo.com", "80"},
      {"http://foo.com/", "foo.com", ""},
      {"http://foo.com:/", "foo.com", ""},
      {"http://[::1]:8080/", "::1", "8080"},
      {"http://[::1]/", "::1", ""},
      {"http://[fe80::1%25en0]:8080/", "fe80::1%en0", "8080"},
      {"http://user:pw@h:9/", "h", "9"},
      {"http://a:80:90/", "a:80", "90"},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseUrl(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.input;
    EXPECT_EQ(u->Port(), c.port) << c.input;
  }
}

TEST(UrlTest, StringOfBuiltUrl) {
  Url u;
  u.scheme = "https";
  u.host = "[fe80::1%en0]:443";
  u.path = "/a b?/c";
  u.raw_query = "x=1";
  u.fragment = "sec tion";
  EXPECT_EQ(u.String(), "https://[fe80::1%25en0]:443/a%20b%3F/c?x=1#sec%20tion");
  // A relative path must not start with something that reads as a scheme.
  Url rel;
  rel.path = "this:that";
  EXPECT_EQ(rel.String(), "./this:that");
  // A stale raw_path that no longer encodes path is ignored.
  Url stale;
  stale.path = "/new";
  stale.raw_path = "/old%2F";
  EXPECT_EQ(stale.String(), "/new");
}

}  // namespace
}  // namespace qov::base
