/*
 * These tests pin the exact text and JSON that the settings presentation functions produce, as
 * nearly all expectations compare whole strings. Small builders make slots and fields holding just
 * what a case needs, and missingOnly plays the secret checker by answering from a set of display
 * names. The last test runs a catalog entry and a configured server through enrichSettingsSchema,
 * with a fake config reader and a lister that records its arguments, so the alias and scope handed
 * on are checked along with the previews.
 */
#include "mgmt/settings_presentation.h"

#include <gtest/gtest.h>

namespace qov::mgmt {
namespace {

using registry::SettingsField;
using registry::VariableField;

// Taken from the registry constant, so the expectations follow the mask if its text changes.
const std::string kMask(registry::kSecretMask);

// The name is the second argument here but the last member in the path's initializer, after kind,
// input, header and variable. All five are strings, so a swapped pair would still compile and only
// show up as a wrong label.
config::SecretSlot slot(std::string kind, std::string name = "", std::string input = "",
                        std::string header = "", std::string variable = "") {
  config::SecretSlot s;
  s.path = {std::move(kind), std::move(input), std::move(header), std::move(variable),
            std::move(name)};
  return s;
}

// Fields start out configurable because the configured-inputs block leaves fixed ones out; a test
// that needs a fixed field clears the flag itself.
SettingsField field(std::string name, std::string kind) {
  SettingsField f;
  f.name = std::move(name);
  f.kind = std::move(kind);
  f.configurable = true;
  return f;
}

// A checker that reports the paths named in `missing` (by display name) as unresolvable.
SecretChecker missingOnly(std::set<std::string> missing) {
  // The set is captured by value, so the checker stays valid after missingOnly returns. It gives
  // back the unresolvable paths in the order they came, and an empty result means that every path
  // resolves.
  return [missing](std::string_view, const std::vector<config::SecretPath>& paths) {
    std::vector<config::SecretPath> out;
    for (const auto& p : paths) {
      // Display names are computed from slots, so the bare path is wrapped in one first. A path
      // with input cfg and variable key is therefore matched as "cfg.key", not by its name member.
      config::SecretSlot s;
      s.path = p;
      if (missing.contains(secretSlotDisplayName(s))) out.push_back(p);
    }
    return out;
  };
}

TEST(SettingsPresentationTest, SchemaMetaCarriesTheFixedKeysAndOnlyNonEmptyOptionalOnes) {
  // An empty schema yields empty text, unlike an empty slot list, which yields "[]".
  EXPECT_EQ(settingsSchemaToMeta({}), "") << "an empty schema gives no list";

  SettingsField plain = field("LOG_LEVEL", "env");
  plain.configurable = false;
  // The url and the argument source are set here but missing from the expected JSON, which shows
  // that they are not passed on to the client.
  plain.url = "https://never.shown";
  plain.argument_source = "package";
  SettingsField full = field("Authorization", "header");
  full.required = true;
  full.secret = true;
  full.stored = true;
  full.description = "auth";
  full.preview = "Bearer x";
  full.default_ = "d";
  full.format = "string";
  full.choices = {"a", "b"};
  full.placeholder = "p";
  full.repeated = true;
  full.argument_type = "named";
  full.value_hint = "hint";
  full.value = "v";
  full.value_template = "Bearer {token}";
  VariableField token;
  token.name = "token";
  token.secret = true;
  // A variable's placeholder is dropped although the field's own placeholder is kept, so the two
  // key sets must not be merged.
  token.placeholder = "never shown";
  token.description = "the token";
  token.choices = {"x"};
  full.variables = {token};

  // The first field shows the six keys that are present even when false. The second shows the
  // optional keys in their fixed order, which matters because the JSON is compared as text.
  EXPECT_EQ(settingsSchemaToMeta({plain, full}),
            R"([{"name":"LOG_LEVEL","kind":"env","required":false,"secret":false,)"
            R"("configurable":false,"stored":false},)"
            R"({"name":"Authorization","kind":"header","required":true,"secret":true,)"
            R"("configurable":true,"stored":true,"description":"auth","preview":"Bearer x",)"
            R"("default":"d","format":"string","choices":["a","b"],"placeholder":"p",)"
            R"("repeated":true,"argumentType":"named","valueHint":"hint","value":"v",)"
            R"("valueTemplate":"Bearer {token}","variables":[{"name":"token","required":false,)"
            R"("secret":true,"stored":false,"description":"the token","choices":["x"]}]}])");
}

TEST(SettingsPresentationTest, SlotsAreShownUnderTheirDisplayNames) {
  // The rows cover the six slot kinds. Plain kinds are labelled by the path's name, while input
  // region_arg with variable region becomes "region_arg.region". A remote variable has no owner in
  // its path, so the variable alone is the label. Empty path members are dropped, which leaves two
  // or three keys per path.
  struct Case {
    config::SecretSlot slot;
    std::string name, meta;
  } cases[] = {
      {slot("secret", "API_TOKEN"), "API_TOKEN",
       R"({"name":"API_TOKEN","path":{"kind":"secret","name":"API_TOKEN"}})"},
      {slot("input", "KEY"), "KEY", R"({"name":"KEY","path":{"kind":"input","name":"KEY"}})"},
      {slot("header", "X-Key"), "X-Key",
       R"({"name":"X-Key","path":{"kind":"header","name":"X-Key"}})"},
      {slot("input.variable", "", "region_arg", "", "region"), "region_arg.region",
       R"({"name":"region_arg.region","path":{"kind":"input.variable","input":"region_arg","variable":"region"}})"},
      {slot("header.variable", "", "", "Authorization", "token"), "Authorization.token",
       R"({"name":"Authorization.token","path":{"kind":"header.variable","header":"Authorization","variable":"token"}})"},
      {slot("remote.variable", "", "", "", "tenant"), "tenant",
       R"({"name":"tenant","path":{"kind":"remote.variable","variable":"tenant"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secretSlotDisplayName(c.slot), c.name);
    EXPECT_EQ(secretSlotsToMeta({c.slot}), "[" + c.meta + "]");
  }
  EXPECT_EQ(secretSlotsToMeta({}), "[]");
}

TEST(SettingsPresentationDeathTest, AnUnknownSlotKindIsAnInternalFault) {
  // The call runs in a child process, and the text is matched as a pattern against what that
  // process wrote to stderr before it died.
  EXPECT_DEATH((void)secretSlotDisplayName(slot("bogus", "x")),
               "mgmt: unhandled SecretKind: \"bogus\"");
}

TEST(SettingsPresentationTest, FieldPreviews) {
  SettingsField secret = field("API_KEY", "env");
  secret.secret = true;
  SettingsField templated = field("Authorization", "header");
  templated.value_template = "Bearer {token}";
  templated.preview = "Bearer <token not set>";
  SettingsField plain = field("PORT", "env");
  SettingsField with_default = plain;
  with_default.default_ = "8080";
  SettingsField with_preview = with_default;
  with_preview.preview = "9090";

  const RequestInputValues given = {{"API_KEY", "sk-live"}, {"PORT", "7070"}};
  // An empty text counts as no value given, so PORT falls through to its default 8080 rather than
  // showing a blank.
  const RequestInputValues empty_given = {{"PORT", ""}};
  const SecretNameSet resolved = {"API_KEY"};
  struct Case {
    const char* name;
    // The rows hold references and pointers, so the fields, maps and set above must outlive the
    // table.
    const SettingsField& f;
    const RequestInputValues* values;
    const SecretNameSet* resolved;
    std::string want;
  } cases[] = {
      {"a secret the request gave is masked, never shown", secret, &given, nullptr, kMask},
      {"a plain value the request gave", plain, &given, nullptr, "7070"},
      {"an empty request value does not count", with_default, &empty_given, nullptr, "8080"},
      {"a template shows its preview", templated, &given, nullptr, "Bearer <token not set>"},
      {"a resolved secret is masked", secret, nullptr, &resolved, kMask},
      {"an unresolved secret says so", secret, nullptr, nullptr, "<API_KEY not set>"},
      {"preview before default", with_preview, nullptr, nullptr, "9090"},
      {"default", with_default, nullptr, nullptr, "8080"},
      {"nothing", plain, nullptr, nullptr, "(unset)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(renderFieldPreviewWithUserSettings(c.f, c.values, c.resolved), c.want) << c.name;
}

TEST(SettingsPresentationTest, ConfiguredInputsBlock) {
  SettingsField key = field("API_KEY", "env");
  key.secret = true;
  SettingsField port = field("PORT", "env");
  port.default_ = "8080";
  SettingsField fixed = field("MODE", "env");
  fixed.configurable = false;
  fixed.value = "prod";
  // A destination is left out of the block even though the builder made it configurable; its kind
  // decides, not the flag.
  SettingsField destination = field("", "destination");
  const std::vector<config::SecretSlot> slots = {slot("input", "API_KEY")};

  // The lines follow field order. API_KEY resolves because the checker reports nothing missing,
  // and that one resolved slot also brings the closing keychain sentence.
  EXPECT_EQ(narrateConfiguredInputs({key, port, fixed, destination}, slots, nullptr,
                                    missingOnly({}), "srv"),
            "Configured inputs:\n  API_KEY: " + kMask +
                "\n  PORT: 8080\n\nAPI credentials resolved from keychain.");
  // With the only slot unresolved, the keychain sentence goes away together with the blank line
  // before it.
  EXPECT_EQ(narrateConfiguredInputs({key, port}, slots, nullptr, missingOnly({"API_KEY"}), "srv"),
            "Configured inputs:\n  API_KEY: <API_KEY not set>\n  PORT: 8080");
  EXPECT_EQ(narrateConfiguredInputs({fixed, destination}, slots, nullptr, nullptr, "srv"), "")
      << "only destinations and fixed values: no block at all";
}

TEST(SettingsPresentationTest, MissingSecretsBlock) {
  SettingsField key = field("API_KEY", "env");
  key.secret = true;
  key.required = true;
  key.description = "the key";
  SettingsField auth = field("Authorization", "header");
  auth.value_template = "Bearer {token}";
  // The empty preview is deliberate input: a templated field still gets its "Will render as:"
  // line, with nothing after the space.
  auth.preview = "";
  VariableField token;
  token.name = "token";
  token.format = "string";
  token.description = "API token";
  token.default_ = "t0";
  auth.variables = {token};
  SettingsField region = field("REGION", "env");
  region.default_ = "eu";

  // The header.variable slot's display name (Authorization.token) names no field; its
  // path has no name either, so it is narrated bare. The "input" slot named REGION
  // finds its field by name.
  config::SecretSlot by_header = slot("header.variable", "", "", "Authorization", "token");
  config::SecretSlot by_path_name = slot("input", "Authorization");
  // The order is that of the slots, not of the fields. OTHER matches no field and so gets a bare
  // line, while REGION is neither secret nor described and shows its default both beside the kind
  // and as the rendered value.
  EXPECT_EQ(narrateMissingSecrets({slot("input", "API_KEY"), by_header, by_path_name,
                                   slot("input", "REGION"), slot("secret", "OTHER")},
                                  {key, auth, region}),
            "  API_KEY (env, required): the key\n"
            "     Will render as: <API_KEY not set>\n"
            "  Authorization.token\n"
            "  Authorization (header)\n"
            "     Template: Bearer {token}\n"
            "     Variables:\n"
            "       token (string): API token\n"
            "         Default: t0\n"
            "     Will render as: \n"
            "  REGION (env) (default: eu)\n"
            "     Will render as: eu\n"
            "  OTHER\n");
  EXPECT_EQ(narrateMissingSecrets({}, {key}), "");
}

TEST(SettingsPresentationTest, MissingSlotFoundThroughItsPathName) {
  SettingsField f = field("API_KEY", "env");
  f.secret = true;
  // The display name (cfg.key) names no field; the path's name does.
  config::SecretSlot s = slot("input.variable", "API_KEY", "cfg", "", "key");
  // The heading uses the slot's display name, cfg.key, but the rendered value uses the field's own
  // name, API_KEY.
  EXPECT_EQ(narrateMissingSecrets({s}, {f}),
            "  cfg.key (env)\n     Will render as: <API_KEY not set>\n");
}

// Current gives no configuration, so the previews in the test below can only come from the server
// passed in. ScopeFor returns the same scope whatever the alias.
class fakeReader final : public ConfigReader {
 public:
  std::shared_ptr<const config::Config> Current() const override { return nullptr; }
  config::Scope ScopeFor(std::string_view) const override { return scope; }
  config::Scope scope;
};

// Reports every slot as stored, one flag per slot as the caller expects. ListStored is const, so
// the members that record its arguments have to be mutable.
class recordingLister final : public registry::StoredLister {
 public:
  std::vector<bool> ListStored(const base::Context&, std::string_view alias,
                               const std::vector<config::SecretSlot>& slots,
                               const config::Scope& scope) const override {
    seen_alias = std::string(alias);
    seen_scope = scope;
    return std::vector<bool>(slots.size(), true);
  }
  mutable std::string seen_alias;
  mutable config::Scope seen_scope;
};

TEST(SettingsPresentationTest, PerServerSchemaTakesTheAliasScopeAndConfiguredValues) {
  registry::CatalogEntry entry;
  SettingsField key = field("API_KEY", "env");
  key.secret = true;
  SettingsField region = field("REGION", "env");
  SettingsField tenant = field("tenant", "remote-variable");
  entry.settings_schema = {key, region, tenant};
  entry.execution.secret_slots = {slot("input", "API_KEY")};
  entry.all_secret_slots = entry.execution.secret_slots;

  config::Server server;
  server.inputs = std::map<std::string, config::InputConfig>{{"REGION", {"us-east", {}}}};
  server.remote = config::RemoteConfig{config::ValueTable{{"tenant", config::Value::Float(7)}}};

  fakeReader reader;
  reader.scope = config::ScopeFromProjectID("abcd");
  recordingLister lister;
  const base::Context ctx = base::Context::Background();
  auto schema = enrichSettingsSchema(ctx, &reader, &lister, &entry, "srv", &server);
  ASSERT_EQ(schema.size(), 3u);
  EXPECT_TRUE(schema[0].stored);
  EXPECT_EQ(schema[0].preview, kMask);
  EXPECT_EQ(schema[1].preview, "us-east");
  // The expected text comes from the same conversion helper, so the test does not fix how a float
  // is spelled.
  EXPECT_EQ(schema[2].preview, config::CoerceToString(config::Value::Float(7)));
  EXPECT_EQ(lister.seen_alias, "srv");
  EXPECT_EQ(lister.seen_scope, reader.scope);

  EXPECT_TRUE(enrichSettingsSchema(ctx, &reader, &lister, nullptr, "srv", &server).empty());
  (void)enrichSettingsSchema(ctx, nullptr, &lister, &entry, "srv", nullptr);
  // The first call left the project scope in the lister, so this needs the last call to reach it
  // with a default scope.
  EXPECT_EQ(lister.seen_scope, config::Scope()) << "no reader: the global scope";
}

}  // namespace
}  // namespace qov::mgmt
