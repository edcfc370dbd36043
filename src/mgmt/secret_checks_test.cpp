/*
 * Tests the secret detection, stripping and validation functions, mostly through tables of cases
 * run in a loop that prints the case on failure. Small builders make the secret paths, settings
 * fields and variables the cases need, and errorText reduces an optional error result to a string
 * that can be compared. The stripping tests check the returned list and also the exact text left
 * in each map, because the functions change their arguments in place. Only the schema test needs a
 * catalog, and it uses a fake that records its calls.
 */
#include "mgmt/secret_checks.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "mgmt/testing.h"

namespace qov::mgmt {
namespace {

// Takes its argument by value so it can sort a copy and leave the caller's list alone.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The parameters are not in the order of the struct's members: `name` comes second here because
// most cases set just kind and name, and the return line puts the values in member order. An
// argument left out gives an empty member.
config::SecretPath path(std::string kind, std::string name = "", std::string input = "",
                        std::string header = "", std::string variable = "") {
  return {std::move(kind), std::move(input), std::move(header), std::move(variable),
          std::move(name)};
}

// The text of an error result, or "" for none.
std::string errorText(const std::optional<mcp::JsonObject>& result) {
  if (!result) return "";
  // A result that is present but not marked as an error fails the test here, even if its text is
  // the expected one.
  EXPECT_EQ(result->Get("isError").value_or(""), "true");
  auto content = result->Get("content");
  std::string text;
  base::json::ForEachElement(content.value_or("[]"), [&](std::string_view block) {
    text = base::json::AsString(base::json::Member(block, "text").value_or("")).value_or("");
    return false;
  });
  return text;
}

TEST(SecretChecksTest, EnvKeyReasons) {
  // The rows fix the order of the checks as well as the reasons: "A B=C" breaks two rules and must
  // report the '='. The accented letter in UTF-8 shows that bytes outside ASCII do not count as
  // letters.
  struct Case {
    std::string key, want;
  } cases[] = {
      {"", "must not be empty"},
      {"A=B", "must not contain '='"},
      {"A B=C", "must not contain '='"},
      {"MY VAR", "must not contain whitespace"},
      {"MY\tVAR", "must not contain whitespace"},
      {"MY\vVAR", "must not contain whitespace"},
      {"1ABC", "must match [A-Za-z_][A-Za-z0-9_]*"},
      {"MY-VAR", "must match [A-Za-z_][A-Za-z0-9_]*"},
      {"CAF\xc3\x89", "must match [A-Za-z_][A-Za-z0-9_]*"},
      {"MY\xc2\xa0VAR", "must match [A-Za-z_][A-Za-z0-9_]*"},  // no-break space is not ASCII
      {"_X1", ""},
      {"lower_case", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EnvKeyReason(c.key), c.want) << c.key;
}

TEST(SecretChecksTest, DetectsSecretLookingKeys) {
  // LOG_LEVEL is the only key that must survive. MONKEY_NAME and PASSKEY_HINT are there because
  // the match is on any part of the name, and Client_Secret because it ignores case.
  config::TextMap env = {{"API_KEY", "a"},           {"SERVICE_TOKEN", "b"}, {"DB_PASSWORD", "c"},
                         {"CLOUD_CREDENTIALS", "d"}, {"LOG_LEVEL", "e"},     {"PASSKEY_HINT", "f"},
                         {"Client_Secret", "g"},     {"MONKEY_NAME", "h"}};
  // Listed in byte order to match sorted(): upper case comes before lower case, so
  // CLOUD_CREDENTIALS stands before Client_Secret.
  const std::vector<std::string> want = {"API_KEY",      "CLOUD_CREDENTIALS", "Client_Secret",
                                         "DB_PASSWORD",  "MONKEY_NAME",       "PASSKEY_HINT",
                                         "SERVICE_TOKEN"};
  EXPECT_EQ(sorted(DetectSecretKeys(env)), want);
  EXPECT_TRUE(DetectSecretKeys({}).empty());

  // This must follow the detection check, since it deletes the keys from the same map.
  EXPECT_EQ(sorted(StripSecretValues(env)), want);
  EXPECT_EQ(env, (config::TextMap{{"LOG_LEVEL", "e"}}));
}

TEST(SecretChecksTest, HeaderPlaceholders) {
  // The second row gives the headers in reverse order to show that the map's own order decides.
  // The rows for "${}", an unclosed brace and a nested "${" cover the three ways a placeholder can
  // be malformed; only the nested one yields a name, cut at the first "}".
  struct Case {
    const char* name;
    config::TextMap headers;
    std::vector<std::string> want;
  } cases[] = {
      {"names in order of first appearance",
       {{"Authorization", "Bearer ${API_TOKEN}"}, {"X-Org", "${ORG}-${API_TOKEN}"}},
       {"API_TOKEN", "ORG"}},
      {"headers visited by name, not by value",
       {{"B", "${SECOND}"}, {"A", "${FIRST}"}},
       {"FIRST", "SECOND"}},
      {"nothing between the braces", {{"A", "${}"}}, {}},
      {"no braces", {{"A", "$API_TOKEN"}}, {}},
      {"unclosed", {{"A", "${OPEN and ${X"}}, {}},
      {"an empty placeholder before a real one", {{"A", "${}${REAL}"}}, {"REAL"}},
      {"the first closing brace ends the name", {{"A", "${a${b}c}"}}, {"a${b"}},
      {"no headers", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectHeaderSecrets(c.headers), c.want) << c.name;
}

TEST(SecretChecksTest, EnvValidationResults) {
  // The valid entry beside the bad one shows that the message names the key at fault.
  EXPECT_EQ(errorText(validateEnvKeys({{"GOOD", "1"}, {"BAD-KEY", "2"}})),
            "invalid env key \"BAD-KEY\": must match [A-Za-z_][A-Za-z0-9_]*");
  EXPECT_EQ(errorText(validateEnvKeys({{"GOOD", "1"}})), "");

  const std::string control =
      "must not contain control characters (newline, carriage return, or null)";
  EXPECT_EQ(errorText(validateEnvValues({{"A", "line\nbreak"}})),
            "invalid env value for key \"A\": " + control);
  EXPECT_EQ(errorText(validateEnvValues({{"A", "cr\r"}})),
            "invalid env value for key \"A\": " + control);
  // The length 5 is needed to get the NUL and the "x" after it into the string; from the literal
  // alone it would end at "nul".
  EXPECT_EQ(errorText(validateEnvValues({{"A", std::string("nul\0x", 5)}})),
            "invalid env value for key \"A\": " + control);
  // A tab and the byte 0x01 are accepted: only the three characters named in the message are
  // refused.
  EXPECT_EQ(errorText(validateEnvValues({{"A", "tab\tand\x01 other controls"}})), "");

  // A null value skips the value check but not the key check, so "bad key" is refused even with
  // null. The array is refused because its text form holds the escaped line feed of its element,
  // and text that is not JSON yields no error.
  struct Case {
    const char* env;
    std::string want;
  } any[] = {
      {R"({"A":null,"B":"fine","PORT":8080,"ON":true})", ""},
      {R"({"A":"two\nlines"})", "invalid env value for key \"A\": " + control},
      {R"({"bad key":null})", "invalid env key \"bad key\": must not contain whitespace"},
      {R"({"NESTED":["a\nb"]})", "invalid env value for key \"NESTED\": " + control},
      {"not json", ""},
  };
  for (const Case& c : any) EXPECT_EQ(errorText(validateEnvAny(c.env)), c.want) << c.env;
}

TEST(SecretChecksTest, AddTransports) {
  // `json_config` is what is passed in, `direct` and `json` are what must come back. In the last
  // row both come back true next to the error, so a refusal does not hide what was given.
  struct Case {
    const char* name;
    std::string command, url, image;
    bool json_config;
    bool direct, json;
    std::string error;
  } cases[] = {
      {"nothing at all", "", "", "", false, false, false, ""},
      {"json_config alone", "", "", "", true, false, true, ""},
      {"url alone", "", "https://x", "", false, true, false, ""},
      {"command with image", "run", "", "img", false, true, false, ""},
      {"url with image", "", "https://x", "img", false, true, false,
       "url is mutually exclusive with command and image"},
      {"url with command", "run", "https://x", "", false, true, false,
       "url is mutually exclusive with command and image"},
      {"json_config with url", "", "https://x", "", true, true, true,
       "json_config is mutually exclusive with command, url, and image"},
  };
  for (const Case& c : cases) {
    // Inside this test's body the name AddTransports still means the result struct, because the
    // class made by the TEST macro has a longer name.
    AddTransports got = validateAddTransports(c.command, c.url, c.image, c.json_config);
    EXPECT_EQ(got.direct, c.direct) << c.name;
    EXPECT_EQ(got.json_config, c.json) << c.name;
    EXPECT_EQ(errorText(got.error), c.error) << c.name;
  }
}

// Builds a settings field with just the members the stripping code reads; without the last
// argument the field has no template variables.
registry::SettingsField field(std::string name, std::string kind, bool secret,
                              std::vector<registry::VariableField> variables = {}) {
  registry::SettingsField f;
  f.name = std::move(name);
  f.kind = std::move(kind);
  f.secret = secret;
  f.variables = std::move(variables);
  return f;
}
// The `secret` flag here belongs to the variable alone, so a secret variable can sit in a field
// that is not secret.
registry::VariableField variable(std::string name, bool secret) {
  registry::VariableField v;
  v.name = std::move(name);
  v.secret = secret;
  return v;
}

TEST(SecretChecksTest, StripFieldSecrets) {
  // Each row gives both maps before and after the call. An empty string stands for an absent map
  // and must stay empty, while a map that loses its last member must become "{}". The row with the
  // number 5 shows that a value of another type is neither removed nor reported, and the "URL" row
  // fixes the order of own value before variables.
  struct Case {
    const char* name;
    registry::SettingsField field;
    std::string inputs, remote;
    std::string want_inputs, want_remote;
    std::vector<DetectedSchemaSecret> want;
  } cases[] = {
      {"env field given as an object holding only value",
       field("API_KEY", "env", true),
       R"({"API_KEY":{"value":"sk"},"OTHER":"x"})",
       "",
       R"({"OTHER":"x"})",
       "",
       {{"API_KEY", path("input", "API_KEY")}}},
      {"env field with value and variables keeps the variables",
       field("API_KEY", "env", true),
       R"({"API_KEY":{"value":"sk","variables":{"v":1}}})",
       "",
       R"({"API_KEY":{"variables":{"v":1}}})",
       "",
       {{"API_KEY", path("input", "API_KEY")}}},
      {"env field given as a plain text",
       field("API_KEY", "env", true),
       R"({"API_KEY":"sk"})",
       "",
       "{}",
       "",
       {{"API_KEY", path("input", "API_KEY")}}},
      {"argument field",
       field("--token", "argument", true),
       R"({"--token":"t"})",
       "",
       "{}",
       "",
       {{"--token", path("input", "--token")}}},
      {"header field",
       field("X-Api-Key", "header", true),
       R"({"X-Api-Key":"k"})",
       "",
       "{}",
       "",
       {{"X-Api-Key", path("header", "X-Api-Key")}}},
      {"a field that is not secret keeps its value",
       field("LEVEL", "env", false),
       R"({"LEVEL":"debug"})",
       "",
       R"({"LEVEL":"debug"})",
       "",
       {}},
      {"a number is not a plain text value",
       field("API_KEY", "env", true),
       R"({"API_KEY":5})",
       "",
       R"({"API_KEY":5})",
       "",
       {}},
      {"template header variable",
       field("Authorization", "header", false, {variable("token", true), variable("org", false)}),
       R"({"Authorization":{"variables":{"token":"t","org":"o"}}})",
       "",
       R"({"Authorization":{"variables":{"org":"o"}}})",
       "",
       {{"Authorization / token", path("header.variable", "", "", "Authorization", "token")}}},
      {"template input variable, the last one",
       field("DSN", "env", false, {variable("password", true)}),
       R"({"DSN":{"variables":{"password":"p"}}})",
       "",
       "{}",
       "",
       {{"DSN / password", path("input.variable", "", "DSN", "", "password")}}},
      {"own value first, then the variables",
       field("URL", "argument", true, {variable("pw", true)}),
       R"({"URL":{"value":"v","variables":{"pw":"p"}}})",
       "",
       "{}",
       "",
       {{"URL", path("input", "URL")}, {"URL / pw", path("input.variable", "", "URL", "", "pw")}}},
      {"remote variable",
       field("tenant_key", "remote-variable", true),
       "",
       R"({"variables":{"tenant_key":"k","region":"eu"}})",
       "",
       R"({"variables":{"region":"eu"}})",
       {{"tenant_key", path("remote.variable", "", "", "", "tenant_key")}}},
      {"the last remote variable takes the table along",
       field("k", "remote-variable", true),
       "",
       R"({"variables":{"k":1}})",
       "",
       "{}",
       {{"k", path("remote.variable", "", "", "", "k")}}},
      {"destination rows hold no secret",
       field("", "destination", true),
       R"({"":"x"})",
       "",
       R"({"":"x"})",
       "",
       {}},
      {"absent maps", field("API_KEY", "env", true), "", "", "", "", {}},
  };
  for (const Case& c : cases) {
    // Fresh copies are made because the call edits its arguments, while the row itself is const.
    base::json::RawJson inputs = c.inputs, remote = c.remote;
    // This has to run before the two checks below, which look at what it left in the maps.
    EXPECT_EQ(StripFieldSecrets(c.field, inputs, remote), c.want) << c.name;
    EXPECT_EQ(inputs, c.want_inputs) << c.name;
    EXPECT_EQ(remote, c.want_remote) << c.name;
  }
}

TEST(SecretChecksTest, StripInputVariable) {
  // The value of "x" is an array to show that a variable is removed whatever its type, unlike an
  // input's own value.
  base::json::RawJson inputs = R"({"A":{"value":"v","variables":{"x":[1,2],"y":"keep"}},"B":"t"})";
  EXPECT_TRUE(StripInputVariable(inputs, "A", "x"));
  EXPECT_EQ(inputs, R"({"A":{"value":"v","variables":{"y":"keep"}},"B":"t"})");
  // The first call already removed "x", so a repeat finds nothing and reports false.
  EXPECT_FALSE(StripInputVariable(inputs, "A", "x"));
  EXPECT_FALSE(StripInputVariable(inputs, "B", "x"));  // a plain value has no variables
  EXPECT_FALSE(StripInputVariable(inputs, "C", "x"));
  // Removing the last variable also drops `variables`, but "A" itself stays because it still has
  // its `value`.
  EXPECT_TRUE(StripInputVariable(inputs, "A", "y"));
  EXPECT_EQ(inputs, R"({"A":{"value":"v"},"B":"t"})");
}

TEST(SecretChecksTest, SchemaSecrets) {
  testing::FakeCatalog catalog;
  catalog.entry.version = "1.4.0";
  // One secret field, one plain field with a secret variable and one field with no secret at all,
  // so that the last can be seen to survive.
  catalog.entry.settings_schema = {
      field("API_KEY", "env", true),
      field("Authorization", "header", false, {variable("token", true)}),
      field("LEVEL", "env", false)};
  config::SecretSlot slot;
  slot.path = path("secret", "API_KEY");
  config::SecretSlot extra;
  extra.path = path("secret", "EXTRA");
  // This slot has a variable but no name, so it must add nothing to the declared names.
  config::SecretSlot variable_slot;
  variable_slot.path = path("remote.variable", "", "", "", "v");
  catalog.entry.all_secret_slots = {slot, extra, variable_slot};

  base::json::RawJson inputs =
      R"({"API_KEY":"sk","Authorization":{"variables":{"token":"t"}},"LEVEL":"debug"})";
  base::json::RawJson remote;
  // The version asked for is a range, to tell it apart from the entry's own version checked below.
  auto got = stripSchemaSecrets(base::Context::Background(), &catalog, "team/weather", "^1", inputs,
                                "https://reg", remote);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(
      got->detected,
      (std::vector<DetectedSchemaSecret>{
          {"API_KEY", path("input", "API_KEY")},
          {"Authorization / token", path("header.variable", "", "", "Authorization", "token")}}));
  // A name declared both as a field and as a slot appears once; variable slots add none.
  EXPECT_EQ(got->declared_names,
            (std::vector<std::string>{"API_KEY", "Authorization / token", "EXTRA"}));
  EXPECT_EQ(got->version, "1.4.0");
  EXPECT_EQ(inputs, R"({"LEVEL":"debug"})");
  // Exactly one lookup is expected for the whole schema, with source, version and registry passed
  // on unchanged. The check stands before the later call on the same fake, which would add to the
  // list.
  EXPECT_EQ(catalog.Calls(),
            (std::vector<testing::FakeCatalog::Call>{{"team/weather", "^1", "https://reg"}}));
  EXPECT_TRUE(declaredSecretNames(nullptr).empty());

  // An empty source asks nobody, not even a missing catalog.
  base::json::RawJson untouched = R"({"API_KEY":"sk"})";
  // The null catalog would give an error for any other source, so success proves that the empty
  // source is checked first.
  auto none =
      stripSchemaSecrets(base::Context::Background(), nullptr, "", "", untouched, "", remote);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->detected.empty() && none->declared_names.empty() && none->version.empty());
  EXPECT_EQ(untouched, R"({"API_KEY":"sk"})");

  // The same null catalog with a source that is not empty now gives the error.
  auto unwired =
      stripSchemaSecrets(base::Context::Background(), nullptr, "s", "", untouched, "", remote);
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().Message(), "schema unavailable: catalog not wired");
  EXPECT_TRUE(base::Is(unwired.error(), kErrSchemaUnavailable));

  const base::Error lookup = base::Error::New("source-unavailable");
  // From here on the fake answers with this error, so the calls that need an entry must come
  // earlier.
  catalog.error = lookup;
  auto failed =
      stripSchemaSecrets(base::Context::Background(), &catalog, "s", "", untouched, "", remote);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "schema unavailable: source-unavailable");
  // Both causes must be found in the one error: the general one here and the catalog's own below.
  EXPECT_TRUE(base::Is(failed.error(), kErrSchemaUnavailable));
  EXPECT_TRUE(base::Is(failed.error(), lookup));
  // Neither failed call may have removed the key, even though its name looks secret.
  EXPECT_EQ(untouched, R"({"API_KEY":"sk"})");
}

TEST(SecretChecksTest, DeriveAlias) {
  // The KELVIN SIGN row splits its literal because "e" is a hex digit: written in one piece, the
  // escape \xaa would swallow it. "a/b/" has nothing after its last slash and is therefore used
  // whole, and the empty source gives an empty alias.
  struct Case {
    std::string source, want;
  } cases[] = {
      {"team/My_Server", "my-server"},
      {"weather", "weather"},
      {"a/b/", "a-b-"},
      {"", ""},
      {"io.github.org/server.v2", "server-v2"},
      {"caf\xc3\xa9", "caf-"},  // one "-" per character, not per byte
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},  // KELVIN SIGN lower-cases to "k"
      {"A B", "a-b"},
      {"trailing-", "trailing-"},
  };
  for (const Case& c : cases) EXPECT_EQ(Derive(c.source), c.want) << c.source;
}

}  // namespace
}  // namespace qov::mgmt
