#include "registry/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qov::registry {
namespace {

using base::Result;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every field of the record model, written out of order, with keys the model lacks and
// `_meta` members whose spacing, number forms and escapes must survive unchanged.
constexpr std::string_view kFullPage = R"({"extra": true, "servers": [ {
  "_meta": { "io.modelcontextprotocol.registry/official" : {"isLatest":true,"status":"active",
             "updatedAt":"2026-01-02T00:00:00.5Z","publishedAt":"2026-01-01T00:00:00Z"}, "x": 1.0 },
  "server": {"version":"1.2.3","unknown":{"deep":[1,{"_meta":2}]},"name":"io.example/weather",
    "_meta": {"b":1, "a" : [1.50, "\u00e9", 1e2]},
    "description":"d","title":"T",
    "remotes":[{"url":"https://{tenant}.example.com/mcp","type":"streamable-http",
      "variables":{"tenant":{"default":"acme","isRequired":true}},
      "headers":[{"name":"Authorization","isSecret":true,"description":"token"}]}],
    "packages":[{"identifier":"weather-mcp","registryType":"npm","version":"1.2.3",
      "runtimeHint":"npx","registryBaseUrl":"https://registry.npmjs.org","fileSha256":"abc",
      "transport":{"type":"stdio"},
      "packageArguments":[{"type":"named","name":"--port","value":"{port}",
        "variables":{"port":{"default":"8080"}},"isRepeated":true,"valueHint":"port"}],
      "runtimeArguments":[{"type":"positional","value":"-y"}],
      "environmentVariables":[{"name":"API_KEY","isSecret":true,"isRequired":true,
        "choices":["a","b"],"placeholder":"key","format":"string"}]}]}}],
  "metadata": {"count": 1, "nextCursor": "c2"}})";

// The same record written back: keys in model order, unset fields left out, `_meta`
// byte for byte.
constexpr std::string_view kFullRecord =
    R"({"server":{"name":"io.example/weather","version":"1.2.3","title":"T","description":"d",)"
    R"("packages":[{"registryType":"npm","identifier":"weather-mcp","version":"1.2.3",)"
    R"("registryBaseUrl":"https://registry.npmjs.org","runtimeHint":"npx","transport":{"type":"stdio"},)"
    R"("packageArguments":[{"value":"{port}","variables":{"port":{"default":"8080"}},"type":"named",)"
    R"("name":"--port","valueHint":"port","isRepeated":true}],)"
    R"("runtimeArguments":[{"value":"-y","type":"positional"}],)"
    R"("environmentVariables":[{"name":"API_KEY","isRequired":true,"format":"string","isSecret":true,)"
    R"("placeholder":"key","choices":["a","b"]}],"fileSha256":"abc"}],)"
    R"("remotes":[{"type":"streamable-http","url":"https://{tenant}.example.com/mcp",)"
    R"("headers":[{"name":"Authorization","description":"token","isSecret":true}],)"
    R"("variables":{"tenant":{"isRequired":true,"default":"acme"}}}],)"
    R"("_meta":{"b":1, "a" : [1.50, "\u00e9", 1e2]}},)"
    R"("_meta":{ "io.modelcontextprotocol.registry/official" : {"isLatest":true,"status":"active",
             "updatedAt":"2026-01-02T00:00:00.5Z","publishedAt":"2026-01-01T00:00:00Z"}, "x": 1.0 }})";

TEST(RecordsTest, ReadsEveryFieldAndWritesItBackInModelOrder) {
  Result<ListResponse> page = ParseListResponse(kFullPage);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->metadata.next_cursor, "c2");
  EXPECT_EQ(page->metadata.count, 1);
  ASSERT_EQ(page->servers.size(), 1u);
  const ServerResponse& r = page->servers[0];
  EXPECT_EQ(r.server.meta, R"({"b":1, "a" : [1.50, "\u00e9", 1e2]})");
  ASSERT_EQ(r.server.packages.size(), 1u);
  ASSERT_TRUE(r.server.packages[0].transport);
  EXPECT_EQ(r.server.packages[0].package_arguments[0].variables.at("port").default_, "8080");
  EXPECT_EQ(r.server.remotes[0].headers[0].name, "Authorization");

  EXPECT_EQ(EncodeServerResponse(r), kFullRecord);
  // What was written reads back as the same record.
  Result<ListResponse> again =
      ParseListResponse(R"({"servers":[)" + std::string(kFullRecord) + "]}");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->servers, page->servers);
}

