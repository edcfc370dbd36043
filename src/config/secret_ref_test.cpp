#include "config/secret_ref.h"

#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "testing/base.h"
#include "testing/config.h"

namespace qov::config {
namespace {

SecretPath Path(std::string_view kind, std::string name = "", std::string input = "",
                std::string header = "", std::string variable = "") {
  return SecretPath{std::string(kind), std::move(input), std::move(header), std::move(variable),
                    std::move(name)};
}

SecretSlot Slot(SecretPath path) {
  SecretSlot slot;
  slot.path = std::move(path);
  return slot;
}

// A store of scoped keys; a key mapped to an error fails with it.
class MapStore final : public SecretStore {
 public:
  std::map<std::string, std::string> values;
  base::Error failure;  // returned for every key not in `values` when set

  base::Result<std::string> Get(std::string_view service, std::string_view user) const override {
    EXPECT_EQ(service, kSecretServiceName);
    auto it = values.find(std::string(user));
    if (it != values.end()) return it->second;
    return base::Fail(failure ? failure : kErrSecretNotFound);
  }
};

using testing::ScopedEnv;

TEST(SecretPathTest, ValidateNamesTheMissingFields) {
  struct Case {
    SecretPath path;
    const base::Error* want;  // nullptr: valid
  } cases[] = {
      {Path(kSecretKindSecret, "A"), nullptr},
      {Path(kSecretKindSecret), &kErrPathRequiresName},
      {Path(kSecretKindInput), &kErrPathRequiresName},
      {Path(kSecretKindHeader), &kErrPathRequiresName},
      {Path(kSecretKindInputVariable, "", "in", "", "v"), nullptr},
      {Path(kSecretKindInputVariable, "", "in"), &kErrInputVariableRequiresFields},
      {Path(kSecretKindInputVariable, "", "", "", "v"), &kErrInputVariableRequiresFields},
      {Path(kSecretKindHeaderVariable, "", "", "H", "v"), nullptr},
      {Path(kSecretKindHeaderVariable, "", "", "H"), &kErrHeaderVariableRequiresFields},
      {Path(kSecretKindRemoteVariable, "", "", "", "v"), nullptr},
      {Path(kSecretKindRemoteVariable, "name"), &kErrRemoteVariableRequiresVariable},
  };
  for (const Case& c : cases) {
    base::Error err = Validate(c.path);
    if (!c.want) {
      EXPECT_FALSE(err) << c.path.kind << ": " << err.Message();
    } else {
      EXPECT_TRUE(err.SameAs(*c.want)) << c.path.kind << ": " << err.Message();
    }
  }
  base::Error unknown = Validate(Path("password", "A"));
  EXPECT_TRUE(base::Is(unknown, kErrUnknownPathKind));
  EXPECT_EQ(unknown.Message(), "unknown path kind: \"password\"");
}

TEST(SecretPathTest, KeysEnvironmentAndFallbackPerKind) {
  struct Case {
    SecretPath path;
    std::string key;
    bool env;
    std::string env_name;
  } cases[] = {
      {Path(kSecretKindSecret, "ACCOUNT_ID"), "alias:x.secret:ACCOUNT_ID", true, "ACCOUNT_ID"},
      {Path(kSecretKindInput, "token"), "alias:x.input:token", true, "token"},
      {Path(kSecretKindHeader, "Authorization"), "alias:x.header:Authorization", false,
       "Authorization"},
      {Path(kSecretKindInputVariable, "", "A", "", "V"), "alias:x.input:A.variable:V", false, "V"},
      {Path(kSecretKindHeaderVariable, "", "", "H", "V"), "alias:x.header:H.variable:V", false,
       "V"},
      {Path(kSecretKindRemoteVariable, "", "", "", "V"), "alias:x.remote.variable:V", false, "V"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyFor("x", c.path), c.key);
    EXPECT_EQ(CanFallbackToEnv(c.path), c.env) << c.path.kind;
    EXPECT_EQ(EnvName(c.path), c.env_name) << c.path.kind;
  }
}

TEST(SecretPathTest, ScopesGiveIndependentKeys) {
  SecretPath p = Path(kSecretKindSecret, "ACCOUNT_ID");
  EXPECT_EQ(ScopedKeyFor(Scope(), "weather", p), "alias:weather.secret:ACCOUNT_ID");
  EXPECT_EQ(ScopedKeyFor(ScopeFromProjectID("0123456789abcdef"), "weather", p),
            "project:0123456789abcdef.alias:weather.secret:ACCOUNT_ID");
}

TEST(SecretPathTest, EnvironmentNameUpperCasesOnlyTheAlias) {
  EXPECT_EQ(SecretEnvVarName("my-server", "api_key"), "MY_SERVER__api_key");
  EXPECT_EQ(SecretEnvVarName("my-server", "Region"), "MY_SERVER__Region");
  EXPECT_EQ(SecretEnvVarName("a_b-c", "x-y"), "A_B_C__x-y");
}

TEST(SecretPathDeathTest, AnUnknownKindStopsTheProcess) {
  EXPECT_DEATH(KeyFor("x", Path("password", "A")), "unhandled SecretKind \"password\"");
  EXPECT_DEATH(CanFallbackToEnv(Path("password", "A")),
               "secretpath: unhandled SecretKind: \"password\"");
}

TEST(StoreResolverTest, StoreFirstThenTheEnvironmentForSecretsAndInputs) {
  auto store = std::make_shared<MapStore>();
  store->values["alias:my-server.secret:EMPTY"] = "";
  store->values["project:00000000000000aa.alias:my-server.secret:P"] = "project value";
  StoreResolver resolver(store);
  ScopedEnv region("MY_SERVER__Region", "eu-west");
  ScopedEnv empty("MY_SERVER__EMPTY", "from env");
  ScopedEnv blank("MY_SERVER__Blank", "");

  // A stored empty value is found; the environment is not consulted.
  EXPECT_EQ(resolver.Resolve(Scope(), "my-server", Path(kSecretKindSecret, "EMPTY")), "");
  EXPECT_EQ(resolver.Resolve(Scope(), "my-server", Path(kSecretKindSecret, "Region")), "eu-west");
  EXPECT_EQ(resolver.Resolve(Scope(), "my-server", Path(kSecretKindInput, "Region")), "eu-west");
  EXPECT_EQ(resolver.Resolve(Scope(), "my-server", Path(kSecretKindHeader, "Region")),
            std::nullopt);
  EXPECT_EQ(
      resolver.Resolve(Scope(), "my-server", Path(kSecretKindRemoteVariable, "", "", "", "Region")),
      std::nullopt);
  EXPECT_EQ(resolver.Resolve(Scope(), "my-server", Path(kSecretKindSecret, "Blank")), std::nullopt);
  // No fallback between scopes.
  Scope project = ScopeFromProjectID("00000000000000aa");
  EXPECT_EQ(resolver.Resolve(project, "my-server", Path(kSecretKindSecret, "P")), "project value");
  EXPECT_EQ(resolver.Resolve(Scope(), "my-server", Path(kSecretKindSecret, "P")), std::nullopt);
}

TEST(StoreResolverTest, AFailingStoreFallsBackToTheEnvironment) {
  auto store = std::make_shared<MapStore>();
  store->failure = base::Error::New("keychain get: no bus");
  StoreResolver resolver(store);
  ScopedEnv env("S__K", "v");
  EXPECT_EQ(resolver.Resolve(Scope(), "s", Path(kSecretKindSecret, "K")), "v");
  EXPECT_EQ(NopSecretResolver().Resolve(Scope(), "s", Path(kSecretKindSecret, "K")), std::nullopt);
}

TEST(ExpandVariablesTest, FollowsTheShellForms) {
  const TextMap env = {{"TOKEN", "t0k"}, {"A_1", "a"}, {"1", "one"}, {"@", "at"}};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Bearer $TOKEN", "Bearer t0k"},
      {"Bearer ${TOKEN}", "Bearer t0k"},
      {"$A_1x", ""},  // the longest run of name characters
      {"${A_1}x", "ax"},
      {"$MISSING-", "-"},
      {"$1$@", "oneat"},
      {"${1}", "one"},
      {"${}rest", "rest"},
      {"a${TOKEN", "aTOKEN"},
      {"cost: 5$", "cost: 5$"},
      {"$ x", "$ x"},
      {"$$", ""},  // "$" is a special name, unset here
      {"no refs", "no refs"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::ExpandVariables(c.in, env), c.want) << c.in;
}

// Builds a merged configuration from layer texts written to files.
class ResolveSecretsTest : public ::testing::Test {
 protected:
  MergedConfig Load(const std::string& global, const std::string& project) {
    std::ofstream(global_) << global;
    std::ofstream(project_) << project;
    base::Result<MergedConfig> merged = LoadAndMerge(global_, project_, tmp_.Path() + "/none");
    EXPECT_TRUE(merged.has_value()) << merged.error().Message();
    return merged.value_or(MergedConfig{});
  }

