/*
 * Runs the tool's handler end to end against a real ServerManager that writes a project file below
 * a temporary directory, with fakes for the catalog, the server states and the tool list. A test
 * first arranges the fixture (`servers_`, `stored_`, `health_`, the catalog's `answer`), then
 * `call` builds a new tool, hands it one request and returns the result for `text`, `meta` and
 * `isError` to take apart. No reconciler runs here, so the tests record health transitions
 * themselves, usually before the call. What was written is checked through `file` and `written`,
 * and `servers_` has to be kept in step with a seeded file by hand, because the manager does not
 * update it.
 */
#include "mgmt/enable_server.h"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "config/parse.h"
#include "lifecycle/health.h"
#include "logging/logger.h"
#include "mgmt/testing.h"
#include "registry/version.h"
#include "testing/base.h"

namespace qov::mgmt {
namespace {

using base::Error;
using lifecycle::State;
using registry::SettingsField;

// Has no trailing slash: the expected answers append "/servers/<alias>/secrets" directly to it.
constexpr std::string_view kDashboard = "http://localhost:5000";
// Held as a std::string so that the expected texts can join it to literals with +.
const std::string kMask(registry::kSecretMask);

// Answers each lookup through `answer` (the call's number counts from 0).
class scriptedCatalog final : public registry::CatalogGetter {
 public:
  using Answer = std::function<base::Result<registry::CatalogEntry>(int call, std::string_view)>;
  base::Result<registry::CatalogEntry> GetEntry(const base::Context&, std::string_view source,
                                                std::string_view, std::string_view) const override {
    // The number is taken under the lock, but `answer` runs after the lock is released, so an
    // answer may call `Calls` without deadlocking. Concurrent lookups may therefore run `answer`
    // at the same time.
    int n;
    {
      std::lock_guard lock(mu_);
      n = calls_++;
    }
    return answer(n, source);
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Must be set before the first lookup, since calling an empty std::function throws; the
  // fixture's SetUp installs the default.
  Answer answer;

 private:
  // Mutable because the interface makes `GetEntry` const while the fake still has to count.
  mutable std::mutex mu_;
  mutable int calls_ = 0;
};

// What the alias lookup and the state checker report about one alias. An empty `source` stands for
// a custom server, one that came from no catalog source.
struct configured {
  std::string source;
  bool enabled = true;
};

// Looks into the fixture's map through a pointer it does not own, so a change to `servers_` shows
// at the next question; the map must outlive the checker.
class fakeStates final : public ServerStateChecker {
 public:
  explicit fakeStates(const std::map<std::string, configured>* servers) : servers_(servers) {}
  DisabledState IsDisabled(std::string_view alias) const override {
    auto it = servers_->find(std::string(alias));
    // The second flag tells whether the alias is known at all. An unknown alias gives {false,
    // false}, an enabled one {false, true} and a disabled one {true, true}, so "not disabled" can
    // be told from "not there".
    if (it == servers_->end()) return {false, false};
    return {!it->second.enabled, true};
  }

 private:
  const std::map<std::string, configured>* servers_;
};

// Has tools for the single alias `for_alias`; another alias, such as w2 in the tests below, gets
// an empty list.
class fakeTools final : public ToolLister {
 public:
  std::vector<ToolInfo> EnabledToolsForAlias(std::string_view alias) const override {
    return alias == for_alias ? tools : std::vector<ToolInfo>{};
  }
  std::string for_alias;
  std::vector<ToolInfo> tools;
};

// A slot whose path has the kind "input", which is how the answers' `_meta` names a declared
// input, as opposed to the kind "secret" of a detected environment variable. The remaining fields
// keep their defaults.
config::SecretSlot inputSlot(std::string name) {
  config::SecretSlot s;
  s.path.kind = "input";
  s.path.name = std::move(name);
  return s;
}

class EnableServerTest : public ::testing::Test {
 public:
  // The default server has one required plain input, PORT, and one required secret, API_KEY, so a
  // call without PORT is asked for it and a call without a stored API_KEY gets a missing-secret
  // answer. The members are assigned rather than appended to, which lets the refusal table run
  // SetUp again for each row without the schema growing.
  void SetUp() override {
    SettingsField port;
    port.name = "PORT";
    port.kind = "env";
    port.required = true;
    port.configurable = true;
    port.description = "listen port";
    SettingsField key;
    key.name = "API_KEY";
    key.kind = "env";
    key.required = true;
    key.secret = true;
    key.configurable = true;
    key.description = "the key";
    entry_.version = "1.2.0";
    entry_.settings_schema = {port, key};
    entry_.execution.secret_slots = {inputSlot("API_KEY")};
    entry_.all_secret_slots = entry_.execution.secret_slots;
    // Copies `entry_` at the time of the lookup, so a test may still change the entry after SetUp.
    // The source is echoed from the request, which makes the default answer fit whatever source is
    // asked for.
    catalog_->answer = [this](int,
                              std::string_view source) -> base::Result<registry::CatalogEntry> {
      registry::CatalogEntry out = entry_;
      out.source = std::string(source);
      return out;
    };
    tools_->for_alias = "weather";
  }

