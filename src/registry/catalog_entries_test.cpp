#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/catalog_service.h"
#include "registry/version.h"
#include "testing/base.h"
#include "testing/registry.h"
#include "testing/registry_catalog.h"

namespace qov::registry {
namespace {

using base::Error;
using base::Result;
using testing::Bounded;
using ::testing::ElementsAre;
using testing::FakeFetcher;
using ::testing::IsEmpty;
using testing::kNpmPackage;
using testing::Rec;
using testing::Serving;

const std::string kFirst = "https://first.example/v0.1";
const std::string kSecond = "https://second.example/v0.1";

// Two registries whose records the test gives, loaded before every query.
class CatalogEntriesTest : public ::testing::Test {
 protected:
  void Load(std::vector<ServerResponse> first, std::vector<ServerResponse> second = {}) {
    first_ = std::make_shared<FakeFetcher>(std::move(first));
    second_ = std::make_shared<FakeFetcher>(std::move(second));
    service_ = NewCatalogService({testing::Member(dir_.Path(), kFirst, first_),
                                  testing::Member(dir_.Path(), kSecond, second_)},
                                 {WithQOVVersion("2026.6"), WithLogger(log_.Logger())});
    serving_ = std::make_unique<Serving>(service_);
    auto [ctx, cancel] = Bounded();
    ASSERT_TRUE(service_->AllEntries(ctx));
  }
  Result<CatalogEntry> Get(std::string_view source, std::string_view version = "",
                           std::string_view registry = "") {
    auto [ctx, cancel] = Bounded();
    return service_->GetEntry(ctx, source, version, registry);
  }
  std::vector<std::string> Versions(std::string_view source, std::string_view registry = "") {
    auto [ctx, cancel] = Bounded();
    std::vector<std::string> out;
    for (const VersionInfo& v : service_->AvailableVersions(ctx, source, registry))
      out.push_back(v.version + (v.is_latest ? "*" : "") + ":" + v.status);
    return out;
  }

  base::testing::TempDir dir_;
  testing::LogCapture log_;
  std::shared_ptr<FakeFetcher> first_, second_;
  std::shared_ptr<CatalogService> service_;
  std::unique_ptr<Serving> serving_;
};

TEST_F(CatalogEntriesTest, TheFirstRegistryHoldingTheSourceAnswers) {
  Load({Rec("acme/weather", "1.0.0"), Rec("acme/weather", "1.1.0", kNpmPackage, "active", true),
        Rec("acme/weather", "1.2.0-beta")},
       {Rec("acme/weather", "9.0.0"), Rec("other/x", "2.0.0")});
  struct Case {
    std::string source, version, registry;
    std::string want_version, want_registry;
  };
  const Case cases[] = {
      {"acme/weather", "", "", "1.1.0", kFirst},  // flagged latest; the second's 9.0.0 is not seen
      {"acme/weather", "", kSecond, "9.0.0", kSecond},
      {"acme/weather", "^1.0", "", "1.1.0", kFirst},
      {"acme/weather", ">=1.0.0-0", "", "1.2.0-beta", kFirst},
      {"acme/weather", "1.0.0", kFirst, "1.0.0", kFirst},
      {"other/x", "", "", "2.0.0", kSecond},
  };
  for (const Case& c : cases) {
    Result<CatalogEntry> got = Get(c.source, c.version, c.registry);
    ASSERT_TRUE(got) << c.source << " " << c.version << ": " << got.error().Message();
    EXPECT_EQ(got->version, c.want_version) << c.version;
    EXPECT_EQ(got->registry_url, c.want_registry) << c.version;
    EXPECT_EQ(got->source, c.source);
  }
}

TEST_F(CatalogEntriesTest, Refusals) {
  Load({Rec("acme/weather", "1.0.0", kNpmPackage, "active", true),
        Rec("acme/weather", "1.2.3", kNpmPackage, "deleted"), Rec("acme/bare", "1.0.0", ""),
        Rec("acme/cargo", "1.0.0", R"("packages":[{"registryType":"cargo","identifier":"c"}])"),
        Rec("acme/hint", "1.0.0",
            R"("packages":[{"registryType":"npm","identifier":"p","runtimeHint":"bunx"}])"),
        Rec("acme/new", "1.0.0",
            std::string(kNpmPackage) + R"(,"_meta":{"com.brimvale.qov/min-version":"2026.9"})"),
        Rec("acme/odd", "1.0.0",
            std::string(kNpmPackage) + R"(,"_meta":{"com.brimvale.qov/min-version":"2026.x"})"),
        Rec("acme/both", "1.0.0", R"("_meta":{"com.brimvale.qov/min-version":"2099.1"})")},
       {Rec("only/second", "1.0.0")});
  struct Case {
    std::string source, version, registry;
    std::string want_text;
    const Error* want_is;
  };
  const Case cases[] = {
      {"missing/x", "", "", "source-unavailable", &kErrSourceUnavailable},
      {"only/second", "", kFirst, "source-unavailable", &kErrSourceUnavailable},
      {"acme/weather", "", kFirst + "/", "source-unavailable", &kErrSourceUnavailable},
      {"acme/weather", "1.2.3", "", "version-unavailable", &kErrVersionUnavailable},
      {"acme/weather", "^2", "", "version-unavailable", &kErrVersionUnavailable},
      {"acme/bare", "", "", "acme/bare 1.0.0: no compatible package available",
       &kErrNoCompatiblePackage},
      {"acme/cargo", "", "", "acme/cargo 1.0.0: no compatible package available",
       &kErrNoCompatiblePackage},
      {"acme/hint", "", "", R"(registry: invalid runtimeHint: "bunx")", &kErrInvalidRuntimeHint},
      {"acme/new", "", "",
       "acme/new requires QOV 2026.9 (running 2026.6): min-version incompatible",
       &kErrMinVersionIncompatible},
      {"acme/odd", "", "",
       "acme/odd requires QOV 2026.x (running 2026.6): min-version incompatible",
       &kErrMinVersionIncompatible},
      // The package check comes first.
      {"acme/both", "", "", "acme/both 1.0.0: no compatible package available",
       &kErrNoCompatiblePackage},
  };
  for (const Case& c : cases) {
    Result<CatalogEntry> got = Get(c.source, c.version, c.registry);
    ASSERT_FALSE(got) << c.source << " " << c.version;
    EXPECT_EQ(got.error().Message(), c.want_text);
    EXPECT_TRUE(base::Is(got.error(), *c.want_is)) << c.want_text;
  }
  // The source sentinel itself, not a wrap of it.
  EXPECT_TRUE(Get("missing/x").error().SameAs(kErrSourceUnavailable));
  Result<CatalogEntry> newer = Get("acme/new");
  const MinVersionError* payload = base::As<MinVersionError>(newer.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->required, "2026.9");
  EXPECT_EQ(payload->running, "2026.6");
  Result<CatalogEntry> bad = Get("acme/weather", "not-a-version");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              ::testing::StartsWith(R"(invalid version constraint "not-a-version": )"));
}

TEST_F(CatalogEntriesTest, EntryFields) {
  Load({Rec("acme/weather", "1.0.0",
            R"("title":"Weather","description":"Forecasts",
               "packages":[{"registryType":"npm","identifier":"@acme/weather","version":"1.0.0",
                 "environmentVariables":[{"name":"API_KEY","isSecret":true,"isRequired":true}]}],
               "remotes":[{"type":"sse","url":"https://x.example/sse",
                 "headers":[{"name":"Authorization","isSecret":true}]}],
               "_meta":{"com.brimvale.qov/min-version":"2026.6",
                 "com.brimvale.qov/markers":[{"file":"a.toml"},{"name":"b"},"bare",{"file":3},{"file":"c"}]})",
            "deprecated", true),
        Rec("acme/plain", "2.0.0", R"("remotes":[{"type":"sse","url":"https://p.example"}],
               "_meta":{"com.brimvale.qov/min-version":2026,"com.brimvale.qov/markers":{"file":"x"}})",
            "")});
  Result<CatalogEntry> got = Get("acme/weather");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->title, "Weather");
  EXPECT_EQ(got->description, "Forecasts");
  // A remote comes before a local package.
  EXPECT_EQ(got->package_type, "");
  EXPECT_EQ(got->package_identifier, "");
  EXPECT_EQ(got->execution.url, "https://x.example/sse");
  EXPECT_EQ(got->status, "deprecated");
  EXPECT_THAT(got->warnings, ElementsAre("version 1.0.0 is deprecated"));
  EXPECT_THAT(got->markers, ElementsAre("a.toml", "c"));
  EXPECT_EQ(got->min_version, "2026.6");  // equal to the running version: compatible
  // The schema of the selected remote (no package), the slots of everything.
  ASSERT_EQ(got->settings_schema.size(), 2u);
  EXPECT_EQ(got->settings_schema[0].name, "Authorization");
  ASSERT_EQ(got->all_secret_slots.size(), 2u);
  EXPECT_EQ(got->all_secret_slots[0].path.name, "API_KEY");
  EXPECT_EQ(got->all_secret_slots[1].path.name, "Authorization");

  Result<CatalogEntry> plain = Get("acme/plain");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->status, "active");
  EXPECT_EQ(plain->min_version, "");
  EXPECT_THAT(plain->markers, IsEmpty());
  EXPECT_THAT(plain->warnings, IsEmpty());
}

