#include "registry/provenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/catalog_service.h"
#include "registry/version.h"
#include "testing/registry.h"
#include "testing/registry_catalog.h"

namespace qov::registry {
namespace {

using base::Error;
using base::Result;
using ::testing::ElementsAre;
using testing::FakeFetcher;
using ::testing::IsEmpty;
using testing::Rec;

const std::string kA = "https://a.example/v0.1";
const std::string kB = "https://b.example/v0.1";
const std::string kBuiltin = "https://registry.builtin.example/v0.1";
const RequirementLabel kLabel{"weather", "wx"};

// A catalog of configured registries plus (unless left out) the built-in one, as the
// wiring builds it; provenance reads only the cache files the test writes.
class ProvenanceTest : public ::testing::Test {
 protected:
  std::shared_ptr<CatalogService> Make(std::vector<config::Registry> configured,
                                       bool builtin = true) {
    files_.SetRegistries(configured);
    config_ = files_.Make(log_.Logger());
    FetcherFactory any =
        [](const config::Registry&) -> Result<std::shared_ptr<const RegistryFetcher>> {
      return std::make_shared<FakeFetcher>();
    };
    BuiltinFetcherCarrier carrier;
    if (builtin) carrier = {std::make_shared<FakeFetcher>(), kBuiltin, "mcp-registry"};
    return ProvideCatalogService(base::Context(), config_, "2026.6",
                                 {{"mcp-registry", any}, {"devcatalog", any}}, log_.Logger(),
                                 carrier);
  }
  ServerDeclaration decl(std::string source, std::string version = "", std::string registry = "") {
    ServerDeclaration d;
    d.source = std::move(source);
    d.version = std::move(version);
    d.registry = std::move(registry);
    return d;
  }
  std::string classify(const CatalogService& catalog, const ServerDeclaration& d) {
    Result<ProvenanceTag> tag = catalog.ClassifyProvenance(base::Context(), d, kLabel);
    if (!tag) return "error: " + tag.error().Message();
    return tag->provenance + "|" + tag->source + "|" + tag->registry;
  }

