/*
 * Checks the input, tools and version validators mostly through tables of cases, comparing
 * complete messages and lists. The helpers build schema fields, put key lists in a fixed order and
 * dig the text out of an answer. The version test uses a reader with a fixed configuration and a
 * fake catalog that records its calls, so it can tell which refusals happen before the catalog is
 * asked. Where an error has a sentinel, tests also check that it is still recognised behind the
 * longer message.
 */
#include "mgmt/input_checks.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "mgmt/secret_checks.h"
#include "mgmt/server_manager.h"
#include "mgmt/testing.h"

namespace qov::mgmt {
namespace {

using base::Error;
using registry::SettingsField;
using registry::VariableField;

// Fields are configurable, and required unless told otherwise, so ValidateRequiredInputs does not
// skip them by default. A test that wants a field skipped changes one property afterwards.
SettingsField field(std::string name, std::string kind, bool required = true) {
  SettingsField f;
  f.name = std::move(name);
  f.kind = std::move(kind);
  f.required = required;
  f.configurable = true;
  return f;
}

// Lets a test compare the reported keys without depending on the order in which the JSON members
// are walked.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Missing content or a missing text gives "", so a malformed answer shows up as a failed
// comparison with the expected text.
std::string textOf(const mcp::JsonObject& result) {
  std::string text;
  base::json::ForEachElement(result.Get("content").value_or("[]"), [&](std::string_view block) {
    text = base::json::AsString(base::json::Member(block, "text").value_or("")).value_or("");
    return false;
  });
  return text;
}

TEST(InputChecksTest, KnownInputs) {
  // One field of each kind. The destination belongs to neither map and must not disturb the
  // sorting of names into inputs and remote variables.
  const std::vector<SettingsField> schema = {
      field("API_URL", "env"), field("--port", "argument"), field("X-Org", "header"),
      field("tenant", "remote-variable"), field("", "destination")};
  // In the second row tenant and API_URL are both declared, but each is given on the wrong side,
  // so both are reported along with NOPE. The first row's "other" sits beside `variables`, not
  // inside, and passes.
  struct Case {
    const char* name;
    std::string inputs, remote;
    std::vector<std::string> want;
  } cases[] = {
      {"only declared keys",
       R"({"API_URL":"u","--port":{"value":"1"},"X-Org":"o"})",
       R"({"variables":{"tenant":"t"},"other":1})",
       {}},
      {"an input named after a remote variable is unknown",
       R"({"tenant":"t","NOPE":"x"})",
       R"({"variables":{"API_URL":"u"}})",
       {"inputs.NOPE", "inputs.tenant", "remote.variables.API_URL"}},
      {"both maps empty", "{}", "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sorted(ValidateKnownInputs(schema, c.inputs, c.remote)), c.want) << c.name;
  EXPECT_TRUE(ValidateKnownInputs({}, "", "{}").empty()) << "empty maps pass an empty schema";

  // The inputs group comes before the remote group.
  auto keys = ValidateKnownInputs({}, R"({"a":"1"})", R"({"variables":{"b":"2"}})");
  // Compared without sorting, unlike the table above, because here the order is what is being
  // tested.
  EXPECT_EQ(keys, (std::vector<std::string>{"inputs.a", "remote.variables.b"}));
  EXPECT_EQ(formatUnknownInputKeysError("acme/weather", keys),
            "Server acme/weather does not declare the following inputs in its catalog schema: "
            "inputs.a, remote.variables.b. Use qov__search_catalog to see the declared inputs.");
}

// The schema holds one field for each reason to skip or report, and the rows vary only what the
// client gives.
TEST(InputChecksTest, RequiredInputs) {
  // API_KEY, MODE and LEVEL appear in no expected list: the first is secret, the second not
  // configurable, and the third has a default.
  SettingsField secret = field("API_KEY", "env");
  secret.secret = true;
  SettingsField fixed = field("MODE", "env");
  fixed.configurable = false;
  SettingsField with_default = field("LEVEL", "env");
  with_default.default_ = "info";
  // The counterpart of LEVEL: it has a default as well, yet is expected as missing whenever the
  // client gives no value.
  SettingsField remote_default = field("tenant", "remote-variable");
  remote_default.default_ = "acme";
  remote_default.description = "tenant id";
  SettingsField port = field("PORT", "env");
  port.description = "listen port";
  SettingsField optional = field("OPT", "env", false);
  SettingsField templated = field("region_arg", "argument");
  templated.value_template = "--region={region}-{zone}";
  VariableField region;
  region.name = "region";
  region.required = true;
  region.description = "the region";
  // Copied from region, so zone is required too; only its name and description differ.
  VariableField zone = region;
  zone.name = "zone";
  zone.description = "the zone";
  VariableField zone_default = zone;
  zone_default.default_ = "a";
  templated.variables = {region, zone};
  // Kept out of the main schema, where zone must have no default so that its absence is reported.
  SettingsField templated_default = templated;
  templated_default.variables = {region, zone_default};

  // The expected lists follow this order, with tenant before PORT and the template's variables
  // last, and are compared as they come.
  const std::vector<SettingsField> schema = {
      secret,         fixed, with_default, field("", "destination"),
      remote_default, port,  optional,     templated};
  // In the last row region_arg has a direct value and both variables; the variables settle it.
  // PORT, which has no template, is missing because its value is empty.
  struct Case {
    const char* name;
    std::string inputs, remote;
    std::vector<MissingInput> want;
  } cases[] = {
      {"nothing given",
       "",
       "",
       {{"tenant", "remote-variable", "tenant id", ""},
        {"PORT", "env", "listen port", ""},
        {"region_arg", "argument", "the region", "region"},
        {"region_arg", "argument", "the zone", "zone"}}},
      {"a number given directly is no value; inside an object it is",
       R"({"PORT":8080,"region_arg":{"variables":{"region":"eu","zone":null}}})",
       R"({"variables":{"tenant":""}})",
       {{"tenant", "remote-variable", "tenant id", ""},
        {"PORT", "env", "listen port", ""},
        {"region_arg", "argument", "the zone", "zone"}}},
      {"everything given",
       R"({"PORT":{"value":8080},"region_arg":{"variables":{"region":"eu","zone":"b"}}})",
       R"({"variables":{"tenant":"t"}})",
       {}},
      {"an empty text value or a null value is no value",
       R"({"PORT":{"value":""},"region_arg":{"value":"x","variables":{"region":"eu","zone":"b"}}})",
       R"({"variables":{"tenant":"t"}})",
       {{"PORT", "env", "listen port", ""}}},
  };
  // Equality covers every member of MissingInput, so a wrong kind or description fails as well as
  // a wrong name.
  for (const Case& c : cases)
    EXPECT_EQ(ValidateRequiredInputs(schema, c.inputs, c.remote), c.want) << c.name;
  EXPECT_TRUE(ValidateRequiredInputs({templated_default},
                                     R"({"region_arg":{"variables":{"region":"eu"}}})", "")
                  .empty())
      << "one variable given, the other with a default";
}

// The answer's text is the same in every row of the table; only the secret part of the metadata
// depends on the checker and the dashboard URL.
TEST(InputChecksTest, MissingInputsAnswer) {
  registry::CatalogEntry entry;
  config::SecretSlot key;
  key.path.kind = "input";
  key.path.name = "API_KEY";
  entry.execution.secret_slots = {key};
  // The second input has no description, so its line must end at the closing bracket, without a
  // colon.
  const std::vector<MissingInput> missing = {{"PORT", "env", "listen port", ""},
                                             {"region_arg", "argument", "", "region"}};
  const std::vector<SettingsField> schema = {field("PORT", "env")};
  const std::string want_text =
      "Server acme/weather requires the following inputs before it can start:\n"
      "\n"
      "  PORT (env, required): listen port\n"
      "  region_arg.region (argument, required)\n"
      "\n"
      "Please ask the user for values and call qov__enable_server again with them under the "
      "inputs parameter.";
  // These stand for the two extremes: echoing the paths says none can be resolved, an empty list
  // says all can.
  auto none_stored = [](std::string_view, const std::vector<config::SecretPath>& p) { return p; };
  auto all_stored = [](std::string_view, const std::vector<config::SecretPath>&) {
    return std::vector<config::SecretPath>{};
  };
  // The secret members need both an unresolved slot and a page to send the user to. The last two
  // rows each take away one of these conditions.
  struct Case {
    const char* name;
    SecretChecker checker;
    std::string dashboard;
    bool secrets_shown;
  } cases[] = {
      {"a secret missing, with a page", none_stored, "http://localhost:5000", true},
      {"no checker counts every slot missing", nullptr, "http://localhost:5000", true},
      {"every slot stored", all_stored, "http://localhost:5000", false},
      {"no dashboard URL", none_stored, "", false},
  };
  for (const Case& c : cases) {
    mcp::JsonObject result = formatMissingInputsResponse("weather", "acme/weather", entry, schema,
                                                         c.checker, missing, c.dashboard);
    // Missing inputs are answered as a success, so the error mark must be absent altogether.
    EXPECT_FALSE(result.Has("isError")) << c.name;
    EXPECT_EQ(textOf(result), want_text) << c.name;
    // The metadata is compared as text, so the pieces are joined in the order of the keys: the two
    // secret members come before qov_server.
    std::string meta = R"({)";
    if (c.secrets_shown)
      meta +=
          R"("qov_missing_secrets":[{"name":"API_KEY","path":{"kind":"input","name":"API_KEY"}}],)"
          R"("qov_secret_url":"http://localhost:5000/servers/weather/secrets",)";
    meta += R"("qov_server":"weather",)"
            R"("qov_settings_schema":[{"name":"PORT","kind":"env","required":true,)"
            R"("secret":false,"configurable":true,"stored":false}],"qov_source":"acme/weather"})";
    EXPECT_EQ(result.Get("_meta").value_or(""), meta) << c.name;
  }
  // A URL is given and the checker is null, which would show secrets if there were a slot; with
  // none, only the alias and the source remain.
  mcp::JsonObject bare =
      formatMissingInputsResponse("weather", "acme/weather", {}, {}, nullptr, missing, "x");
  EXPECT_EQ(bare.Get("_meta").value_or(""),
            R"({"qov_server":"weather","qov_source":"acme/weather"})")
      << "no schema and no slots";
}

// Covers the three outcomes of ParseToolsPatch: cleared, replaced and refused.
TEST(InputChecksTest, ToolsPatch) {
  // `want` is compared only in rows that neither clear nor fail, so the others leave it at its
  // default. An empty `error` marks a row that must succeed.
  struct Case {
    const char* raw;
    bool clears;
    config::Tools want;
    std::string error;
  } cases[] = {
      {"null", true, {}, ""},
      {R"("null")", true, {}, ""},
      {"{}", false, {"enabled", std::nullopt, std::nullopt}, ""},
      {R"({"default":"disabled","enabled":["a"],"disabled":[],"other":1})",
       false,
       {"disabled", config::TextList{"a"}, config::TextList{}},
       ""},
      {R"({"default":"hidden"})",
       false,
       {},
       R"(invalid tools.default value: tools.default must be "enabled" or "disabled", got "hidden")"},
      {"42", false, {}, "invalid tools object: expected an object, got number"},
      {R"({"enabled":"a"})",
       false,
       {},
       "invalid tools object: enabled: expected an array of strings, got string"},
      {R"({"default":1})",
       false,
       {},
       "invalid tools object: default: expected a string, got number"},
      {"{", false, {}, "invalid tools object: invalid JSON"},
      {R"({"enabled":["a"],"disabled":["a"]})",
       false,
       {},
       R"(tool appears in multiple override lists: "a" in both enabled and disabled)"},
  };
  for (const Case& c : cases) {
    auto got = ParseToolsPatch(c.raw);
    // A refused row stops here, since the result holds no value to look at.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().Message(), c.error) << c.raw;
      continue;
    }
    ASSERT_TRUE(got) << c.raw << ": " << got.error().Message();
    // The outer result was checked above; this looks at the optional inside, which is empty only
    // when the override is cleared.
    EXPECT_EQ(!got->has_value(), c.clears) << c.raw;
    if (!c.clears) {
      EXPECT_EQ(**got, c.want) << c.raw;
    }
  }
  // The table compares only messages; this makes sure the sentinel is still found as the cause of
  // the longer error.
  EXPECT_TRUE(base::Is(ParseToolsPatch(R"({"default":"x"})").error(), kErrInvalidToolsDefault));
}

// The first three rows repeat a tool across the lists, within `enabled` and within `disabled`. The
// message names the list of the first sighting and then the list of the repeat, so one list can be
// named twice.
TEST(InputChecksTest, OverrideLists) {
  using L = std::optional<config::TextList>;
  struct Case {
    L enabled, disabled;
    std::string error;
  } cases[] = {
      {L{{"a", "b"}}, L{{"c", "a"}},
       R"(tool appears in multiple override lists: "a" in both enabled and disabled)"},
      {L{{"a", "a"}}, std::nullopt,
       R"(tool appears in multiple override lists: "a" in both enabled and enabled)"},
      {std::nullopt, L{{"x", "y", "x"}},
       R"(tool appears in multiple override lists: "x" in both disabled and disabled)"},
      {L{{"a"}}, L{{"b"}}, ""},
  };
  for (const Case& c : cases) {
    Error err = ValidateToolOverrideLists(c.enabled, c.disabled);
    EXPECT_EQ(err.Message(), c.error);
    // The row without a duplicate returns an empty error, which has no cause to test.
    if (err) {
      EXPECT_TRUE(base::Is(err, kErrToolInMultipleLists));
    }
  }
}

// Hands out whatever configuration the test puts in `cfg`. The scope is a default value because
// ValidateVersionRepin reads only Current().
class snapshotReader final : public ConfigReader {
 public:
  std::shared_ptr<const config::Config> Current() const override { return cfg; }
  config::Scope ScopeFor(std::string_view) const override { return {}; }
  std::shared_ptr<const config::Config> cfg;
};

// Walks the refusals in the order they are tried, then one success and one failure from the
// catalog itself.
TEST(InputChecksTest, VersionRepin) {
  auto cfg = std::make_shared<config::Config>();
  config::Server catalog_server;
  catalog_server.source = "acme/weather";
  catalog_server.registry = "https://reg.example";
  // Has a command but no source, and the empty source is what makes the version check refuse it.
  config::Server custom;
  custom.command = "run";
  cfg->servers = config::ServerMap{{"weather", catalog_server}, {"mine", custom}};
  snapshotReader reader;
  reader.cfg = cfg;
  testing::FakeCatalog catalog;
  catalog.entry.version = "2.0.0";
  catalog.entry.warnings = {"deprecated"};
  const base::Context ctx = base::Context::Background();

  // Rows pair a fault with otherwise good arguments, except the first: its alias is unknown too,
  // which proves that the empty version is tested before the alias.
  struct Case {
    const char* name;
    std::string alias, version;
    const ConfigReader* config;
    const registry::CatalogGetter* catalog;
    std::string error;
    const Error* sentinel;
  } cases[] = {
      {"empty version, even for an unknown alias", "nobody", "", &reader, &catalog,
       "version must be a non-empty semver constraint", &kErrVersionEmpty},
      {"no catalog", "weather", "^2", &reader, nullptr, "schema unavailable",
       &kErrSchemaUnavailable},
      {"no reader", "weather", "^2", nullptr, &catalog, "schema unavailable",
       &kErrSchemaUnavailable},
      {"unknown alias", "nobody", "^2", &reader, &catalog, R"(server not found: "nobody")",
       &kErrServerNotFound},
      {"custom server", "mine", "^2", &reader, &catalog,
       R"(version applies only to registry-sourced servers: "mine")", &kErrVersionNotRegistry},
      {"not a constraint", "weather", "not a version", &reader, &catalog,
       R"(version must be a valid semver constraint: "not a version")", &kErrVersionInvalid},
  };
  for (const Case& c : cases) {
    auto got = ValidateVersionRepin(ctx, c.alias, c.version, c.config, c.catalog);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << c.name;
  }
  // The fake gathers calls over the whole table, so this must stay ahead of the successful call
  // below.
  EXPECT_TRUE(catalog.Calls().empty()) << "no refusal asks the catalog";

  auto ok = ValidateVersionRepin(ctx, "weather", "^2", &reader, &catalog);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->entry.version, "2.0.0");
  // The warnings are handed over beside the entry, so a caller need not look inside it for them.
  EXPECT_EQ(ok->warnings, std::vector<std::string>{"deprecated"});
  // The recorded call shows that the source and registry come from the configured server, and that
  // the constraint "^2" reaches the catalog unresolved.
  EXPECT_EQ(
      catalog.Calls(),
      (std::vector<testing::FakeCatalog::Call>{{"acme/weather", "^2", "https://reg.example"}}));

  // From here on the fake fails, while the alias and constraint stay acceptable, so the error can
  // only come from the catalog.
  const Error unsatisfied = Error::New("no version satisfies");
  catalog.error = unsatisfied;
  auto failed = ValidateVersionRepin(ctx, "weather", "^9", &reader, &catalog);
  ASSERT_FALSE(failed);
  // Tests for the same error, not merely one that has it as a cause, so adding a wrapper in
  // ValidateVersionRepin would fail here.
  EXPECT_TRUE(failed.error().SameAs(unsatisfied)) << "the catalog's error comes back unchanged";
}

}  // namespace
}  // namespace qov::mgmt
