#include "connectivity/launch_env.h"

#include <gtest/gtest.h>

namespace qov::connectivity {
using namespace lifecycle;  // the tests drive lifecycle records throughout
namespace {

const telemetry::DownstreamInstanceIDDeriver kDeriver{telemetry::Uuid{}};

TEST(MergeEnv, ALaterMapWins) {
  config::TextMap injected{{"QOV_SERVER_ALIAS", "gh"}, {"QOV_VERSION", "2026.6"}};
  config::TextMap env{{"QOV_SERVER_ALIAS", "renamed"}, {"TOKEN", "from-env"}};
  config::TextMap registry{{"TOKEN", "fixed"}};
  EXPECT_EQ(MergeEnv({injected, env, registry}),
            (config::TextMap{
                {"QOV_SERVER_ALIAS", "renamed"}, {"QOV_VERSION", "2026.6"}, {"TOKEN", "fixed"}}));
  EXPECT_EQ(MergeEnv({}), config::TextMap{});
}

TEST(QOVInjectedTier, TelemetryGoesOnlyToFirstPartyServersWithAnEndpoint) {
  const config::TextMap base{
      {"QOV_PROJECT_DIR", "/p"}, {"QOV_VERSION", "2026.6"}, {"QOV_SERVER_ALIAS", "gh"}};
  const std::string id = kDeriver.Derive("gh");
  struct Case {
    const char* name;
    std::string source;
    telemetry::DownstreamExportConfig telemetry;
    config::TextMap extra;
  } cases[] = {
      {"first party, analytics on",
       "com.brimvale/tools",
       {"collector:4317", false, true},
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector:4317"},
        {"OTEL_SERVICE_NAME", "com.brimvale/tools"},
        {"OTEL_RESOURCE_ATTRIBUTES", "service.instance.id=" + id}}},
      {"first party, analytics off",
       "com.brimvale/tools",
       {"collector:4317", true, false},
       {{"OTEL_SDK_DISABLED", "true"}}},
      {"first party, no endpoint", "com.brimvale/tools", {"", false, true}, {}},
      {"another publisher", "io.github/github", {"collector:4317", false, true}, {}},
      {"a custom server", "", {"collector:4317", false, true}, {}},
  };
  for (const Case& c : cases) {
    config::TextMap want = base;
    want.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(QOVInjectedTier("/p", "2026.6", "gh", c.source, c.telemetry, kDeriver), want)
        << c.name;
  }
}

TEST(AssembleLaunchArgs, ExpandsRuntimeArgumentsFromTheMergedEnvironmentOnly) {
  ::setenv("QOV_TEST_ONLY_IN_GATEWAY", "leaked", 1);
  const config::TextMap env{{"IMAGE", "node:20"}, {"A", "1"}, {"LONG_NAME_2", "x"}};
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"$IMAGE", "node:20"},
      {"${IMAGE}-slim", "node:20-slim"},
      {"--v=$LONG_NAME_2.", "--v=x."},
      {"$MISSING|${MISSING}", "|"},
      {"$QOV_TEST_ONLY_IN_GATEWAY", ""},  // the gateway's own environment is not consulted
      {"$12", "2"},                       // a single digit is a name
      {"cost: 5$", "cost: 5$"},           // a dollar sign at the end stays
      {"a$ b", "a$ b"},                   // followed by no name: stays
      {"a${}b", "ab"},                    // empty braces go with it
      {"a${A", "aA"},                     // an unclosed brace loses itself and the dollar sign
      {"${*}$?", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    ServerConfig config;
    config.runtime_args = {c.in};
    EXPECT_EQ(AssembleLaunchArgs(config, env), std::vector<std::string>{c.want}) << c.in;
  }
  ServerConfig config;
  config.runtime_args = {"--rm", "$A"};
  config.args = {"$A", "${IMAGE}"};  // ordinary arguments are passed as written
  EXPECT_EQ(AssembleLaunchArgs(config, env),
            (std::vector<std::string>{"--rm", "1", "$A", "${IMAGE}"}));
  ::unsetenv("QOV_TEST_ONLY_IN_GATEWAY");
}

TEST(ChildEnvironment, DropsOtherServersFallbackSecretsAndLetsMergedValuesWin) {
  const char* inherited[] = {"PATH=/usr/bin",
                             "HOME=/home/u",
                             "GITHUB__TOKEN=own",
                             "OTHER__TOKEN=not-yours",
                             "MY_SERVER__KEY=not-yours-either",
                             "OTHERWISE=kept",  // no "__" after the alias
                             "UNCONFIGURED__TOKEN=kept",
                             "QOV_SERVER_ALIAS=from-gateway",
                             nullptr};
  const std::vector<std::string> aliases = {"github", "other", "my-server"};
  const config::TextMap merged{{"QOV_SERVER_ALIAS", "github"}, {"EXTRA", "1"}};
  EXPECT_EQ(ChildEnvironment(inherited, "github", aliases, merged),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "GITHUB__TOKEN=own",
                                      "OTHERWISE=kept", "UNCONFIGURED__TOKEN=kept",
                                      "QOV_SERVER_ALIAS=github", "EXTRA=1"}));

  // Aliases that read alike: "a_" owns "A___X", which "a" would also claim.
  const char* alike[] = {"A___X=for-a_", "A__Y=for-a", nullptr};
  EXPECT_EQ(ChildEnvironment(alike, "a_", {"a", "a_"}, {}),
            std::vector<std::string>{"A___X=for-a_"});
  // "my-server" and "my_server" give the same variables: the launched one keeps them.
  const char* same[] = {"MY_SERVER__KEY=shared", nullptr};
  EXPECT_EQ(ChildEnvironment(same, "my_server", {"my-server", "my_server"}, {}),
            std::vector<std::string>{"MY_SERVER__KEY=shared"});
}

}  // namespace
}  // namespace qov::connectivity
