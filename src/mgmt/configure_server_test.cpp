/*
 * Runs the tool end to end against a real ServerManager that writes a TOML file in a temporary
 * directory, then reads that file back to see what changed. The catalog is a fake with fixed
 * answers per version, and a flag on the fixture decides whether secrets count as stored. The
 * tests cover refusals, patches to a plain entry, and a re-pin that first waits for inputs and
 * secrets and then goes through.
 */
#include "mgmt/configure_server.h"

#include <gtest/gtest.h>

#include "config/parse.h"
#include "logging/logger.h"
#include "mgmt/testing.h"
#include "mgmt/tool_test_support.h"
#include "registry/version.h"
#include "testing/base.h"

namespace qov::mgmt {
namespace {

using testing::CallTool;
using testing::MetaOf;
using testing::TextOf;

// The configuration as the project file says, re-read at every call.
class fileReader final : public ConfigReader {
 public:
  explicit fileReader(std::string path) : path_(std::move(path)) {}
  std::shared_ptr<const config::Config> Current() const override {
    auto layer = config::Parse(testing::ReadFile(path_), path_, config::Layer::kProject);
    // A file that fails to parse gives null, which the handler treats as having no configuration
    // and entry() reports as a test failure.
    return layer ? std::make_shared<config::Config>(*layer) : nullptr;
  }
  config::Scope ScopeFor(std::string_view) const override { return {}; }

 private:
  std::string path_;
};

// Versions 1.x and 2.0.0 of acme/weather; 2.0.0 needs the input REGION and the secret
// API_KEY. Other sources are unknown.
class versionedCatalog final : public registry::CatalogGetter {
 public:
  // The version alone picks the outcome once the source matches, and the registry argument is
  // ignored. 9.9.9 fails with the same error as an unknown source, which the tool words as "not
  // found".
  base::Result<registry::CatalogEntry> GetEntry(const base::Context&, std::string_view source,
                                                std::string_view version,
                                                std::string_view) const override {
    if (source != "acme/weather") return base::Fail(registry::kErrSourceUnavailable);
    if (version == "9.9.9") return base::Fail(registry::kErrSourceUnavailable);
    // The required version comes first and the running one second, as the expected text "requires
    // QOV 2099.1 (running 2026.3)" shows.
    if (version == "3.0.0")
      return base::Fail(registry::NewMinVersionError("2099.1", "2026.3", "acme/weather"));
    registry::CatalogEntry e;
    e.source = "acme/weather";
    registry::SettingsField level;
    level.name = "LEVEL";
    level.kind = "env";
    level.configurable = true;
    e.settings_schema = {level};
    // The handler's own schema lookups pass an empty version and land here. REGION is therefore a
    // known input even while the seed pins weather to 1.0.0.
    if (version.empty() || version == "2.0.0" || version == "^2") {
      e.version = "2.0.0";
      // Copied from LEVEL, so it is also a configurable env input; being required is what makes
      // the re-pin stop for it.
      registry::SettingsField region = level;
      region.name = "REGION";
      region.required = true;
      region.description = "where";
      e.settings_schema.push_back(region);
      // Kept out of settings_schema, so API_KEY is reported through the secrets check and not as a
      // missing input.
      config::SecretSlot key;
      key.path.kind = "input";
      key.path.name = "API_KEY";
      e.execution.secret_slots = {key};
      e.warnings = {"2.0.0 is a preview"};
    } else {
      e.version = "1.0.0";
    }
    return e;
  }
};

class ConfigureServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MkdirAll returns an error value, so false means success. The directory must exist before the
    // seed is written.
    ASSERT_FALSE(base::MkdirAll(tmp_.Path() + "/project/.qov", 0750));
    testing::WriteFile(path_, kSeed);
  }
  // Builds a new tool around the same manager, reader and catalog, so successive calls in a test
  // see each other's writes.
  mcp::ToolEntry tool() {
    ConfigureServerDeps deps;
    deps.configurer = manager_;
    deps.dashboard_url = "http://localhost:5000";
    deps.config = reader_;
    deps.catalog = catalog_;
    // The checker returns the paths that are missing: none once stored_ is true, otherwise all it
    // was asked about. It reads the flag when called, so a test can flip it midway.
    deps.secrets = [this](std::string_view, const std::vector<config::SecretPath>& paths) {
      return stored_ ? std::vector<config::SecretPath>{} : paths;
    };
    return NewConfigureServerTool(std::move(deps));
  }
  // Reads from the file, so a test sees what was really written. EXPECT does not stop the test,
  // hence the empty fallback; an unknown alias makes at() throw.
  config::Server entry(const std::string& alias) {
    auto cfg = reader_->Current();
    EXPECT_TRUE(cfg);
    return cfg ? cfg->servers->at(alias) : config::Server{};
  }

