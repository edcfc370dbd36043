#include "registry/per_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/version.h"

namespace qov::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kMask(kSecretMask);

// Answers from a fixed list and remembers what it was asked.
class FakeLister final : public StoredLister {
 public:
  explicit FakeLister(std::vector<bool> answer) : answer_(std::move(answer)) {}
  std::vector<bool> ListStored(const base::Context&, std::string_view alias,
                               const std::vector<config::SecretSlot>& slots,
                               const config::Scope& scope) const override {
    alias_ = std::string(alias);
    slots_ = slots;
    scope_ = scope;
    return answer_;
  }
  mutable std::string alias_;
  mutable std::vector<config::SecretSlot> slots_;
  mutable config::Scope scope_;

 private:
  std::vector<bool> answer_;
};

// "kind input header variable name" per slot.
std::vector<std::string> paths(const std::vector<config::SecretSlot>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots)
    out.push_back(s.path.kind + " " + s.path.input + " " + s.path.header + " " + s.path.variable +
                  " " + s.path.name);
  return out;
}

CatalogEntry entryOf(std::string_view server_json) {
  base::Result<ServerJSON> server = ParseServerJSON(server_json);
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  CatalogEntry entry;
  const Package* pkg = server->packages.empty() ? nullptr : &server->packages[0];
  entry.settings_schema = BuildSettingsSchema(pkg, server->remotes);
  return entry;
}

const CatalogEntry& sample() {
  static const CatalogEntry entry = entryOf(R"({"name":"a/b","version":"1","packages":[{
    "registryType":"npm","identifier":"p",
    "environmentVariables":[
      {"name":"API_KEY","isSecret":true},
      {"name":"PORT","default":"8080"},
      {"name":"FIXED","value":"x"},
      {"name":"ENDPOINT","value":"https://{user}:{pass}@h","variables":{"user":{"default":"me"},"pass":{"isSecret":true}}}],
    "packageArguments":[{"type":"named","name":"--secret-arg","isSecret":true}],
    "transport":{"type":"stdio","headers":[
      {"name":"Authorization","value":"Bearer {token}","variables":{"token":{"isSecret":true,"default":"dflt"}}},
      {"name":"X-Key","isSecret":true}]}}],
    "remotes":[{"type":"sse","url":"https://{region}.x/{zeta}","variables":{"region":{"default":"us"},"zeta":{"isSecret":true}}}]})");
  return entry;
}

std::map<std::string, std::string> previews(const std::vector<SettingsField>& schema) {
  std::map<std::string, std::string> out;
  for (const SettingsField& f : schema) out[f.kind + ":" + f.name] = f.preview;
  return out;
}

TEST(PerServerSchemaTest, StoredSecretsMaskAndRerender) {
  const config::Scope scope = config::ScopeFromProjectID("p1");
  FakeLister none({false, false, false, false, false, false});
  std::vector<SettingsField> before =
      BuildPerServerSchema(base::Context(), &sample(), "wx", scope, &none, {}, {});
  EXPECT_EQ(none.alias_, "wx");
  EXPECT_EQ(none.scope_, scope);
  EXPECT_THAT(paths(none.slots_),
              ElementsAre("input    API_KEY", "input.variable ENDPOINT  pass ",
                          "input    --secret-arg", "header.variable  Authorization token ",
                          "header    X-Key", "remote.variable   zeta "));
  auto p = previews(before);
  EXPECT_EQ(p["header:Authorization"], "Bearer " + kMask);  // its default renders masked
  EXPECT_EQ(p["env:ENDPOINT"], "https://me:<pass not set>@h");

  FakeLister all({true, true, true, true, true, true});
  std::vector<SettingsField> after =
      BuildPerServerSchema(base::Context(), &sample(), "wx", scope, &all, {}, {});
  p = previews(after);
  EXPECT_EQ(p["env:API_KEY"], kMask);
  EXPECT_EQ(p["header:X-Key"], kMask);
  EXPECT_EQ(p["remote-variable:zeta"], kMask);
  EXPECT_EQ(p["env:ENDPOINT"], "https://me:" + kMask + "@h");
  EXPECT_EQ(p["header:Authorization"], "Bearer " + kMask);
  for (const SettingsField& f : after) {
    if (f.name == "Authorization") {
      EXPECT_TRUE(f.variables[0].stored);
    }
  }
  // The shared catalog schema is untouched.
  for (const SettingsField& f : sample().settings_schema) {
    EXPECT_FALSE(f.stored) << f.name;
    for (const VariableField& v : f.variables) EXPECT_FALSE(v.stored);
  }
}

TEST(PerServerSchemaTest, RerenderingUsesOnlyWhatTheVariablesTell) {
  CatalogEntry entry = entryOf(R"({"name":"a/b","version":"1","remotes":[{"type":"sse",
    "url":"https://x","headers":[{"name":"X-Auth","value":"{host}/{user}:{pass}","variables":{
      "host":{"value":"h"},"user":{"isSecret":true,"default":"u"},"pass":{"isSecret":true}}}]}]})");
  EXPECT_EQ(previews(entry.settings_schema)["header:X-Auth"], "h/" + kMask + ":<pass not set>");
  // Variables: pass, user (by name). Once pass is stored the preview is rendered from the
  // variable list: the fixed host is not part of it, and the unstored user is not set
  // although it has a default.
  FakeLister pass_only({true, false});
  auto p = previews(BuildPerServerSchema(base::Context(), &entry, "wx", {}, &pass_only, {}, {}));
  EXPECT_EQ(p["header:X-Auth"], "{host}/<user not set>:" + kMask);
}