  // Built anew for each call, but over the same shared fakes, so the file, health and call counts
  // carry over between calls of one test. `config` and `stored` stay unset. The lambdas capture
  // `this`, so the entry must not outlive the fixture.
  mcp::ToolEntry tool() {
    EnableServerDeps deps;
    deps.catalog = catalog_;
    deps.enabler = manager_;
    deps.health = health_;
    deps.aliases = [this]() -> std::optional<std::map<std::string, std::string>> {
      // With no configured servers the lookup gives no answer at all instead of an empty map, so
      // the tests that leave `servers_` empty also cover a lookup that has nothing to say.
      if (servers_.empty()) return std::nullopt;
      std::map<std::string, std::string> out;
      for (const auto& [alias, s] : servers_) out[alias] = s.source;
      return out;
    };
    deps.states = std::make_shared<fakeStates>(&servers_);
    // Returns the paths that are not stored, which is the direction the tool expects. Only the
    // name is compared: alias and kind are ignored, so "API_KEY" in `stored_` resolves that name
    // for weather and for w2 alike.
    deps.secrets = [this](std::string_view, const std::vector<config::SecretPath>& paths) {
      std::vector<config::SecretPath> missing;
      for (const auto& p : paths)
        if (!stored_.contains(p.name)) missing.push_back(p);
      return missing;
    };
    deps.tools = tools_;
    deps.dashboard_url = std::string(kDashboard);
    return NewEnableServerTool(std::move(deps));
  }

  // `arguments` is pasted into the request as it stands and has to be valid JSON. The expectation
  // does not stop the test, so a protocol error yields an empty object and the checks that follow
  // fail on it instead of dereferencing nothing.
  mcp::JsonObject call(std::string_view arguments) {
    mcp::ServerRequest req;
    req.method = "tools/call";
    req.params = R"({"name":"qov__enable_server","arguments":)" + std::string(arguments) + "}";
    auto result = tool().handler(ctx_, req);
    EXPECT_TRUE(result) << "never a protocol error";
    return result ? *result : mcp::JsonObject();
  }

  // Returning false ends the walk after the first content block, so this is the first block's
  // text, or the empty text when there is no content.
  static std::string text(const mcp::JsonObject& r) {
    std::string out;
    base::json::ForEachElement(r.Get("content").value_or("[]"), [&](std::string_view block) {
      out = base::json::AsString(base::json::Member(block, "text").value_or("")).value_or("");
      return false;
    });
    return out;
  }
  static bool isError(const mcp::JsonObject& r) { return r.GetBool("isError"); }
  // Gives the raw JSON of the member, so an expected string carries its quotes, as in
  // "\"running\"". The empty text means that `_meta` or the key is absent.
  static std::string meta(const mcp::JsonObject& r, std::string_view key) {
    auto m = r.Get("_meta");
    if (!m) return "";
    return std::string(base::json::Member(*m, key).value_or(""));
  }
  // A file that cannot be read gives the empty text, so tests that need to know whether it exists
  // ask `written`.
  std::string file() const {
    auto text = base::ReadWholeFile(path_);
    return text ? *text : "";
  }
  bool written() const { return ::access(path_.c_str(), F_OK) == 0; }
  // Puts a project file in place before the call. MkdirAll returns an error, hence the
  // ASSERT_FALSE; a failed assertion leaves this function but not the calling test. The stream is
  // a temporary, so the text is flushed and closed when the statement ends.
  void seed(std::string_view text) {
    ASSERT_FALSE(base::MkdirAll(project_ + "/.qov", 0750));
    std::ofstream(path_) << text;
  }