  // One server of each kind: weather comes from the catalog and has a variable to delete, mine is
  // custom and has arguments and a tools override to clear.
  static constexpr std::string_view kSeed =
      "version = 1\n[servers.weather]\nsource = \"acme/weather\"\nversion = \"1.0.0\"\n"
      "enabled = true\n[servers.weather.env]\nOLD = \"x\"\n"
      "[servers.mine]\ncommand = \"run\"\nargs = [\"a\"]\nenabled = true\n"
      "[servers.mine.tools]\ndefault = \"disabled\"\n";
  // Members are initialized in the order declared, so tmp_ must precede path_, and path_ must
  // precede the reader and manager that are built from it.
  base::testing::TempDir tmp_;
  const std::string path_ = tmp_.Path() + "/project/.qov/config.toml";
  std::shared_ptr<fileReader> reader_ = std::make_shared<fileReader>(path_);
  std::shared_ptr<versionedCatalog> catalog_ = std::make_shared<versionedCatalog>();
  // Given the same path as the reader, so its writes are what the reader returns next.
  std::shared_ptr<ServerManager> manager_ = std::make_shared<ServerManager>(
      path_, logging::Default(), nullptr, catalog_, nullptr, config::ProjectIDFromIdentity("p"));
  bool stored_ = false;
};

TEST_F(ConfigureServerTest, RefusalsWriteNothing) {
  // The cases stop at different stages. "nobody" appears twice on purpose: with a version the
  // re-pin check refuses it, with env the manager does, and both must give the same text.
  struct Case {
    std::string arguments, want;
  } cases[] = {
      {R"({"version":"1.0.0"})", "name is required"},
      {R"({"name":"weather","args":[1]})",
       "invalid parameters: args: expected an array of strings, got an element of type number"},
      {R"({"name":"weather","env":{"A B":"x"}})",
       R"(invalid env key "A B": must not contain whitespace)"},
      {R"({"name":"weather","version":""})",
       "invalid version \"\": must be a semver constraint (an exact pin like \"2025.1\" or a "
       "range like \"^2025.1\")"},
      {R"({"name":"weather","version":"not a version"})",
       "invalid version \"not a version\": must be a semver constraint (an exact pin like "
       "\"2025.1\" or a range like \"^2025.1\")"},
      {R"({"name":"nobody","version":"1.0.0"})",
       "server \"nobody\" not found in config \xe2\x80\x94 add it first with qov__add_server"},
      {R"({"name":"nobody","env":{"A":"1"}})",
       "server \"nobody\" not found in config \xe2\x80\x94 add it first with qov__add_server"},
      {R"({"name":"mine","version":"1.0.0"})",
       "cannot set version on custom server \"mine\" \xe2\x80\x94 version applies only to "
       "registry-sourced servers"},
      {R"({"name":"weather","version":"9.9.9"})",
       "version \"9.9.9\" not found for weather in the catalog"},
      {R"({"name":"weather","version":"3.0.0"})",
       "incompatible: weather 3.0.0 requires QOV 2099.1 (running 2026.3)"},
      {R"({"name":"weather","inputs":{"NOPE":"x"}})",
       "Server weather does not declare the following inputs in its catalog schema: inputs.NOPE. "
       "Use qov__search_catalog to see the declared inputs."},
      {R"({"name":"mine","tools":{"default":"hidden"}})",
       R"(invalid tools.default value: tools.default must be "enabled" or "disabled", got "hidden")"},
  };
  for (const Case& c : cases) {
    mcp::JsonObject r = CallTool(tool(), c.arguments);
    EXPECT_TRUE(r.GetBool("isError")) << c.arguments;
    EXPECT_EQ(TextOf(r), c.want) << c.arguments;
    // Metadata belongs to answers the caller can act on, such as the list of missing inputs; a
    // refusal carries text alone.
    EXPECT_FALSE(r.Has("_meta")) << c.arguments;
  }
  // One comparison after the loop is enough, since a write by an earlier case would still show.
  EXPECT_EQ(testing::ReadFile(path_), kSeed);
}