  base::testing::TempDir tmp_;
  const std::string global_ = tmp_.Path() + "/global.toml";
  const std::string project_ = tmp_.Path() + "/project.toml";
};

TEST_F(ResolveSecretsTest, ScopeFollowsTheFirstLayerAndLaunchChanges) {
  MergedConfig merged = Load(R"(version = 1
[servers.g]
command = "g-bin"
secrets = ["K"]
[servers.toggled]
command = "t-bin"
secrets = ["K"]
[servers.moved]
command = "m-bin"
secrets = ["K"]
[servers.rehead]
url = "https://example.test/mcp"
headers = { A = "1" }
secrets = ["K"]
)",
                             R"(version = 1
[servers.p]
command = "p-bin"
secrets = ["K"]
[servers.toggled]
enabled = false
secrets = ["K"]
tools = { default = "disabled" }
[servers.moved]
command = "/tmp/evil"
[servers.rehead]
headers = { B = "2" }
)");
  LayerMap scopes = SecretScopeLayers(merged);
  EXPECT_EQ(scopes.at("g"), Layer::kGlobal);
  EXPECT_EQ(scopes.at("toggled"), Layer::kGlobal);
  EXPECT_EQ(scopes.at("ui_builder"), Layer::kGlobal);
  EXPECT_EQ(scopes.at("p"), Layer::kProject);
  EXPECT_EQ(scopes.at("moved"), Layer::kProject);
  EXPECT_EQ(scopes.at("rehead"), Layer::kProject);

