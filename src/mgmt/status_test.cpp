/*
 * Runs the status tool's handler on canned collaborators and compares the returned text and raw
 * `_meta` members, mostly as exact strings. The fixture owns the fakes, and tool() builds a new
 * entry over the same health registry, reader, catalog and hold. A test therefore sets the state
 * first, through configure(), recorded transitions and the fakes' public fields, then calls the
 * tool, and may change the state and call again. Time comes from one instant taken per test, so
 * durations are exact. Two tests without the fixture check the text formatting functions directly.
 */
#include "mgmt/status.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "mgmt/tool_test_support.h"

namespace qov::mgmt {
namespace {

using namespace std::chrono_literals;
using lifecycle::Readiness;
using lifecycle::State;
using testing::CallTool;
using testing::MetaOf;
using testing::TextOf;

// Taken from the registry's constant, so the expectations follow if the mask's text changes.
const std::string kMask(registry::kSecretMask);

// Holds a non-null empty configuration from the start, so a test that never calls configure()
// still has a snapshot to read.
class snapshotReader final : public ConfigReader {
 public:
  std::shared_ptr<const config::Config> Current() const override { return cfg; }
  config::Scope ScopeFor(std::string_view) const override { return {}; }
  std::shared_ptr<const config::Config> cfg = std::make_shared<config::Config>();
};

// The latest version of every source is 2.0.0; a constraint resolves to itself.
class versionCatalog final : public registry::CatalogGetter {
 public:
  base::Result<registry::CatalogEntry> GetEntry(const base::Context&, std::string_view source,
                                                std::string_view version,
                                                std::string_view) const override {
    if (source == "acme/gone") return base::Fail(base::Error::New("registry unreachable"));
    registry::CatalogEntry e = entry;
    e.source = std::string(source);
    // A pin of "1.0.0" comes back as "1.0.0", so the tool can learn of 2.0.0 as an update to it
    // only by asking without that constraint.
    e.version = version.empty() ? "2.0.0" : std::string(version);
    return e;
  }
  registry::CatalogEntry entry;
};

class fixedHold final : public ProcessHoldReader {
 public:
  std::chrono::system_clock::time_point ProcessHeld() const override { return at; }
  // Starts at the epoch, the reader's sign for no hold; a test sets it to pretend that a script
  // has been holding the servers since then.
  std::chrono::system_clock::time_point at;
};

// Makes a custom entry when `source` is empty and a catalog entry otherwise; an empty `version`
// stands for an unpinned one.
config::Server server(std::string source = "", std::string version = "",
                      std::optional<bool> enabled = true) {
  config::Server s;
  s.source = std::move(source);
  s.version = std::move(version);
  s.enabled = enabled;
  // Tests the member because the parameter `source` has already been moved from. Only a custom
  // entry gets a command.
  if (s.source.empty()) s.command = "run";
  return s;
}

class StatusTest : public ::testing::Test {
 protected:
  // Leaves `ui_builder_enabled` and `stored` unset; the absent function means enabled, which is
  // why the summaries expect a running ui_builder.
  mcp::ToolEntry tool() {
    StatusDeps deps;
    deps.health = health_;
    deps.config = reader_;
    deps.catalog = catalog_;
    deps.dashboard_url = "http://localhost:5000";
    // Returns every path it is asked about, so all secret slots of a catalog entry count as
    // missing.
    deps.secrets = [](std::string_view, const std::vector<config::SecretPath>& p) { return p; };
    deps.version_display = "2026.3 (stable, abc1234)";
    deps.analytics_enabled = true;
    deps.hold = hold_;
    // Reads now_ through `this` at call time, so the entry must not outlive the fixture.
    deps.clock = [this] { return now_; };
    return NewStatusTool(std::move(deps));
  }
  // Swaps in a new configuration instead of editing the current one, so a snapshot already
  // obtained from Current() keeps its contents.
  void configure(config::ServerMap servers) {
    auto cfg = std::make_shared<config::Config>();
    cfg->servers = std::move(servers);
    reader_->cfg = cfg;
  }