TEST(RecordsTest, OfficialMetaReadsTheRegistryMember) {
  Result<ListResponse> page = ParseListResponse(kFullPage);
  ASSERT_TRUE(page);
  EXPECT_EQ(OfficialMeta(page->servers[0]), (OfficialRegistryMeta{"active", "2026-01-01T00:00:00Z",
                                                                  "2026-01-02T00:00:00.5Z", true}));

  struct Case {
    const char* meta;
    OfficialRegistryMeta want;
  } cases[] = {
      {"", {}},
      {R"({"other":{}})", {}},
      {R"({"io.modelcontextprotocol.registry/official":"active"})", {}},
      {R"({"io.modelcontextprotocol.registry/official":{"status":1}})", {}},
      {R"({"io.modelcontextprotocol.registry/official":{"status":"deleted","more":1}})",
       {"deleted", "", "", false}},
  };
  for (const Case& c : cases) {
    ServerResponse r;
    r.meta = c.meta;
    EXPECT_EQ(OfficialMeta(r), c.want) << c.meta;
  }

  EXPECT_EQ(NewOfficialMeta("active", "", "", true),
            R"({"io.modelcontextprotocol.registry/official":{"status":"active","isLatest":true}})");
  ServerResponse r;
  SetOfficialMeta(r, "deprecated", "p", "u", false);
  EXPECT_EQ(OfficialMeta(r), (OfficialRegistryMeta{"deprecated", "p", "u", false}));
}

TEST(RecordsTest, ListPagesToleratePartsTheyDoNotNeed) {
  Result<ListResponse> page =
      ParseListResponse(R"({"servers":null,"metadata":{"nextCursor":"n"}})");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_TRUE(page->servers.empty());
  EXPECT_EQ(page->metadata.next_cursor, "n");

  page = ParseListResponse(R"({})");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->servers.empty());

  // A null `_meta` of a listed version counts as absent; the server's own is kept as is.
  page = ParseListResponse(
      R"({"servers":[{"server":{"name":"a","version":"1","_meta":null},"_meta":null}]})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->servers[0].meta, "");
  EXPECT_EQ(page->servers[0].server.meta, "null");
  EXPECT_EQ(EncodeServerResponse(page->servers[0]),
            R"({"server":{"name":"a","version":"1","_meta":null},"_meta":null})");
}

TEST(RecordsTest, ListPagesWithWrongTypesAreRefused) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"servers":{}})", "servers: expected array, got object"},
      {R"({"servers":[{"server":{"name":5}}]})",
       "servers[0].server.name: expected string, got number"},
      {R"({"servers":[{"server":{"packages":[{"transport":[]}]}}]})",
       "servers[0].server.packages[0].transport: expected object, got array"},
      {R"({"servers":[{"server":{"remotes":[{"variables":{"v":{"isSecret":"yes"}}}]}}]})",
       "servers[0].server.remotes[0].variables.v.isSecret: expected boolean, got string"},
      {R"({"servers":[{"_meta":"x"}]})", "servers[0]._meta: expected object, got string"},
      {R"({"metadata":{"count":1.5}})", "metadata.count: expected integer, got number"},
      {R"([])", "value: expected object, got array"},
  };
  for (const Case& c : cases) {
    Result<ListResponse> page = ParseListResponse(c.text);
    ASSERT_FALSE(page) << c.text;
    EXPECT_EQ(page.error().Message(), c.want) << c.text;
  }
  for (const char* text : {"{", R"({"servers":[]} {})", "not json"}) {
    Result<ListResponse> page = ParseListResponse(text);
    ASSERT_FALSE(page) << text;
    EXPECT_THAT(page.error().Message(), StartsWith("parse error")) << text;
  }
}

TEST(RecordsTest, ServerJsonKeepsItsMetaByteForByte) {
  Result<ServerJSON> s = ParseServerJSON(
      "\xEF\xBB\xBF{\"name\":\"a\",\"_m\\u0065ta\":{ \"k\" : 10.0 },\"version\":\"1\",\"_meta\":[ "
      "1 ,2 ]}");
  ASSERT_TRUE(s) << s.error().Message();
  // The last of duplicate keys wins, whichever way the key is escaped.
  EXPECT_EQ(s->meta, "[ 1 ,2 ]");
  EXPECT_EQ(EncodeServerJSON(*s), R"({"name":"a","version":"1","_meta":[ 1 ,2 ]})");
}