TEST_F(CatalogEntriesTest, AvailableVersionsNewestFirst) {
  Load({Rec("acme/weather", "1.2.0"), Rec("acme/weather", "1.10.0", kNpmPackage, "active", true),
        Rec("acme/weather", "1.9.0-beta", kNpmPackage, "deprecated"),
        Rec("acme/weather", "0.1.0", kNpmPackage, "deleted"),
        Rec("acme/weather", "nightly", kNpmPackage, "")},
       {Rec("acme/weather", "5.0.0")});
  EXPECT_THAT(Versions("acme/weather"),
              ElementsAre("nightly:active", "1.10.0*:active", "1.9.0-beta:deprecated",
                          "1.2.0:active", "0.1.0:deleted"));
  EXPECT_THAT(Versions("acme/weather", kSecond), ElementsAre("5.0.0:active"));
  EXPECT_THAT(Versions("missing/x"), IsEmpty());
}

TEST(CatalogEntriesGateTest, AnEndedContextEndsTheWaitForTheFirstLoad) {
  base::testing::TempDir dir;
  auto fetcher = std::make_shared<FakeFetcher>();
  auto service = NewCatalogService({testing::Member(dir.Path(), kFirst, fetcher)});
  // Never served: the gate never opens.
  for (const auto& c : base::testing::EndedContextCases()) {
    base::CancelableContext ctx =
        c.deadline ? base::WithTimeout(base::Context(), std::chrono::nanoseconds(0))
                   : base::WithCancel(base::Context());
    if (!c.deadline) ctx.cancel();
    Result<CatalogEntry> got = service->GetEntry(ctx.ctx, "a/b", "", "");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name;
    EXPECT_THAT(service->AvailableVersions(ctx.ctx, "a/b", ""), IsEmpty());
    EXPECT_EQ(service->AllEntries(ctx.ctx), nullptr);
    EXPECT_THAT(service->Search(ctx.ctx, "", 0), IsEmpty());
  }
}

}  // namespace
}  // namespace qov::registry
