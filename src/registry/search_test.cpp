#include "registry/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/registry_catalog.h"

namespace qov::registry {
namespace {

using ::testing::ElementsAre;
using testing::Rec;

RegistryCache cache(std::string url, std::vector<ServerResponse> servers) {
  RegistryCache c;
  c.registry_url = std::move(url);
  c.servers = std::move(servers);
  return c;
}

// "source@version:score" per result.
std::vector<std::string> summary(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const SearchResult& r : results)
    out.push_back(r.source + "@" + r.version + ":" + std::to_string(r.score));
  return out;
}

TEST(SearchTest, Scores) {
  std::vector<RegistryCache> caches = {cache(
      "https://r.example",
      {Rec("acme/weather", "1.0.0", R"("title":"Forecasts","description":"rain")"),
       Rec("other/rain", "1.0.0", R"("description":"the Weather today")"),
       Rec("keyed/srv", "1.0.0",
           R"("packages":[{"registryType":"npm","identifier":"p","environmentVariables":[{"name":"API_KEY"}]}])"),
       Rec("école/café", "1.0.0", R"("title":"Über")")})};
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ACME/Weather", {"acme/weather@1.0.0:3"}},
      {"weather", {"acme/weather@1.0.0:2", "other/rain@1.0.0:1"}},
      {"forecasts", {"acme/weather@1.0.0:2"}},
      {"api_key", {"keyed/srv@1.0.0:2"}},
      {"rain", {"other/rain@1.0.0:2", "acme/weather@1.0.0:1"}},
      // Unicode lower-casing of query and texts.
      {"ÉCOLE/CAFÉ", {"école/café@1.0.0:3"}},
      {"über", {"école/café@1.0.0:2"}},
      // Identifiers of packages are not searched.
      {"pkg", {}},
      {"nothing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(Search(caches, c.query, 0)), c.want) << c.query;
}

TEST(SearchTest, OneResultPerServerAndRegistryTheNewestMatchingVersion) {
  std::vector<RegistryCache> caches = {
      cache("https://a.example", {Rec("s/x", "1.0.0", R"("title":"weather")"),
                                  Rec("s/x", "1.2.0", R"("description":"weather")"),
                                  Rec("s/x", "1.1.0", R"("title":"weather")"),
                                  Rec("s/y", "2.0.0", R"("title":"weather")"),
                                  Rec("s/y", "3.0.0", R"("title":"other")")}),
      cache("https://b.example", {Rec("s/x", "0.1.0", R"("title":"weather")")})};
  // 1.2.0 (score 1) takes the place of 1.0.0; the newest s/y no longer matches.
  EXPECT_THAT(summary(Search(caches, "weather", 0)),
              ElementsAre("s/y@2.0.0:2", "s/x@0.1.0:2", "s/x@1.2.0:1"));
  std::vector<SearchResult> all = Search(caches, "weather", 0);
  EXPECT_EQ(all[1].registry_url, "https://b.example");
  EXPECT_EQ(all[2].registry_url, "https://a.example");
}

TEST(SearchTest, UnreadableVersionsAreNeverMerged) {
  std::vector<RegistryCache> caches = {cache(
      "https://a.example",
      {Rec("s/x", "latest"), Rec("s/x", "nightly"), Rec("s/x", "1.0.0"), Rec("s/x", "0.9.0")})};
  EXPECT_THAT(summary(Search(caches, "", 0)),
              ElementsAre("s/x@latest:1", "s/x@nightly:1", "s/x@1.0.0:1"));
}

TEST(SearchTest, LimitKeepsTheBestScored) {
  std::vector<RegistryCache> caches = {
      cache("https://a.example",
            {Rec("a/one", "1", R"("description":"w")"), Rec("a/six", "1", R"("description":"w")"),
             Rec("w", "1"), Rec("a/three", "1", R"("title":"w")"),
             Rec("a/four", "1", R"("description":"w")")})};
  EXPECT_THAT(summary(Search(caches, "w", 2)), ElementsAre("w@1:3", "a/three@1:2"));
  EXPECT_EQ(Search(caches, "w", 0).size(), 5u);
  EXPECT_EQ(Search(caches, "w", -1).size(), 5u);
  EXPECT_EQ(Search(caches, "", 3).size(), 3u);
}

TEST(SearchTest, ResultFields) {
  std::vector<RegistryCache> caches = {cache(
      "https://a.example",
      {Rec("a/oci", "1.0.0",
           R"("title":"T","packages":[{"registryType":"oci","identifier":"img",
              "environmentVariables":[{"name":"K","isSecret":true}]}],
              "_meta":{"com.brimvale.qov/min-version":"2026.9"})",
           "deprecated"),
       Rec("a/remote", "1.0.0",
           R"("remotes":[{"type":"sse","url":"https://x"}],"_meta":{"com.brimvale.qov/min-version":2026})",
           ""),
       Rec("a/cargo", "1.0.0", R"("packages":[{"registryType":"cargo","identifier":"c"}])")})};
  std::vector<SearchResult> got = Search(caches, "a/", 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].package_type, "oci");
  EXPECT_TRUE(got[0].compatible);
  EXPECT_EQ(got[0].status, "deprecated");
  EXPECT_EQ(got[0].min_version, "2026.9");
  EXPECT_EQ(got[0].title, "T");
  ASSERT_EQ(got[0].settings_schema.size(), 1u);
  EXPECT_EQ(got[0].settings_schema[0].name, "K");

  EXPECT_EQ(got[1].package_type, "remote");
  EXPECT_TRUE(got[1].compatible);
  EXPECT_EQ(got[1].status, "active");  // no registry metadata
  EXPECT_EQ(got[1].min_version, "");   // a number is no minimum
  ASSERT_EQ(got[1].settings_schema.size(), 1u);
  EXPECT_EQ(got[1].settings_schema[0].kind, kFieldKindDestination);

  EXPECT_EQ(got[2].package_type, "");
  EXPECT_FALSE(got[2].compatible);
  EXPECT_TRUE(got[2].settings_schema.empty());
}

}  // namespace
}  // namespace qov::registry