  std::shared_ptr<lifecycle::HealthRegistry> health_ =
      std::make_shared<lifecycle::HealthRegistry>();
  std::shared_ptr<snapshotReader> reader_ = std::make_shared<snapshotReader>();
  std::shared_ptr<versionCatalog> catalog_ = std::make_shared<versionCatalog>();
  std::shared_ptr<fixedHold> hold_ = std::make_shared<fixedHold>();
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(StatusTest, SummaryWithoutServers) {
  mcp::JsonObject r = CallTool(tool(), "{}");
  EXPECT_FALSE(r.GetBool("isError"));
  EXPECT_EQ(TextOf(r),
            "ui_builder: running\n\nQOV version: 2026.3 (stable, abc1234)\nManagement UI: "
            "http://localhost:5000\n");
  // The built-in server is listed although nothing is configured. The comparison is on raw JSON,
  // so member order matters: here `source` comes before `alias`, unlike in the entries of
  // configured servers.
  EXPECT_EQ(MetaOf(r, "qov_servers"),
            R"([{"source":null,"alias":"ui_builder","state":"running","reason":""}])");
  EXPECT_EQ(MetaOf(r, "qov_analytics_enabled"), "true");
  // MetaOf gives an empty text for an absent member, so this expects the member to be left out
  // when no hold is active.
  EXPECT_EQ(MetaOf(r, "qov_admission_held_since"), "");
}

TEST_F(StatusTest, SummaryLinesInAliasOrder) {
  // Each alias stands for one case: "fresh" is enabled but gets no health entry, "off" is disabled
  // and has none, and the three catalog entries are pinned to an old version, pinned to the latest
  // one and not pinned.
  configure({{"alpha", server()},
             {"beta", server("acme/beta", "1.0.0")},
             {"fresh", server()},
             {"off", server("", "", false)},
             {"pinned-same", server("acme/same", "2.0.0")},
             {"unpinned", server("acme/unpinned")},
             {"zeta", server()}});
  health_->RecordTransition("alpha", State::kRunning, "", "");
  health_->SetReadiness("alpha", Readiness::kDiscovering);
  health_->RecordTransition("beta", State::kStopped, "init_timeout", "");
  health_->RecordTransition("zeta", State::kStopped, "", "");
  health_->RecordTransition("removed", State::kRunning, "", "");  // no longer configured
  health_->RecordTransition("pinned-same", State::kRunning, "", "");
  // Discovered readiness adds nothing to the text line, where discovering is shown in parentheses,
  // but both appear as `discovery` in the metadata.
  health_->SetReadiness("pinned-same", Readiness::kDiscovered);
  health_->RecordTransition("unpinned", State::kRunning, "", "");
  // 90.6 seconds round to 91, which the summary shows as 1m31s.
  hold_->at = now_ - 90600ms;

  // An empty alias asks for the summary, just as a missing argument does.
  mcp::JsonObject r = CallTool(tool(), R"({"server":""})");
  // Only "beta" offers an update, since its pin 1.0.0 differs from 2.0.0; "pinned-same" is already
  // there and "unpinned" has no pin to move. "off" and "removed" have no line. The hint about
  // stderr comes once, after the last server, although two are stopped. The bytes \xe2\x80\x94 are
  // a dash in UTF-8.
  EXPECT_EQ(TextOf(r),
            "alpha: running (discovering)\n"
            "beta: stopped (init_timeout) [update available: 2.0.0 \xe2\x80\x94 "
            "qov__configure_server(name=\"beta\", version=\"2.0.0\") to apply]\n"
            "fresh: starting (initializing)\n"
            "pinned-same: running\n"
            "unpinned: running\n"
            "zeta: stopped\n"
            "A stopped server's own stderr usually names the cause \xe2\x80\x94 "
            "qov__server_logs(server=<alias>).\n"
            "ui_builder: running\n"
            "\nA qov__execute script has held every downstream server for 1m31s.\n"
            "\nQOV version: 2026.3 (stable, abc1234)\n"
            "Management UI: http://localhost:5000\n");
  // `discovery` appears just for the two servers whose readiness was set, and `update_available`
  // just for "beta"; the other entries omit these members instead of carrying null.
  EXPECT_EQ(
      MetaOf(r, "qov_servers"),
      R"([{"alias":"alpha","state":"running","reason":"","discovery":"discovering","source":null},)"
      R"({"alias":"beta","state":"stopped","reason":"init_timeout","source":"acme/beta","update_available":"2.0.0"},)"
      R"({"alias":"fresh","state":"starting","reason":"initializing","source":null},)"
      R"({"alias":"pinned-same","state":"running","reason":"","discovery":"discovered","source":"acme/same"},)"
      R"({"alias":"unpinned","state":"running","reason":"","source":"acme/unpinned"},)"
      R"({"alias":"zeta","state":"stopped","reason":"","source":null},)"
      R"({"source":null,"alias":"ui_builder","state":"running","reason":""}])");
  // The metadata carries the instant the hold began, while the text carries its length.
  EXPECT_EQ(MetaOf(r, "qov_admission_held_since"),
            base::json::String(base::Rfc3339(hold_->at, 0, false, true)));

  // A disabled entry shows once it has a health entry.
  health_->RecordTransition("off", State::kDisabled, "", "");
  EXPECT_NE(TextOf(CallTool(tool(), "{}")).find("off: disabled\n"), std::string::npos);
}

// From one second up the value is rounded to the nearest second: 1400ms gives 1s and 90600ms gives
// 91s, so 1m31s. 3723s splits into 3600 + 120 + 3. Below a second milliseconds remain, except that
// zero is written "0s".
TEST(StatusFormatTest, ElapsedHold) {
  EXPECT_EQ(elapsedHold(1400ms), "1s");
  EXPECT_EQ(elapsedHold(350ms), "350ms");
  EXPECT_EQ(elapsedHold(90600ms), "1m31s");
  EXPECT_EQ(elapsedHold(3723s), "1h2m3s");
  EXPECT_EQ(elapsedHold(0ns), "0s");
}

TEST(StatusFormatTest, SecretList) {
  registry::SettingsField both, desc, def, twice_first, twice_last;
  both.name = "A";
  both.description = "a key";
  both.default_ = "x";
  desc.name = "B";
  desc.description = "b key";
  def.name = "C";
  def.default_ = "y";
  twice_first.name = "D";
  twice_first.description = "first";
  twice_last.name = "D";
  twice_last.description = "last";
  // Lines follow the order of the names, not of the schema. Description and default are each
  // optional, the last field wins when a name occurs twice ("D"), and a name the schema lacks
  // ("E") is printed bare.
  EXPECT_EQ(FormatSecretList({"A", "B", "C", "D", "E"}, {both, desc, def, twice_first, twice_last}),
            "  A: a key (default: x)\n  B: b key\n  C (default: y)\n  D: last\n  E\n");
  EXPECT_EQ(FormatSecretList({}, {both}), "");
}

// A disabled server without a health entry gets the same refusal as an unknown alias, matching its
// absence from the summary.
TEST_F(StatusTest, DetailRefusalsAndTheBuiltInServer) {
  configure({{"off", server("", "", false)}});
  struct Case {
    std::string arguments, want;
  } cases[] = {
      {R"({"server":5})", "invalid parameters: server: expected a string, got number"},
      {R"({"server":"nobody"})", R"(server "nobody" not found)"},
      {R"({"server":"off"})", R"(server "off" not found)"},
  };
  for (const Case& c : cases) {
    mcp::JsonObject r = CallTool(tool(), c.arguments);
    EXPECT_TRUE(r.GetBool("isError")) << c.arguments;
    EXPECT_EQ(TextOf(r), c.want) << c.arguments;
  }
  // Answers without any configuration or health entry for the alias, since neither is set up here.
  mcp::JsonObject ui = CallTool(tool(), R"({"server":"ui_builder"})");
  EXPECT_EQ(TextOf(ui),
            "ui_builder: running\nBuilt-in virtual server (RFC 009). No health tracking.");
  EXPECT_EQ(MetaOf(ui, "qov_state"), R"("running")");
}

TEST_F(StatusTest, DetailOfACustomServerNeverShowsASecretValue) {
  config::Server remote;
  remote.enabled = true;
  remote.url = "https://mcp.example/mcp";
  // One header for each case: literal text is masked, a single placeholder is shown, and two
  // adjoining placeholders are shown too because nothing literal stands between them.
  remote.headers = config::TextMap{
      {"Authorization", "Bearer sk-live-123"}, {"X-Token", "${API_TOKEN}"}, {"X-Both", "${A}${B}"}};
  // For the environment the name decides: API_KEY is masked and LOG_LEVEL is shown.
  remote.env = config::TextMap{{"API_KEY", "sk-env-456"}, {"LOG_LEVEL", "debug"}};
  remote.args = config::TextList{"--port", "8080"};
  remote.tools = config::Tools{"disabled", config::TextList{"a", "b"}, std::nullopt};
  configure({{"remote", remote}});
  health_->RecordTransition("remote", State::kStarting, "initializing", "");
  health_->RecordTransition("remote", State::kRunning, "", "");
  health_->RecordTransition("remote", State::kStopped, "completed", "exit status 1");

  mcp::JsonObject r = CallTool(tool(), R"({"server":"remote"})");
  const std::string text = TextOf(r);
  // Takes the whole metadata as raw text, so a secret leaking into any member is found, not just
  // in those checked by name below.
  const std::string meta(r.Get("_meta").value_or(""));
  for (std::string_view secret : {"sk-live-123", "sk-env-456"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(meta.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(text.starts_with(
      "remote: stopped (completed)\nMessage: exit status 1\nThe server's own stderr usually "
      "names the cause: qov__server_logs(server=\"remote\").\n\nRecent transitions:\n"))
      << text;
  // The match begins at the space before the old state, leaving whatever precedes it on the line
  // unchecked.
  EXPECT_NE(text.find(" starting(initializing) -> running()\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" running() -> stopped(completed) \xe2\x80\x94 exit status 1\n"),
            std::string::npos)
      << text;
  // X-Both is expected before X-Token although it was given after it: the headers are listed in
  // name order. The tool list left as nullopt produces no line.
  EXPECT_NE(
      text.find("\nConfiguration:\n  url: https://mcp.example/mcp\n  headers:\n"
                "    Authorization: " +
                kMask +
                "\n    X-Both: ${A}${B}\n    X-Token: ${API_TOKEN}\n  env:\n    API_KEY: " + kMask +
                "\n    LOG_LEVEL: debug\n  args: --port 8080\n  tools:\n"
                "    default: disabled\n    enabled: a, b\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(MetaOf(r, "qov_headers"),
            R"({"Authorization":")" + kMask + R"(","X-Both":"${A}${B}","X-Token":"${API_TOKEN}"})");
  EXPECT_EQ(MetaOf(r, "qov_env"), R"({"API_KEY":")" + kMask + R"(","LOG_LEVEL":"debug"})");
  EXPECT_EQ(MetaOf(r, "qov_tools_config"), R"({"default":"disabled","enabled":["a","b"]})");
  EXPECT_EQ(MetaOf(r, "qov_args"), R"(["--port","8080"])");
  auto transitions = MetaOf(r, "qov_transitions");
  EXPECT_NE(transitions.find(R"("from_state":"running","from_reason":"","to_state":"stopped",)"
                             R"("to_reason":"completed","message":"exit status 1"})"),
            std::string::npos)
      << transitions;
}

TEST_F(StatusTest, DetailOfACatalogServer) {
  catalog_->entry.package_type = "npm";
  registry::SettingsField key;
  key.name = "API_KEY";
  key.kind = "env";
  key.secret = true;
  key.description = "the key";
  catalog_->entry.settings_schema = {key};
  config::SecretSlot slot;
  // An input slot is reported by its bare name, whereas the header variable below becomes
  // "header:Authorization.variable:token".
  slot.path.kind = "input";
  slot.path.name = "API_KEY";
  config::SecretSlot variable;
  variable.path.kind = "header.variable";
  variable.path.header = "Authorization";
  variable.path.variable = "token";
  catalog_->entry.execution.secret_slots = {slot, variable};
  configure({{"weather", server("acme/weather", "1.0.0")}, {"fresh", server("acme/weather")}});
  // This reason is what brings the missing secrets into the answer.
  health_->RecordTransition("weather", State::kStopped, "source_unavailable", "");

  mcp::JsonObject r = CallTool(tool(), R"({"server":"weather"})");
  const std::string text = TextOf(r);
  EXPECT_TRUE(text.starts_with("weather: stopped (source_unavailable), runtime: Node.js package\n"))
      << text;
  EXPECT_NE(
      text.find("Update available: 2.0.0 \xe2\x80\x94 qov__configure_server(name=\"weather\", "
                "version=\"2.0.0\") to apply\n"),
      std::string::npos)
      << text;
  // Only API_KEY has a schema field, hence a description; the header variable is printed bare. The
  // address joins the dashboard's URL and the alias.
  EXPECT_TRUE(
      text.ends_with("\nMissing required secrets:\n  API_KEY: the key\n"
                     "  header:Authorization.variable:token\n"
                     "Direct user to http://localhost:5000/servers/weather/secrets\n"))
      << text;
  EXPECT_EQ(MetaOf(r, "update_available"), R"("2.0.0")");
  EXPECT_EQ(MetaOf(r, "qov_missing_secrets"),
            R"(["API_KEY","header:Authorization.variable:token"])");
  EXPECT_NE(MetaOf(r, "qov_settings_schema").find(R"("name":"API_KEY")"), std::string::npos);

  // An enabled entry without a health entry yet: starting, no update for an unpinned one.
  mcp::JsonObject fresh = CallTool(tool(), R"({"server":"fresh"})");
  EXPECT_TRUE(
      TextOf(fresh).starts_with("fresh: starting (initializing), runtime: Node.js package\n"))
      << TextOf(fresh);
  EXPECT_EQ(MetaOf(fresh, "update_available"), "");
  // Without history the member is an empty array, while `update_available` is absent altogether.
  EXPECT_EQ(MetaOf(fresh, "qov_transitions"), "[]");
}

}  // namespace
}  // namespace qov::mgmt