TEST(PerServerSchemaTest, ShortAndLongAnswers) {
  FakeLister short_answer({true});
  std::vector<SettingsField> got =
      BuildPerServerSchema(base::Context(), &sample(), "wx", {}, &short_answer, {}, {});
  int stored = 0;
  for (const SettingsField& f : got) {
    stored += f.stored;
    for (const VariableField& v : f.variables) stored += v.stored;
  }
  EXPECT_EQ(stored, 1);
  FakeLister long_answer(std::vector<bool>(20, true));
  EXPECT_EQ(previews(BuildPerServerSchema(base::Context(), &sample(), "wx", {}, &long_answer, {},
                                          {}))["env:API_KEY"],
            kMask);
}

TEST(PerServerSchemaTest, ConfiguredValuesBecomePreviews) {
  std::map<std::string, std::optional<std::string>> inputs = {
      {"PORT", "9090"},      {"API_KEY", "leak"}, {"FIXED", "y"},
      {"ENDPOINT", "plain"}, {"X-Key", "k"},      {"--secret-arg", "s"}};
  std::map<std::string, std::string> remote = {{"region", "eu"}, {"zeta", "z"}};
  auto p =
      previews(BuildPerServerSchema(base::Context(), &sample(), "wx", {}, nullptr, inputs, remote));
  EXPECT_EQ(p["env:PORT"], "9090");
  EXPECT_EQ(p["remote-variable:region"], "eu");
  // Secrets, fixed values and templated fields keep their previews.
  EXPECT_EQ(p["env:API_KEY"], "<API_KEY not set>");
  EXPECT_EQ(p["env:FIXED"], "");
  EXPECT_EQ(p["env:ENDPOINT"], "https://me:<pass not set>@h");
  EXPECT_EQ(p["remote-variable:zeta"], "<zeta not set>");

  // An empty or absent value replaces nothing.
  inputs = {{"PORT", ""}};
  EXPECT_EQ(previews(BuildPerServerSchema(base::Context(), &sample(), "wx", {}, nullptr, inputs,
                                          {{"region", ""}}))["env:PORT"],
            "8080");
  inputs = {{"PORT", std::nullopt}};
  EXPECT_EQ(previews(BuildPerServerSchema(base::Context(), &sample(), "wx", {}, nullptr, inputs,
                                          {}))["env:PORT"],
            "8080");
  EXPECT_THAT(BuildPerServerSchema(base::Context(), nullptr, "wx", {}, nullptr, inputs, {}),
              IsEmpty());
}

// --- secret slots ------------------------------------------------------------------------

class FakeGetter final : public CatalogGetter {
 public:
  base::Result<CatalogEntry> GetEntry(const base::Context&, std::string_view source,
                                      std::string_view version,
                                      std::string_view registry) const override {
    asked = std::string(source) + "|" + std::string(version) + "|" + std::string(registry);
    return entry;
  }
  base::Result<CatalogEntry> entry;
  mutable std::string asked;
};

config::SecretSlot slot(std::string kind, std::string name) {
  config::SecretSlot s;
  s.path.kind = std::move(kind);
  s.path.name = std::move(name);
  return s;
}

TEST(ServerSecretSlotsTest, Sources) {
  FakeGetter getter;
  CatalogEntry entry;
  entry.execution.secret_slots = {slot("input", "API_KEY"), slot("header", "Authorization")};
  getter.entry = entry;

  config::Server custom;
  custom.secrets = config::TextList{"A", "B", "A"};
  ServerSecretSlotsResult got = ServerSecretSlots(base::Context(), &getter, custom);
  EXPECT_FALSE(got.found);
  EXPECT_THAT(paths(got.slots), ElementsAre("secret    A", "secret    B", "secret    A"));
  EXPECT_EQ(getter.asked, "");  // no source: the catalog is not asked

  config::Server catalog = custom;
  catalog.source = "acme/weather";
  catalog.version = "^1";
  catalog.registry = "https://r.example";
  catalog.secrets = config::TextList{"API_KEY", "EXTRA"};
  got = ServerSecretSlots(base::Context(), &getter, catalog);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(getter.asked, "acme/weather|^1|https://r.example");
  EXPECT_THAT(paths(got.slots),
              ElementsAre("input    API_KEY", "header    Authorization", "secret    EXTRA"));

  getter.entry = base::Fail(kErrSourceUnavailable);
  got = ServerSecretSlots(base::Context(), &getter, catalog);
  EXPECT_FALSE(got.found);
  EXPECT_THAT(paths(got.slots), ElementsAre("secret    API_KEY", "secret    EXTRA"));

  // An entry without slots and no secrets listed falls through too.
  getter.entry = CatalogEntry{};
  catalog.secrets.reset();
  got = ServerSecretSlots(base::Context(), &getter, catalog);
  EXPECT_FALSE(got.found);
  EXPECT_THAT(got.slots, IsEmpty());

  // Slots filled by resolution win without asking.
  catalog.secret_slots = {slot("secret", "R")};
  getter.asked.clear();
  got = ServerSecretSlots(base::Context(), &getter, catalog);
  EXPECT_TRUE(got.found);
  EXPECT_THAT(paths(got.slots), ElementsAre("secret    R"));
  EXPECT_EQ(getter.asked, "");
  EXPECT_FALSE(ServerSecretSlots(base::Context(), nullptr, custom).found);
}

}  // namespace
}  // namespace qov::registry