  testing::ConfigFiles files_;
  testing::LogCapture log_;
  std::shared_ptr<config::ConfigService> config_;
};

TEST_F(ProvenanceTest, Classification) {
  auto catalog = Make({{kA, ""}, {kB, ""}});
  EXPECT_EQ(catalog->RegistryURLs(), (std::vector<std::string>{kA, kB, kBuiltin}));
  // No cache file at all: a custom server needs none.
  EXPECT_EQ(classify(*catalog, decl("")), "custom||");
  files_.WriteCache(kA, {Rec("a/only", "1.0.0")});
  files_.WriteCache(kB, {Rec("both/x", "1.0.0"), Rec("b/only", "1.0.0")});
  files_.WriteCache(kBuiltin, {Rec("both/x", "2.0.0"), Rec("com.brimvale/tool", "1.0.0")});
  struct Case {
    ServerDeclaration d;
    std::string want;
  };
  const Case cases[] = {
      {decl("a/only"), "external|a/only|" + kA},
      {decl("b/only"), "external|b/only|" + kB},
      {decl("both/x"), "external|both/x|" + kB},  // B comes before the built-in registry
      {decl("com.brimvale/tool"), "brimvale|com.brimvale/tool|"},
      {decl("both/x", "", kBuiltin), "brimvale|both/x|"},
      {decl("nowhere/x"), "error: source not found in any catalog: nowhere/x"},
      {decl("a/only", "", kA + "/"), "error: registry catalog unavailable: a/only"},
      {decl("a/only", "", "https://other.example"), "error: registry catalog unavailable: a/only"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(*catalog, c.d), c.want) << c.d.source;

  Result<ProvenanceTag> missing =
      catalog->ClassifyProvenance(base::Context(), decl("nowhere/x"), kLabel);
  const auto* not_found = base::As<SourceNotInCatalogError>(missing.error());
  ASSERT_NE(not_found, nullptr);
  EXPECT_THAT(not_found->registries, ElementsAre(kA, kB, kBuiltin));
  EXPECT_EQ(not_found->local_name, "weather");
  EXPECT_EQ(not_found->alias, "wx");
  EXPECT_TRUE(base::Is(missing.error(), kErrSourceNotInCatalog));

  Result<ProvenanceTag> pinned =
      catalog->ClassifyProvenance(base::Context(), decl("a/only", "", kA + "/"), kLabel);
  const auto* unknown = base::As<CatalogUnavailableError>(pinned.error());
  ASSERT_NE(unknown, nullptr);
  EXPECT_THAT(unknown->registries, ElementsAre(kA + "/"));
  EXPECT_THAT(unknown->unconfigured, ElementsAre(kA + "/"));
}

TEST_F(ProvenanceTest, AnUnreadableEarlierRegistryMakesTheDecisionUnsure) {
  auto catalog = Make({{kA, ""}, {kB, ""}});
  files_.WriteCache(kB, {Rec("s/x", "1.0.0")});
  Result<ProvenanceTag> got = catalog->ClassifyProvenance(base::Context(), decl("s/x"), kLabel);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "registry catalog unavailable: s/x");
  EXPECT_TRUE(base::Is(got.error(), kErrCatalogUnavailable));
  const auto* e = base::As<CatalogUnavailableError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(e->registries, ElementsAre(kA, kB));
  EXPECT_THAT(e->unconfigured, IsEmpty());

  // Found in A while B is missing: B is never needed.
  files_.WriteCache(kA, {Rec("s/y", "1.0.0")});
  std::remove(files_.CachePath(kB).c_str());
  EXPECT_EQ(classify(*catalog, decl("s/y")), "external|s/y|" + kA);
  // Not found anywhere readable, with one unreadable registry: unsure, not "not found".
  Result<ProvenanceTag> unsure = catalog->ClassifyProvenance(base::Context(), decl("s/z"), kLabel);
  ASSERT_FALSE(unsure);
  EXPECT_TRUE(base::Is(unsure.error(), kErrCatalogUnavailable));
  EXPECT_THAT(base::As<CatalogUnavailableError>(unsure.error())->registries,
              ElementsAre(kB, kBuiltin));
}

TEST_F(ProvenanceTest, TheBuiltinURLConfiguredCountsAsFirstPartyAndSuppressionRemovesIt) {
  {
    auto catalog = Make({{kBuiltin, "mcp-registry"}, {kA, ""}});
    EXPECT_EQ(catalog->RegistryURLs(), (std::vector<std::string>{kBuiltin, kA}));
    files_.WriteCache(kBuiltin, {Rec("s/x", "1.0.0")});
    files_.WriteCache(kA, {Rec("s/x", "1.0.0")});
    EXPECT_EQ(classify(*catalog, decl("s/x")), "brimvale|s/x|");
  }
  auto catalog = Make({{kA, ""}}, /*builtin=*/false);
  files_.WriteCache(kA, {});
  EXPECT_EQ(catalog->RegistryURLs(), std::vector<std::string>{kA});
  EXPECT_EQ(classify(*catalog, decl("s/x")), "error: source not found in any catalog: s/x");
}

TEST_F(ProvenanceTest, EffectiveVersions) {
  auto catalog = Make({{kA, ""}});
  files_.WriteCache(
      kA, {Rec("s/x", "1.0.0"), Rec("s/x", "1.5.0", testing::kNpmPackage, "active", true),
           Rec("s/x", "1.6.0", testing::kNpmPackage, "deleted"),
           Rec("s/odd", "latest", testing::kNpmPackage, "active", true), Rec("s/odd", "1.0.0")});
  files_.WriteCache(kBuiltin, {});
  auto resolve = [&](ServerDeclaration d) {
    return catalog->ResolveEffectiveVersion(base::Context(), d, kLabel);
  };

  Result<EffectiveVersion> latest = resolve(decl("s/x"));
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(*latest, (EffectiveVersion{"1.5.0", kA, {"1.0.0", "1.5.0", "1.6.0"}, {}}));

  Result<EffectiveVersion> deleted = resolve(decl("s/x", "1.6.0"));
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->version, "1.6.0");
  EXPECT_THAT(deleted->warnings, ElementsAre("version 1.6.0 is deleted; using cached entry"));

  Result<EffectiveVersion> none = resolve(decl("s/x", "^2"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "version-unavailable: s/x");
  EXPECT_TRUE(base::Is(none.error(), kErrVersionUnavailable));
  const auto* unavailable = base::As<VersionUnavailableError>(none.error());
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->registry, kA);
  EXPECT_EQ(unavailable->constraint, "^2");
  EXPECT_THAT(unavailable->available, ElementsAre("1.0.0", "1.5.0", "1.6.0"));

  Result<EffectiveVersion> invalid = resolve(decl("s/x", "abc"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "configured version is not a version constraint: abc");
  EXPECT_TRUE(base::Is(invalid.error(), kErrVersionConstraintInvalid));
  EXPECT_THAT(base::As<VersionConstraintInvalidError>(invalid.error())->available,
              ElementsAre("1.0.0", "1.5.0", "1.6.0"));

  Result<EffectiveVersion> odd = resolve(decl("s/odd"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "cached entry version does not parse: latest");
  EXPECT_TRUE(base::Is(odd.error(), kErrCachedVersionUnparseable));
  EXPECT_THAT(base::As<CachedVersionUnparseableError>(odd.error())->available,
              ElementsAre("latest", "1.0.0"));

  Result<EffectiveVersion> custom = resolve(decl(""));
  ASSERT_FALSE(custom);
  EXPECT_TRUE(custom.error().SameAs(kErrNoVersionOperand));

  Result<EffectiveVersion> nowhere = resolve(decl("nowhere/x"));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(base::Is(nowhere.error(), kErrSourceNotInCatalog));
}

TEST(ProvenanceErrorsTest, TextsWithoutSource) {
  CatalogUnavailableError err{"n", "a", "", {kA, kB}, {}};
  EXPECT_EQ(err.Message(), "registry catalog unavailable: " + kA + ", " + kB);
}

}  // namespace
}  // namespace qov::registry