// The raw texts are cut out however deeply they nest.
TEST(RecordsTest, DeeplyNestedMetaIsKeptWhole) {
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  std::string server_meta = R"({"x":)" + deep + "}";
  std::string meta = R"({"y": )" + deep + "}";
  Result<ListResponse> page =
      ParseListResponse(R"({"servers":[{"server":{"name":"a","version":"1","_meta":)" +
                        server_meta + R"(},"_meta":)" + meta + "}]}");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->servers[0].server.meta, server_meta);
  EXPECT_EQ(page->servers[0].meta, meta);
}

TEST(RecordsTest, CacheFilesRoundTrip) {
  CacheFile file;
  file.fetched_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) +
                    std::chrono::milliseconds(500);
  file.updated_since = "2026-01-02T03:04:05Z";
  ServerResponse r;
  r.server.name = "a";
  r.server.version = "1.0.0";
  file.servers.push_back(r);
  SetOfficialMeta(r, "active", "", "2026-01-02T03:04:05Z", true);
  r.server.meta = R"({"com.brimvale.qov/min-version": "2026.1"})";
  file.servers.push_back(r);

  Result<std::string> text = EncodeCacheFile(file);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(
      *text,
      R"({"fetched_at":"2026-01-02T03:04:05.5Z","updated_since":"2026-01-02T03:04:05Z",)"
      R"("servers":[{"server":{"name":"a","version":"1.0.0"},"_meta":null},)"
      R"({"server":{"name":"a","version":"1.0.0","_meta":{"com.brimvale.qov/min-version": "2026.1"}},)"
      R"("_meta":{"io.modelcontextprotocol.registry/official":{"status":"active",)"
      R"("updatedAt":"2026-01-02T03:04:05Z","isLatest":true}}}]})");
  Result<CacheFile> back = DecodeCacheFileStrict(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, file);

  // Nine fraction digits and zone offsets read; an empty list may be null.
  back = DecodeCacheFileStrict(
      R"({"fetched_at":"2026-01-02T05:04:05.123456789+02:00","updated_since":"","servers":null})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->servers.empty());
  EXPECT_EQ(back->fetched_at.time_since_epoch(),
            std::chrono::seconds(1767323045) + std::chrono::nanoseconds(123456789));
}

TEST(RecordsTest, CacheFilesAreReadStrictly) {
  constexpr const char* kServer = R"("server":{"name":"a","version":"1"})";
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  } cases[] = {
      {R"({"fetched_at":"2026-01-02T03:04:05Z","updated_since":"","servers":[]})", ""},
      {R"({"fetched_at":"2026-01-02T03:04:05Z","servers":[]}  )"
       "\n",
       ""},
      {std::string(R"({"servers":[{)") + kServer + R"(,"_meta":{"any":{"key":1}}}]})", ""},
      {R"({"servers":[{"server":{"name":"a","version":"1","_meta":{"free":"form"}}}]})", ""},
      {R"({"fetched_at":"2026-01-02T03:04:05Z","servers":[],"extra":1})", R"(unknown key "extra")"},
      {R"({"servers":[{"server":{"name":"a","version":"1","foo":1}}]})",
       R"(servers[0].server: unknown key "foo")"},
      {R"({"servers":[{"server":{"name":"a","packages":[{"transport":{"type":"sse","x":1}}]}}]})",
       R"(servers[0].server.packages[0].transport: unknown key "x")"},
      {std::string(R"({"servers":[{)") + kServer + R"(,"extra":null}]})",
       R"(servers[0]: unknown key "extra")"},
      {R"({"servers":[]}{"servers":[]})", "registry: unexpected trailing data after cache object"},
      {R"({"servers":[]} x)", "registry: unexpected trailing data after cache object"},
      {R"({"fetched_at":"yesterday"})", R"(fetched_at: "yesterday" is not an RFC 3339 time)"},
      {R"({"fetched_at":"2026-02-30T00:00:00Z"})",
       R"(fetched_at: "2026-02-30T00:00:00Z" is not an RFC 3339 time)"},
      {R"({"servers":)", "parse error"},
  };
  for (const Case& c : cases) {
    Result<CacheFile> file = DecodeCacheFileStrict(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(file) << c.text << ": " << file.error().Message();
    } else {
      ASSERT_FALSE(file) << c.text;
      EXPECT_THAT(file.error().Message(), HasSubstr(c.want)) << c.text;
    }
  }
}

}  // namespace
}  // namespace qov::registry
