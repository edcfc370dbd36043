#include "connectivity/launch_resolve.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/secret_ref.h"
#include "connectivity/launch_env.h"
#include "lifecycle/server_service.h"

namespace qov::connectivity {
namespace {

using config::Server;
using config::TextMap;
using config::Value;

std::map<std::string, config::InputConfig> Inputs(
    std::initializer_list<std::pair<const std::string, config::InputConfig>> l) {
  return l;
}

TEST(ToServerConfig, PlaceholdersFilledByScope) {
  struct Case {
    const char* name;
    std::function<void(Server&)> setup;
    std::function<void(const ServerConfig&)> check;
  } cases[] = {
      {"an argument's own input variable fills it",
       [](Server& s) {
         s.args = config::TextList{"--token={tok}", "--n={count}"};
         s.arg_input_names = {"auth", "auth"};
         s.inputs =
             Inputs({{"auth", {std::nullopt, config::ValueTable{{"tok", Value::String("T")}}}}});
       },
       [](const ServerConfig& c) {
         EXPECT_EQ(c.args, (std::vector<std::string>{"--token=T", "--n={count}"}));
       }},
      {"a number fills as text; an empty string keeps the default",
       [](Server& s) {
         s.args = config::TextList{"{n}", "{d}"};
         s.arg_input_names = {"i", "i"};
         s.variable_defaults = {{"d", "dflt"}};
         s.inputs = Inputs({{"i",
                             {std::nullopt, config::ValueTable{{"n", Value::Integer(3)},
                                                               {"d", Value::String("")}}}}});
       },
       [](const ServerConfig& c) {
         EXPECT_EQ(c.args, (std::vector<std::string>{"3", "dflt"}));
       }},
      {"a secret variable fills only values of its own input",
       [](Server& s) {
         s.args = config::TextList{"{V}", "{V}"};
         s.arg_input_names = {"A", "B"};
         s.resolved_secret_variables = {{config::SecretVariableKey("input", "A", "V"), "secret"}};
       },
       [](const ServerConfig& c) {
         EXPECT_EQ(c.args, (std::vector<std::string>{"secret", "{V}"}));
       }},
      {"remote secret variables fill only the URL",
       [](Server& s) {
         s.url = "https://h/{R}";
         s.args = config::TextList{"{R}"};
         s.arg_input_names = {"R"};
         s.resolved_secret_variables = {{config::SecretVariableKey("remote", "", "R"), "x"}};
       },
       [](const ServerConfig& c) {
         EXPECT_EQ(c.url, "https://h/x");
         EXPECT_EQ(c.args, (std::vector<std::string>{"{R}"}));
       }},
      {"a resolved header wins over the configured one",
       [](Server& s) {
         s.url = "https://h";
         s.headers = TextMap{{"Authorization", "configured"}, {"X", "1"}};
         s.resolved_headers = {{"Authorization", "Bearer s"}};
       },
       [](const ServerConfig& c) {
         EXPECT_EQ(c.headers, (TextMap{{"Authorization", "Bearer s"}, {"X", "1"}}));
       }},
      {"env layers: env < input values < resolved secrets, then substituted",
       [](Server& s) {
         s.env = TextMap{{"A", "env"}, {"B", "env"}, {"C", "{c}"}};
         s.inputs =
             Inputs({{"B", {"input", std::nullopt}},
                     {"C", {std::nullopt, config::ValueTable{{"c", Value::Boolean(true)}}}}});
         s.resolved_env = {{"B", "secret"}};
       },
       [](const ServerConfig& c) {
         EXPECT_EQ(c.env, (TextMap{{"A", "env"}, {"B", "secret"}, {"C", "true"}}));
       }},
      {"listed secret names add secret slots once",
       [](Server& s) {
         config::SecretSlot slot;
         slot.path = {"input", "", "", "", "K"};
         s.secret_slots = {slot};
         s.secrets = config::TextList{"K", "L"};
       },
       [](const ServerConfig& c) {
         ASSERT_EQ(c.secret_slots.size(), 2u);
         EXPECT_EQ(c.secret_slots[1].path.kind, "secret");
         EXPECT_EQ(c.secret_slots[1].path.name, "L");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    c.setup(s);
    c.check(ToServerConfig(s));
  }
}

TEST(ToServerConfig, SensitiveValuesAreTheResolvedOnes) {
  Server s;
  s.url = "https://h";
  s.headers = TextMap{{"Authorization", "Bearer $TOKEN"}, {"X-Fixed", "one"}, {"X-Key", "{K}"}};
  s.env = TextMap{{"LEVEL", "info"}};
  s.resolved_env = {{"TOKEN", "s3cret"}};
  // As the load leaves them: every configured header, expanded.
  s.resolved_headers = {{"Authorization", "Bearer s3cret"}, {"X-Fixed", "one"}, {"X-Key", "{K}"}};
  s.resolved_secret_variables = {{config::SecretVariableKey("header", "X-Key", "K"), "k-value"}};
  ServerConfig c = ToServerConfig(s);
  ASSERT_EQ(c.headers.at("X-Key"), "k-value");
  std::vector<std::string> got = c.sensitive_values;
  std::sort(got.begin(), got.end());
  got.erase(std::unique(got.begin(), got.end()), got.end());
  // Neither a header nor an environment value written out in the configuration.
  EXPECT_EQ(got, (std::vector<std::string>{"Bearer s3cret", "k-value", "s3cret"}));
}

ServerConfig CatalogForm() {
  ServerConfig c;
  c.command = "npx";
  c.args = {"-y", "pkg@1", "--key={API_KEY}"};
  c.arg_input_names = {"", "", "API_KEY"};
  c.env = {{"LEVEL", "info"}, {"REQ", "{REQ}"}};
  c.headers = {{"H", "catalog"}};
  c.registry_values = {{"LEVEL", "fixed"}};
  c.description = "from the catalog";
  return c;
}

TEST(MergeResolvedConfig, CatalogLaunchFieldsWithTheEntrysEnvAndInputs) {
  Server entry;
  entry.source = "io.x/y";
  entry.enabled = true;
  entry.command = "ignored";
  entry.volumes = config::TextList{"/a:/b"};
  entry.headers = TextMap{{"H", "entry"}};
  entry.env = TextMap{{"LEVEL", "debug"}, {"QOV_SERVER_ALIAS", "mine"}};
  entry.inputs = Inputs({{"API_KEY", {"k1", std::nullopt}}});
  const Server before = entry;
  Server merged = MergeResolvedConfig(entry, CatalogForm());
  EXPECT_EQ(entry, before);  // the entry passed in is untouched
  ServerConfig launch = ToServerConfig(merged);
  EXPECT_EQ(launch.command, "npx");
  EXPECT_TRUE(launch.volumes.empty());
  EXPECT_EQ(launch.headers, (TextMap{{"H", "catalog"}}));
  EXPECT_EQ(launch.args, (std::vector<std::string>{"-y", "pkg@1", "--key=k1"}));
  EXPECT_EQ(launch.env.at("LEVEL"), "debug");  // the entry's env beats the catalog default
  EXPECT_EQ(launch.env.at("REQ"), "{REQ}");    // unconfigured required input stays as written
  EXPECT_EQ(launch.source, "io.x/y");
  EXPECT_EQ(launch.description, "from the catalog");

  // At launch the registry's value beats both; the entry's env beats the injected tier.
  config::TextMap injected =
      QOVInjectedTier("/p", "2026.6", "alias", launch.source, {},
                      telemetry::DownstreamInstanceIDDeriver{telemetry::Uuid{}});
  config::TextMap env = MergeEnv({injected, launch.env, launch.registry_values});
  EXPECT_EQ(env.at("LEVEL"), "fixed");
  EXPECT_EQ(env.at("QOV_SERVER_ALIAS"), "mine");
}

TEST(Fingerprint, StableUnlessSomethingLaunchRelevantChanges) {
  ServerConfig a = ToServerConfig(MergeResolvedConfig(Server{}, CatalogForm()));
  const std::string fp = FingerprintServerConfig(a);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  ServerConfig reordered;  // the same maps, built in the other order
  reordered = a;
  reordered.env.clear();
  for (auto it = a.env.rbegin(); it != a.env.rend(); ++it) reordered.env.insert(*it);
  ServerConfig described = a;
  described.description = "other";
  described.arg_input_names = {"x"};
  described.variable_defaults = {{"v", "1"}};
  EXPECT_EQ(FingerprintServerConfig(reordered), fp);
  EXPECT_EQ(FingerprintServerConfig(described), fp);

  ServerConfig secret = a;
  secret.env["TOKEN"] = "one";
  ServerConfig secret2 = a;
  secret2.env["TOKEN"] = "two";
  EXPECT_NE(FingerprintServerConfig(secret), FingerprintServerConfig(secret2));
  ServerConfig slot = a;
  slot.secret_slots.push_back({{"secret", "", "", "", "K"}, false, "", ""});
  EXPECT_NE(FingerprintServerConfig(slot), fp);
  // A value moved between two fields must not collide.
  ServerConfig moved_a, moved_b;
  moved_a.args = {"x"};
  moved_b.runtime_args = {"x"};
  EXPECT_NE(FingerprintServerConfig(moved_a), FingerprintServerConfig(moved_b));
}

// --- the catalog adapter ---

class FakeCatalog final : public lifecycle::CatalogService {
 public:
  base::Result<lifecycle::CatalogEntry> GetEntry(const base::Context&, std::string_view source,
                                                 std::string_view,
                                                 std::string_view) const override {
    if (fail) return base::Fail(fail);
    return lifecycle::CatalogEntry{"desc " + std::string(source), CatalogForm()};
  }
  lifecycle::CatalogFailure Classify(const base::Error& err) const override {
    if (base::Is(err, kMin))
      return {lifecycle::CatalogFailure::Kind::kMinVersion, "2027.1", "2026.6"};
    if (base::Is(err, kNoPkg))
      return {lifecycle::CatalogFailure::Kind::kNoCompatiblePackage, "", ""};
    if (base::Is(err, kGone)) return {lifecycle::CatalogFailure::Kind::kSourceUnavailable, "", ""};
    return {};
  }
  inline static const base::Error kMin = base::Error::New("min-version incompatible");
  inline static const base::Error kNoPkg = base::Error::New("no compatible package available");
  inline static const base::Error kGone = base::Error::New("source-unavailable");
  base::Error fail;
};

TEST(CatalogResolverAdapter, TranslatesTheCatalogsFailures) {
  auto catalog = std::make_shared<FakeCatalog>();
  CatalogResolverAdapter adapter(catalog);
  auto ok = adapter.ResolveExecution(base::Context(), "io.x/y", "", "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->description, "desc io.x/y");
  EXPECT_EQ(ok->command, "npx");

  struct Case {
    base::Error fail;
    std::string_view reason;
    std::string required;
  } cases[] = {
      {base::Wrap(FakeCatalog::kMin, "x"), lifecycle::kReasonIncompatible, "2027.1"},
      {base::Wrapf(FakeCatalog::kNoPkg, "io.x/y 1.0"), lifecycle::kReasonIncompatible, ""},
      {FakeCatalog::kGone, lifecycle::kReasonSourceUnavailable, ""},
      {base::Error::New("registry fault"), lifecycle::kReasonSourceUnavailable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail.Message());
    catalog->fail = c.fail;
    auto r = adapter.ResolveExecution(base::Context(), "io.x/y", "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(lifecycle::TerminationReasonFromError(r.error()), c.reason);
    EXPECT_TRUE(base::Is(r.error(), c.fail));  // the catalog's error stays reachable
    if (auto* inc = base::As<lifecycle::IncompatibleError>(r.error())) {
      EXPECT_EQ(inc->required, c.required);
    }
  }

  CatalogResolverAdapter none(nullptr);
  auto r = none.ResolveExecution(base::Context(), "io.x/y", "", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrNoCatalog));
  EXPECT_EQ(lifecycle::TerminationReasonFromError(r.error()), lifecycle::kReasonSourceUnavailable);
}

TEST(ParseSecretVariableKey, OnlyThreeParts) {
  auto p = ParseSecretVariableKey(config::SecretVariableKey("input", "A", "V"));
  EXPECT_EQ(p.kind, "input");
  EXPECT_EQ(p.name, "A");
  EXPECT_EQ(p.variable, "V");
  EXPECT_EQ(ParseSecretVariableKey(std::string("a\0b", 3)).kind, "");
  EXPECT_EQ(ParseSecretVariableKey(std::string("a\0b\0c\0d", 7)).kind, "");
}

}  // namespace
}  // namespace qov::connectivity