  const base::Context ctx_ = base::Context::Background();
  // The order of these members matters, because initializers run in order of declaration:
  // `project_` needs `tmp_`, `path_` needs `project_`, and `manager_` needs `path_`, `secrets_`
  // and `catalog_`.
  base::testing::TempDir tmp_;
  const std::string project_ = tmp_.Path() + "/project";
  const std::string path_ = project_ + "/.qov/config.toml";
  registry::CatalogEntry entry_;
  std::shared_ptr<scriptedCatalog> catalog_ = std::make_shared<scriptedCatalog>();
  std::shared_ptr<testing::MemorySecrets> secrets_ = std::make_shared<testing::MemorySecrets>();
  // Shares `catalog_` with the tool, so a scripted answer also serves the lookup made while the
  // entry is written, and shares `secrets_`, so the tests can see whether a value was stored.
  std::shared_ptr<ServerManager> manager_ = std::make_shared<ServerManager>(
      path_, logging::Default(), secrets_, catalog_, nullptr, config::ProjectIDFromIdentity("p"));
  std::shared_ptr<lifecycle::HealthRegistry> health_ =
      std::make_shared<lifecycle::HealthRegistry>();
  std::shared_ptr<fakeTools> tools_ = std::make_shared<fakeTools>();
  // The configured servers as the alias lookup and state checker see them; nothing in the fixture
  // reads them from the file.
  std::map<std::string, configured> servers_;
  // Names of the secrets that count as stored. It is separate from `secrets_`, which receives what
  // the manager would store.
  std::set<std::string> stored_;
  // Most cases look at the answer for a server the reconciler has not picked up yet.
};

// `required` and `inputs` are compared as exact JSON text, so key order, spacing and the non-ASCII
// characters count as part of the published record; the description is held to its opening words.
TEST_F(EnableServerTest, RecordIsAsPublished) {
  const mcp::JsonObject record = tool().tool;
  EXPECT_EQ(record.GetString("name"), "qov__enable_server");
  EXPECT_TRUE(
      record.GetString("description").starts_with("Enable an MCP server from the registry"));
  const std::string schema(record.Get("inputSchema").value_or(""));
  EXPECT_EQ(base::json::Member(schema, "required").value_or(""), R"(["source"])");
  EXPECT_EQ(base::json::Member(*base::json::Member(schema, "properties"), "inputs").value_or(""),
            "{\"type\":\"object\",\"description\":\"Nested object matching "
            "[servers.<alias>.inputs] \xe2\x80\x94 per-input value (for non-templated inputs) or "
            "variables map (for templated inputs). See RFC 008 \xc2\xa7Inputs.\"}");
}

// Each row must give an error result with exactly the wanted text, no `_meta`, no project file and
// no stored secret. Rows meant to fail late pass PORT, because a missing input would otherwise end
// the call earlier with a question that is not an error.
TEST_F(EnableServerTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string arguments;
    // Takes the fixture as a parameter so that the rows' lambdas need no captures; null means that
    // the defaults of SetUp will do.
    std::function<void(EnableServerTest&)> setup;
    std::string want;
  } cases[] = {
      {"no source", R"({})", nullptr, "source is required"},
      {"a source of the wrong type", R"({"source":5})", nullptr,
       "invalid parameters: source: expected a string, got number"},
      {"env values must be texts", R"({"source":"acme/weather","env":{"A":1}})", nullptr,
       "invalid parameters: env.A: expected a string, got number"},
      {"unknown inputs", R"({"source":"acme/weather","inputs":{"PORT":"1","NOPE":"x"}})", nullptr,
       "Server acme/weather does not declare the following inputs in its catalog schema: "
       "inputs.NOPE. Use qov__search_catalog to see the declared inputs."},
      {"a version that needs a newer program", R"({"source":"acme/weather"})",
       [](EnableServerTest& t) {
         // The kind of error chooses the wording: a minimum-version error reads "incompatible:
         // ...", the source-unavailable error becomes "not found in any configured registry", and
         // another error is passed on behind "catalog lookup failed: ". The next two rows cover
         // the other two.
         t.catalog_->answer = [](int, std::string_view) -> base::Result<registry::CatalogEntry> {
           return base::Fail(registry::NewMinVersionError("2099.1", "2026.3", "acme/weather"));
         };
       },
       "incompatible: acme/weather requires QOV 2099.1 (running 2026.3)"},
      {"a source no registry lists", R"({"source":"acme/weather"})",
       [](EnableServerTest& t) {
         t.catalog_->answer = [](int, std::string_view) -> base::Result<registry::CatalogEntry> {
           return base::Fail(registry::kErrSourceUnavailable);
         };
       },
       R"(source "acme/weather" not found in any configured registry)"},
      {"an unreachable catalog", R"({"source":"acme/weather"})",
       [](EnableServerTest& t) {
         t.catalog_->answer = [](int, std::string_view) -> base::Result<registry::CatalogEntry> {
           return base::Fail(Error::New("registry unreachable: connection refused"));
         };
       },
       "catalog lookup failed: registry unreachable: connection refused"},
      {"the catalog gone by the time the entry is written",
       R"({"source":"acme/weather","inputs":{"PORT":"1"}})",
       [](EnableServerTest& t) {
         // The first lookup succeeds and the later ones fail, which lets the handler resolve the
         // source and then breaks the lookup at the write. The row counts for itself because the
         // fake's own number `n` runs on across the table. The counter is shared since copies of a
         // std::function would otherwise each count alone.
         auto first = t.catalog_->answer;
         auto calls = std::make_shared<int>(0);
         t.catalog_->answer =
             [first, calls](int n, std::string_view s) -> base::Result<registry::CatalogEntry> {
           if ((*calls)++ == 0) return first(n, s);
           return base::Fail(Error::New("registry unreachable: timeout"));
         };
       },
       "catalog unavailable: cannot determine which inputs are secret for source acme/weather; "
       "retry when the catalog is reachable"},
      {"an explicit alias held by another source",
       R"({"source":"acme/weather","alias":"mine","inputs":{"PORT":"1"}})",
       [](EnableServerTest& t) {
         // Disabled on purpose: taken for the requested server, this entry would be a candidate
         // for re-enabling rather than a clash.
         t.servers_["mine"] = {"other/server", false};
       },
       R"(alias "mine" already in use, specify a different alias)"},
      {"an explicit alias held by a custom server", R"({"source":"acme/weather","alias":"mine"})",
       [](EnableServerTest& t) {
         t.servers_["mine"] = {"", true};
       },
       R"(alias "mine" already in use, specify a different alias)"},
      {"the derived alias held by a custom server",
       R"({"source":"acme/weather","inputs":{"PORT":"1"}})",
       [](EnableServerTest& t) {
         // No alias is given here, so it is derived from the source: "acme/weather" becomes
         // "weather", which the custom server already holds.
         t.servers_["weather"] = {"", true};
       },
       R"(alias "weather" already in use, specify a different alias)"},
      {"an environment name that cannot load again",
       R"({"source":"acme/weather","inputs":{"PORT":"1"},"env":{"A=B":"x"}})", nullptr,
       R"(invalid env key "A=B": must not contain '=')"},
      {"an alias the configuration refuses",
       R"({"source":"acme/weather","alias":"two__parts","inputs":{"PORT":"1"}})", nullptr,
       "validation error: " + config::ValidateAlias("two__parts").Message()},
  };
  // The rows share one fixture. SetUp restores the catalog's answer and the loop clears
  // `servers_`, but the project file is not removed, so a row that writes one makes the rows after
  // it fail as well.
  for (const Case& c : cases) {
    SetUp();
    servers_.clear();
    if (c.setup) c.setup(*this);
    mcp::JsonObject r = call(c.arguments);
    EXPECT_TRUE(isError(r)) << c.name;
    EXPECT_EQ(text(r), c.want) << c.name;
    EXPECT_FALSE(r.Has("_meta")) << c.name;
    EXPECT_FALSE(written()) << c.name << ": " << file();
    EXPECT_TRUE(secrets_->Values().empty()) << c.name;
  }
}

// Asking for PORT is a normal result, not an error, so that the client can go on and ask the user.
// API_KEY is left out of the text because it is a secret: it appears in `_meta` with the page to
// enter it on, and it counts as missing although the call carried a value, since nothing is stored
// under that name.
TEST_F(EnableServerTest, MissingInputsAreAskedForAndNothingIsWritten) {
  mcp::JsonObject r = call(R"({"source":"acme/weather","inputs":{"API_KEY":"sk-1"}})");
  EXPECT_FALSE(isError(r));
  EXPECT_EQ(text(r),
            "Server acme/weather requires the following inputs before it can start:\n\n"
            "  PORT (env, required): listen port\n\n"
            "Please ask the user for values and call qov__enable_server again with them under the "
            "inputs parameter.");
  EXPECT_EQ(meta(r, "qov_secret_url"), R"("http://localhost:5000/servers/weather/secrets")");
  EXPECT_EQ(meta(r, "qov_missing_secrets"),
            R"([{"name":"API_KEY","path":{"kind":"input","name":"API_KEY"}}])");
  EXPECT_FALSE(written());
}

// Covers the fullest answer: API_KEY is stored and shown masked, while API_TOKEN arrives as a
// plain environment variable, is recognised as a likely secret by the tool and is reported as
// still to be entered.
TEST_F(EnableServerTest, RunningServerAnswerNamesItsToolsAndConfiguredInputs) {
  stored_ = {"API_KEY"};
  // Recorded before the call, so the tool finds a settled state at once and reports running.
  health_->RecordTransition("weather", State::kRunning, "", "");
  tools_->tools = {{"weather__forecast", "the forecast", R"({"type":"object"})"},
                   {"weather__alerts", "alerts", ""}};
  mcp::JsonObject r =
      call(R"({"source":"acme/weather","inputs":{"PORT":"8080","API_KEY":"sk-live"},)"
           R"("env":{"API_TOKEN":"tok-1","LOG_LEVEL":"debug"}})");
  EXPECT_FALSE(isError(r));
  EXPECT_EQ(text(r),
            "Enabled weather. Server is running with 2 enabled tools.\n\n"
            "Configured inputs:\n  PORT: 8080\n  API_KEY: " +
                kMask +
                "\n\nAPI credentials resolved from keychain."
                "\n\nDetected potential secrets: API_TOKEN \xe2\x80\x94 direct user to "
                "http://localhost:5000/servers/weather/secrets to enter them.");
  EXPECT_EQ(meta(r, "qov_state"), R"("running")");
  // The second tool was set up with an empty schema, and its record has no `inputSchema` member
  // instead of an empty one.
  EXPECT_EQ(
      meta(r, "qov_tools"),
      R"([{"name":"weather__forecast","description":"the forecast","inputSchema":{"type":"object"}},)"
      R"({"name":"weather__alerts","description":"alerts"}])");
  // The kind is "secret" here, since API_TOKEN is no declared input; API_KEY is absent because
  // `stored_` holds it.
  EXPECT_EQ(meta(r, "qov_missing_secrets"),
            R"([{"name":"API_TOKEN","path":{"kind":"secret","name":"API_TOKEN"}}])");
  EXPECT_FALSE(meta(r, "qov_settings_schema").empty());

  // Reading the file back with the configuration's own parser shows that the entry loads again,
  // not just that some text was written. The ASSERT must come before the layer is dereferenced.
  const std::string written_file = file();
  auto layer = config::Parse(written_file, path_, config::Layer::kProject);
  ASSERT_TRUE(layer) << written_file;
  const config::Server& entry = layer->servers->at("weather");
  EXPECT_EQ(entry.source, "acme/weather");
  EXPECT_EQ(entry.version, "1.2.0");
  EXPECT_EQ(entry.enabled, true);
  // The environment is split: LOG_LEVEL stays as a variable with its value, while API_TOKEN leaves
  // `env` and is kept by name alone under `secrets`.
  EXPECT_EQ(entry.env, (config::TextMap{{"LOG_LEVEL", "debug"}}));
  EXPECT_EQ(entry.secrets, (config::TextList{"API_TOKEN"}));
  EXPECT_EQ(entry.inputs->at("PORT").value, "8080");
  EXPECT_FALSE(entry.inputs->contains("API_KEY"));
  // Searching the raw text also covers places the parsed entry would not show, such as another
  // table or a comment.
  EXPECT_EQ(written_file.find("sk-live"), std::string::npos);
  EXPECT_EQ(written_file.find("tok-1"), std::string::npos);
  EXPECT_TRUE(secrets_->Values().empty()) << "no secret value travels through the tool";
}

TEST_F(EnableServerTest, StartingAnswers) {
  // A new alias has no health entry yet: the answer comes at once.
  mcp::JsonObject missing = call(R"({"source":"acme/weather","inputs":{"PORT":"1"}})");
  EXPECT_EQ(text(missing),
            "Enabled weather. Server is still starting. Missing required secrets:\n"
            "  API_KEY (env, required): the key\n"
            "     Will render as: <API_KEY not set>\n"
            "Direct user to this exact URL for secret entry: "
            "http://localhost:5000/servers/weather/secrets");
  EXPECT_EQ(meta(missing, "qov_state"), R"("starting")");
  EXPECT_EQ(meta(missing, "qov_missing_secrets"),
            R"([{"name":"API_KEY","path":{"kind":"input","name":"API_KEY"}}])");
  EXPECT_TRUE(written());

  // With the secret stored, the answer turns from asking for it to explaining how to follow the
  // start. A second alias is used because the first call left weather in the project file, and the
  // manager refuses an alias that layer already has.
  stored_ = {"API_KEY"};
  mcp::JsonObject ready = call(R"({"source":"acme/weather","alias":"w2","inputs":{"PORT":"1"}})");
  EXPECT_EQ(
      text(ready),
      "Enabled w2. Server is still starting. Check qov__status(server=\"w2\") now \xe2\x80\x94 "
      "running means ready; stopped means it failed, and qov__server_logs(server=\"w2\") "
      "shows its stderr. A first start installs the package, so starting can last a minute "
      "or two while QOV keeps working in the background. Once running, its tools are listed "
      "in qov__explore's catalog as w2__<toolname> and called through qov__execute \xe2\x80\x94 "
      "they are not added to your tool list.");
  // Empty means the key is left out, not that it holds an empty list.
  EXPECT_EQ(meta(ready, "qov_missing_secrets"), "");
}

// The reason of the stop decides what the user is told. A source that is unavailable while API_KEY
// is missing is answered with the missing secret, not as a stopped server.
TEST_F(EnableServerTest, StoppedAnswers) {
  health_->RecordTransition("weather", State::kStopped, lifecycle::kReasonSourceUnavailable, "");
  mcp::JsonObject r = call(R"({"source":"acme/weather","inputs":{"PORT":"1"}})");
  EXPECT_TRUE(text(r).starts_with("Enabled weather. Missing required secrets:\n  API_KEY (env"))
      << text(r);

  // API_KEY is just as missing here, but a timeout is reported as the failure itself, with the way
  // to the server's logs.
  health_->RecordTransition("w2", State::kStopped, "init_timeout", "");
  mcp::JsonObject other = call(R"({"source":"acme/weather","alias":"w2","inputs":{"PORT":"1"}})");
  EXPECT_EQ(text(other),
            "Enabled w2 but server stopped: init_timeout. The server's own stderr usually names "
            "the cause \xe2\x80\x94 qov__server_logs(server=\"w2\"). State and history: "
            "qov__status(server=\"w2\").");
  EXPECT_EQ(meta(other, "qov_state"), R"("stopped")");
}

// File and map must agree: the manager changes the flag in the seeded file, while the tool learns
// of the disabled state from `servers_`. The call gives no PORT, which shows that re-enabling does
// not ask for inputs again.
TEST_F(EnableServerTest, ConfiguredServersAreReenabledOrReported) {
  // A disabled project entry is re-enabled; the reconciler has not yet acted on it.
  seed("version = 1\n[servers.weather]\nsource = \"acme/weather\"\nenabled = false\n");
  servers_["weather"] = {"acme/weather", false};
  health_->RecordTransition("weather", State::kDisabled, "", "");
  mcp::JsonObject r = call(R"({"source":"acme/weather"})");
  EXPECT_EQ(text(r),
            "Re-enabled weather. Server has not yet started -- use qov__status to check later.");
  EXPECT_EQ(meta(r, "qov_source"), R"("acme/weather")");
  EXPECT_NE(file().find("enabled = true"), std::string::npos) << file();
  // An entry that is already configured is handled without a catalog lookup, so re-enabling works
  // while the registries are unreachable.
  EXPECT_EQ(catalog_->Calls(), 0);

  // An enabled one is reported, under an alias named explicitly as well.
  servers_["weather"].enabled = true;
  health_->RecordTransition("weather", State::kRunning, "", "");
  // Taken after the re-enable, so the comparison below shows that reporting an enabled server
  // leaves the file as it is.
  const std::string before = file();
  for (std::string_view args :
       {R"({"source":"acme/weather"})", R"({"source":"acme/weather","alias":"weather"})"}) {
    mcp::JsonObject again = call(args);
    EXPECT_EQ(text(again), "weather is already enabled. Current state: running.");
    EXPECT_EQ(meta(again, "qov_state"), R"("running")");
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(catalog_->Calls(), 0);
}

// Differs from the re-enable case by the absent project file: there is no project entry to switch
// on, so the call goes on to the catalog and writes a new one. That path needs the required PORT.
TEST_F(EnableServerTest, DisabledEntryOfAnotherLayerGetsAProjectEntry) {
  servers_["weather"] = {"acme/weather", false};  // global layer only: no project file
  mcp::JsonObject r = call(R"({"source":"acme/weather","inputs":{"PORT":"1"}})");
  EXPECT_FALSE(isError(r)) << text(r);
  EXPECT_TRUE(text(r).starts_with("Enabled weather.")) << text(r);
  EXPECT_NE(file().find("source = \"acme/weather\""), std::string::npos) << file();
}

}  // namespace
}  // namespace qov::mgmt

namespace qov::mgmt {
namespace {

// An alias the client names explicitly is never taken for the server it already holds
// when that is another source: neither re-enabled nor reported as the one asked for.
TEST_F(EnableServerTest, ExplicitAliasOfAnotherSourceIsAClash) {
  // One entry is disabled and one enabled, since each could be mistaken in its own way: "mine" by
  // being re-enabled and "theirs" by being reported as already enabled and running.
  seed(
      "version = 1\n[servers.mine]\nsource = \"other/server\"\nenabled = false\n"
      "[servers.theirs]\nsource = \"other/server\"\nenabled = true\n");
  servers_["mine"] = {"other/server", false};
  servers_["theirs"] = {"other/server", true};
  health_->RecordTransition("theirs", State::kRunning, "", "");
  const std::string before = file();
  for (std::string alias : {"mine", "theirs"}) {
    mcp::JsonObject r =
        call(R"({"source":"acme/weather","alias":")" + alias + R"(","inputs":{"PORT":"1"}})");
    EXPECT_TRUE(isError(r)) << alias;
    EXPECT_EQ(text(r), "alias \"" + alias + "\" already in use, specify a different alias");
  }
  // The clash is found before the catalog is asked and before anything is written, so the disabled
  // entry keeps its flag too.
  EXPECT_EQ(file(), before);
  EXPECT_EQ(catalog_->Calls(), 0);
}

}  // namespace
}  // namespace qov::mgmt

namespace qov::mgmt {
namespace {

// A new alias has no health entry until the reconciler picks it up a moment after the
// write: the answer does not wait for it, it says the server is starting.
TEST_F(EnableServerTest, ANewAliasWithoutAHealthEntryIsAnsweredAtOnceAsStarting) {
  // Without the stored secret the answer would list API_KEY instead of the text that begins with
  // "Check".
  stored_ = {"API_KEY"};
  // Plays the reconciler: it waits for the project file, then a little longer, and records a stop.
  // A call that waited for the first health entry would see that stop and fail the checks below.
  // The loop ends once the file exists, so the arguments of the call must lead to a write.
  std::thread reconciler([this] {
    while (!written()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    health_->RecordTransition("weather", State::kStopped, "crashed", "");
  });
  mcp::JsonObject r = call(R"({"source":"acme/weather","inputs":{"PORT":"1"}})");
  // Joined before the checks because the thread uses the fixture, and destroying a thread that is
  // still joinable ends the program.
  reconciler.join();
  EXPECT_TRUE(text(r).starts_with("Enabled weather. Server is still starting. Check")) << text(r);
  EXPECT_EQ(meta(r, "qov_state"), R"("starting")");
}

}  // namespace
}  // namespace qov::mgmt