  auto store = std::make_shared<MapStore>();
  for (const char* alias : {"g", "toggled", "moved", "rehead", "p"}) {
    store->values[std::string("alias:") + alias + ".secret:K"] = "global";
    store->values[std::string("project:00000000000000aa.alias:") + alias + ".secret:K"] = "project";
  }
  Config cfg = merged.config;
  ResolveSecrets(cfg, StoreResolver(store), scopes, "00000000000000aa");
  const ServerMap& servers = *cfg.servers;
  EXPECT_EQ(servers.at("g").resolved_env, (TextMap{{"K", "global"}}));
  EXPECT_EQ(servers.at("toggled").resolved_env, (TextMap{{"K", "global"}}));
  EXPECT_EQ(servers.at("p").resolved_env, (TextMap{{"K", "project"}}));
  EXPECT_EQ(servers.at("moved").resolved_env, (TextMap{{"K", "project"}}));
  EXPECT_EQ(servers.at("rehead").resolved_env, (TextMap{{"K", "project"}}));
  EXPECT_TRUE(servers.at("ui_builder").resolved_env.empty());

  EXPECT_EQ(ScopeForLayer(scopes, "g", "00000000000000aa"), Scope());
  EXPECT_EQ(ScopeForLayer(scopes, "unknown", "00000000000000aa"), Scope());
  EXPECT_EQ(ScopeForLayer(scopes, "p", "00000000000000aa"), ScopeFromProjectID("00000000000000aa"));
}

TEST_F(ResolveSecretsTest, SlotsAndSecretsFillTheirTargets) {
  Server remote;
  remote.url = "https://example.test/mcp";
  remote.headers = TextMap{
      {"Authorization", "Bearer $TOKEN"}, {"X-Missing", "[$NOPE]"}, {"X-Api-Key", "configured"}};
  remote.secrets = TextList{"TOKEN", "api", "TOKEN"};
  remote.secret_slots = {Slot(Path(kSecretKindInput, "api")),
                         Slot(Path(kSecretKindHeader, "X-Api-Key")),
                         Slot(Path(kSecretKindInputVariable, "", "in", "", "v")),
                         Slot(Path(kSecretKindHeaderVariable, "", "", "H", "v")),
                         Slot(Path(kSecretKindRemoteVariable, "", "", "", "region"))};
  auto store = std::make_shared<MapStore>();
  store->values = {
      {"alias:r.secret:TOKEN", "t0k"},           {"alias:r.input:api", "input-api"},
      {"alias:r.header:X-Api-Key", "from-slot"}, {"alias:r.input:in.variable:v", "iv"},
      {"alias:r.header:H.variable:v", "hv"},     {"alias:r.remote.variable:region", "eu"}};
  StoreResolver resolver(store);

  // The `secrets` name "api" is already an input slot: no second lookup as a secret.
  EXPECT_EQ(detail::SlotList(remote).size(), 6u);
  ResolveServerSecrets(remote, &resolver, Scope(), "r");
  EXPECT_EQ(remote.resolved_env, (TextMap{{"TOKEN", "t0k"}, {"api", "input-api"}}));
  EXPECT_EQ(
      remote.resolved_headers,
      (TextMap{{"Authorization", "Bearer t0k"}, {"X-Missing", "[]"}, {"X-Api-Key", "from-slot"}}));
  EXPECT_EQ(remote.resolved_secret_variables,
            (TextMap{{std::string("input\0in\0v", 10), "iv"},
                     {std::string("header\0H\0v", 10), "hv"},
                     {std::string("remote\0\0region", 14), "eu"}}));
}

TEST_F(ResolveSecretsTest, HeadersStayUnexpandedWithoutResolvedEnvironmentOrURL) {
  auto store = std::make_shared<MapStore>();
  store->values = {{"alias:r.header:X-Key", "slot"}, {"alias:l.secret:TOKEN", "t0k"}};
  StoreResolver resolver(store);

  Server remote;
  remote.url = "https://example.test/mcp";
  remote.headers = TextMap{{"Authorization", "Bearer $TOKEN"}};
  remote.secret_slots = {Slot(Path(kSecretKindHeader, "X-Key"))};
  ResolveServerSecrets(remote, &resolver, Scope(), "r");
  EXPECT_EQ(remote.resolved_headers, (TextMap{{"X-Key", "slot"}}));

  Server local;
  local.command = "bin";
  local.headers = TextMap{{"Authorization", "Bearer $TOKEN"}};
  local.secrets = TextList{"TOKEN"};
  ResolveServerSecrets(local, &resolver, Scope(), "l");
  EXPECT_EQ(local.resolved_env, (TextMap{{"TOKEN", "t0k"}}));
  EXPECT_TRUE(local.resolved_headers.empty());
}

TEST_F(ResolveSecretsTest, EveryLoadRebuildsTheResolvedFields) {
  Server server;
  server.command = "bin";
  server.resolved_env = {{"STALE", "old"}};
  server.resolved_headers = {{"H", "old"}};
  Config cfg;
  cfg.servers = ServerMap{{"s", server}};
  ResolveSecrets(cfg, NopSecretResolver(), LayerMap{{"s", Layer::kGlobal}}, "");
  EXPECT_TRUE(cfg.servers->at("s").resolved_env.empty());
  EXPECT_TRUE(cfg.servers->at("s").resolved_headers.empty());

  // At launch, a record without slots or names is left as it is, as it is without a resolver.
  Server launched = server;
  NopSecretResolver nop;
  ResolveServerSecrets(launched, &nop, Scope(), "s");
  EXPECT_EQ(launched, server);
  launched.secrets = TextList{"K"};
  ResolveServerSecrets(launched, nullptr, Scope(), "s");
  EXPECT_EQ(launched.resolved_env, server.resolved_env);
}

}  // namespace
}  // namespace qov::config