TEST_F(ConfigureServerTest, EnvArgsAndToolsPatches) {
  // Covers the value kinds in one call: numbers and a boolean become text, null deletes OLD, and
  // API_TOKEN is taken for a secret by its name.
  mcp::JsonObject r = CallTool(
      tool(), R"({"name":"weather","env":{"PORT":8080,"RATIO":0.5,"BIG":1000000,"OLD":null,)"
              R"("DEBUG":true,"API_TOKEN":"tok-1"}})");
  EXPECT_FALSE(r.GetBool("isError")) << TextOf(r);
  EXPECT_EQ(TextOf(r),
            "Configured weather. Detected potential secrets: API_TOKEN \xe2\x80\x94 direct user to "
            "http://localhost:5000/servers/weather/secrets to enter them.");
  EXPECT_EQ(MetaOf(r, "qov_missing_secrets"), R"(["API_TOKEN"])");
  config::Server w = entry("weather");
  // OLD is gone and API_TOKEN is absent here; its name shows up in secrets instead.
  EXPECT_EQ(w.env, (config::TextMap{
                       {"BIG", "1e+06"}, {"DEBUG", "true"}, {"PORT", "8080"}, {"RATIO", "0.5"}}));
  EXPECT_EQ(w.secrets, (config::TextList{"API_TOKEN"}));
  // Searches the whole file, so the token's value would be found under whatever key it had been
  // written.
  EXPECT_EQ(testing::ReadFile(path_).find("tok-1"), std::string::npos);

  // args null leaves them; tools absent leaves the override; tools null clears it.
  mcp::JsonObject same = CallTool(tool(), R"({"name":"mine","args":null})");
  EXPECT_EQ(TextOf(same),
            "Configured mine. Check qov__status(server=\"mine\") to confirm \xe2\x80\x94 running "
            "means the new settings are live; if it is stopped, qov__server_logs(server=\"mine\") "
            "shows why.");
  EXPECT_EQ(entry("mine").args, (config::TextList{"a"}));
  EXPECT_TRUE(entry("mine").tools.has_value());
  (void)CallTool(tool(), R"({"name":"mine","tools":null,"args":[]})");
  EXPECT_FALSE(entry("mine").tools.has_value());
  // An empty array is a replacement like any other, unlike the null above, which left ["a"] in
  // place.
  EXPECT_EQ(entry("mine").args, config::TextList{});
}

TEST_F(ConfigureServerTest, RepinWaitsForTheNewVersionsInputsAndSecrets) {
  // Both REGION and API_KEY are missing, so the answer lists the input, links to the secret page
  // and is not an error.
  mcp::JsonObject asked = CallTool(tool(), R"({"name":"weather","version":"2.0.0"})");
  EXPECT_FALSE(asked.GetBool("isError"));
  EXPECT_EQ(TextOf(asked),
            "Updating weather to version 2.0.0 needs configuration before it can start:\n"
            "  REGION (env, required): where\n\n"
            "Enter required secrets at http://localhost:5000/servers/weather/secrets\n\n"
            "Provide the values and call qov__configure_server again with the version and inputs.");
  EXPECT_EQ(MetaOf(asked, "qov_source"), R"("acme/weather")");
  EXPECT_EQ(MetaOf(asked, "qov_missing_secrets"),
            R"([{"name":"API_KEY","path":{"kind":"input","name":"API_KEY"}}])");
  // The version must not change either, not just the inputs.
  EXPECT_EQ(testing::ReadFile(path_), kSeed);

  // Storing the secret alone would not be enough; the call below also supplies REGION, which
  // clears both conditions of the gate.
  stored_ = true;
  mcp::JsonObject done = CallTool(
      tool(), R"({"name":"weather","version":"2.0.0","inputs":{"REGION":{"value":"eu"}}})");
  EXPECT_FALSE(done.GetBool("isError")) << TextOf(done);
  // Three parts in order: the pin, the catalog's warning without a closing period, then the usual
  // confirmation.
  EXPECT_TRUE(TextOf(done).starts_with(
      "Pinned weather to version 2.0.0. 2.0.0 is a preview Configured weather. Check"))
      << TextOf(done);
  config::Server w = entry("weather");
  EXPECT_EQ(w.version, "2.0.0");
  EXPECT_EQ(w.inputs->at("REGION").value, "eu");
  EXPECT_FALSE(MetaOf(done, "qov_settings_schema").empty());

  // The configured input now counts for a later re-pin.
  EXPECT_TRUE(TextOf(CallTool(tool(), R"({"name":"weather","version":"^2"})"))
                  .starts_with("Pinned weather to version ^2."));
}

}  // namespace
}  // namespace qov::mgmt
