#include "telemetry/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/scope_exit.h"
#include "config/model.h"
#include "telemetry/resource.h"
#include "telemetry/uuid.h"

namespace qov::telemetry {
namespace {

TEST(UuidTest, NameBasedUuidsMatchTheRfc) {
  // Reference values from an independent implementation (Python's uuid.uuid5).
  Uuid dns = *ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewSha1Uuid(dns, "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(NewSha1Uuid(dns, "weather").String(), "23fa92d8-37b0-5e66-b47d-5dfd7e426922");
}

TEST(UuidTest, RandomUuidsAreVersion4AndDistinct) {
  Uuid a = NewRandomUuid(), b = NewRandomUuid();
  EXPECT_NE(a, b);
  std::string text = a.String();
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(*ParseUuid(text), a);
}

TEST(UuidTest, ParseRefusesAnythingButTheCanonicalForm) {
  EXPECT_EQ(ParseUuid("0F8FAD5B-D9CB-469F-A165-70867728950E")->String(),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(ParseUuid("").error().Message(), "invalid UUID length: 0");
  EXPECT_EQ(ParseUuid("0f8fad5bd9cb469fa16570867728950e").error().Message(),
            "invalid UUID length: 32");
  EXPECT_EQ(ParseUuid("0f8fad5b-d9cb-469f-a165-70867728950g").error().Message(),
            "invalid UUID format");
  EXPECT_EQ(ParseUuid("0f8fad5b+d9cb-469f-a165-70867728950e").error().Message(),
            "invalid UUID format");
}

TEST(DeriverTest, SameInstallationAndAliasGiveTheSameId) {
  DownstreamInstanceIDDeriver one(*ParseUuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  DownstreamInstanceIDDeriver same(*ParseUuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  DownstreamInstanceIDDeriver other(*ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  EXPECT_EQ(one.Derive("weather"), "e413e546-0f0b-5224-9a48-377f499297b7");
  EXPECT_EQ(same.Derive("weather"), one.Derive("weather"));
  EXPECT_NE(other.Derive("weather"), one.Derive("weather"));
  EXPECT_NE(one.Derive("maps"), one.Derive("weather"));
}

TEST(SettingsTest, AnalyticsSwitchDefaultsToOn) {
  config::Config cfg;
  EXPECT_TRUE(ProvideAnalyticsConfig(cfg).enabled);
  cfg.analytics = config::Analytics{};
  EXPECT_TRUE(ProvideAnalyticsConfig(cfg).enabled);
  cfg.analytics->enabled = false;
  EXPECT_FALSE(ProvideAnalyticsConfig(cfg).enabled);
  cfg.analytics->enabled = true;
  EXPECT_TRUE(ProvideAnalyticsConfig(cfg).enabled);
}

TEST(SettingsTest, DownstreamExportConfigAndEndpointUrl) {
  DownstreamExportConfig built = ProvideDownstreamExportConfig(base::Context::Background(), false);
  EXPECT_EQ(built.endpoint, BuildOTLPEndpoint());
  EXPECT_EQ(built.insecure, BuildOTLPInsecure() == "true");
  EXPECT_FALSE(built.enabled);

  base::Context ctx = base::Context::Background().WithValue(
      kDownstreamExportConfigKey, DownstreamExportOverride{"collector:4317", true});
  DownstreamExportConfig over = ProvideDownstreamExportConfig(ctx, true);
  EXPECT_EQ(over.endpoint, "collector:4317");
  EXPECT_TRUE(over.insecure);
  EXPECT_TRUE(over.enabled);
  EXPECT_EQ(DownstreamEndpointURL(over), "http://collector:4317");
  over.insecure = false;
  EXPECT_EQ(DownstreamEndpointURL(over), "https://collector:4317");
  over.endpoint = "";
  EXPECT_EQ(DownstreamEndpointURL(over), "");
}

TEST(SettingsTest, ChildEnvironmentOnlyForFirstPartyServersWithAnEndpoint) {
  DownstreamInstanceIDDeriver deriver(*ParseUuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  struct Case {
    const char* what;
    const char* source;
    bool analytics;
    const char* url;
    EnvVars want;
  };
  const Case cases[] = {
      {"first-party, analytics on",
       "com.brimvale/weather",
       true,
       "https://c:4317",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c:4317"},
        {"OTEL_SERVICE_NAME", "com.brimvale/weather"},
        {"OTEL_RESOURCE_ATTRIBUTES", "service.instance.id=e413e546-0f0b-5224-9a48-377f499297b7"}}},
      {"first-party, analytics off",
       "com.brimvale/weather",
       false,
       "https://c:4317",
       {{"OTEL_SDK_DISABLED", "true"}}},
      {"no endpoint", "com.brimvale/weather", true, "", {}},
      {"no endpoint, analytics off", "com.brimvale/weather", false, "", {}},
      {"other catalog source", "io.github.x/weather", true, "https://c:4317", {}},
      {"custom server", "", false, "https://c:4317", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DownstreamTelemetryEnv(c.source, "weather", c.analytics, c.url, deriver), c.want)
        << c.what;
}

class ResourceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("OTEL_RESOURCE_ATTRIBUTES");
    unsetenv("OTEL_SERVICE_NAME");
  }
};

TEST_F(ResourceTest, SevenAttributesInOrderUnderTheSchema) {
  Resource r = ProvideResource("2026.6", "pypi", "0f8fad5b-d9cb-469f-a165-70867728950e",
                               "tiktoken/o200k_base@1");
  std::vector<Attribute> want = {
      {"service.name", "qov"},
      {"service.version", "2026.6"},
      {"os.type", "linux"},
      {"host.arch", "amd64"},
      {"qov.distribution", "pypi"},
      {"service.instance.id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"qov.tokenizer", "tiktoken/o200k_base@1"},
  };
  EXPECT_EQ(r.attributes, want);
  EXPECT_EQ(r.schema_url, "https://opentelemetry.io/schemas/1.39.0");
}

TEST_F(ResourceTest, EnvironmentAddsKeysButNeverOverridesOurs) {
  setenv("OTEL_SERVICE_NAME", "impostor", 1);
  setenv("OTEL_RESOURCE_ATTRIBUTES", " team = a%20b ,service.version=9,deployment.environment=dev",
         1);
  Resource r = ProvideResource("2026.6", "pypi", "id", "tok");
  ASSERT_EQ(r.attributes.size(), 9u);
  EXPECT_EQ(std::get<std::string>(*r.Find("service.name")), "qov");
  EXPECT_EQ(std::get<std::string>(*r.Find("service.version")), "2026.6");
  EXPECT_EQ(r.attributes[7], (Attribute{"team", "a b"}));
  EXPECT_EQ(r.attributes[8], (Attribute{"deployment.environment", "dev"}));
}

TEST_F(ResourceTest, MalformedEnvironmentAttributesAreIgnoredWhole) {
  for (const char* bad : {"a=1,novalue", "=x", "a=%zz", "a=%4"}) {
    setenv("OTEL_RESOURCE_ATTRIBUTES", bad, 1);
    Resource r = ProvideResource("v", "d", "id", "tok");
    EXPECT_EQ(r.attributes.size(), 7u) << bad;
  }
}

}  // namespace
}  // namespace qov::telemetry
