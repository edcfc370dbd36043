#include "httpserver/serverhandler/route.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "mgmt/input_checks.h"
#include "registry/version.h"

namespace qov::httpserver::serverhandler {
namespace {

// The manager's roles and the collaborators, recording what they were asked in one
// shared log so the order of steps shows.
struct World : ConfigReader,
               mgmt::ServerEnabler,
               mgmt::ServerReenabler,
               mgmt::ServerAdder,
               mgmt::ServerConfigurer,
               mgmt::ServerRemover,
               mgmt::ServerDisabler,
               lifecycle::RestartRequester,
               ServerRemovalNotifier,
               SecretPurger,
               registry::CatalogGetter {
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::vector<std::string> log;
  base::Error fail;  // what the next manager call returns
  mgmt::ServerConfig added;
  std::vector<mgmt::SecretInput> added_secrets;
  mgmt::ConfigPatch patched;

  std::shared_ptr<const config::Config> Current() const override { return cfg; }
  config::Scope ScopeFor(std::string_view) const override {
    return config::ScopeFromProjectID("p1");
  }
  base::Error Enable(const base::Context&, std::string_view alias, std::string_view,
                     config::TextList, config::TextMap, base::json::RawJson&, base::json::RawJson&,
                     std::vector<mgmt::SecretInput>) override {
    log.push_back("enable " + std::string(alias));
    return fail;
  }
  base::Error Reenable(const base::Context&, std::string_view alias) override {
    log.push_back("reenable " + std::string(alias));
    return fail;
  }
  base::Error Add(const base::Context&, std::string_view alias, mgmt::ServerConfig server,
                  std::vector<mgmt::SecretInput> secrets) override {
    log.push_back("add " + std::string(alias));
    added = std::move(server);
    added_secrets = std::move(secrets);
    return fail;
  }
  base::Result<mgmt::ConfigureResult> Configure(const base::Context&, std::string_view alias,
                                                mgmt::ConfigPatch& patch) override {
    log.push_back("configure " + std::string(alias));
    patched = patch;
    if (fail) return base::Fail(fail);
    mgmt::ConfigureResult r;
    r.entry.command = patch.command.value_or("node");
    r.entry.env = patch.env;
    return r;
  }
  base::Error Remove(const base::Context&, std::string_view alias) override {
    log.push_back("remove " + std::string(alias));
    return fail;
  }
  base::Error Disable(const base::Context&, std::string_view alias) override {
    log.push_back("disable " + std::string(alias));
    return fail;
  }
  void RestartServer(std::string_view alias) override {
    log.push_back("restart " + std::string(alias));
  }
  void NotifyServerRemoved(std::string_view alias) override {
    log.push_back("removed " + std::string(alias));
  }
  base::Error DeleteSecretByPath(const base::Context&, const config::Scope& scope,
                                 std::string_view alias, const config::SecretPath& path) override {
    log.push_back("purge " + std::string(alias) + " " + path.name + " in " + scope.ProjectID());
    return path.name == "MISSING" ? config::kErrSecretNotFound : base::Error{};
  }
  base::Result<registry::CatalogEntry> GetEntry(const base::Context&, std::string_view source,
                                                std::string_view, std::string_view) const override {
    if (catalog && source == "io.example/remote") return *catalog;
    return base::Fail(registry::kErrSourceUnavailable);
  }
  std::optional<registry::CatalogEntry> catalog;  // what io.example/remote resolves to

  void addEntry(const std::string& alias, config::Server server) {
    if (!cfg->servers) cfg->servers.emplace();
    (*cfg->servers)[alias] = std::move(server);
  }
};

struct Fixture {
  Fixture() {
    world = std::make_shared<World>();
    Route route;
    route.config = world;
    route.catalog = world;
    route.enabler = world;
    route.adder = world;
    route.configurer = world;
    route.remover = world;
    route.reenabler = world;
    route.disabler = world;
    route.restarter = world;
    route.removal_notifier = world;
    route.secret_purger = world;
    route.tools_patch = mgmt::ParseToolsPatch;
    EXPECT_FALSE(route.Register(router));
  }
  Response call(const std::string& method, const std::string& path, std::string body = "") {
    Request req;
    req.method = method;
    size_t q = path.find('?');
    req.raw_path = path.substr(0, q);
    if (q != std::string::npos) req.raw_query = path.substr(q + 1);
    req.body = std::move(body);
    Response res;
    router.Serve(req, res);
    return res;
  }
  std::shared_ptr<World> world;
  Router router;
};

std::string errorOf(const Response& res) {
  auto v = base::json::Member(res.body, "error");
  return v ? base::json::AsString(*v).value_or("?") : "";
}

TEST(ServerRoutesTest, StatusOfManagerErrors) {
  struct Case {
    base::Error err;
    int status;
  };
  const std::vector<Case> cases = {
      {base::Wrapf(mgmt::kErrAliasExists, "{}", "\"a\""), 409},
      {mgmt::kErrReservedAlias, 409},
      {mgmt::kErrServerNotFound, 404},
      {base::Wrap(mgmt::kErrValidation, "alias"), 422},
      {mgmt::kErrSchemaUnavailable, 503},
      {base::Error::New("disk full"), 500},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.world->fail = c.err;
    for (auto [method, path] :
         {std::pair{"POST", "/api/servers/a/enable"}, std::pair{"POST", "/api/servers/a/disable"},
          std::pair{"DELETE", "/api/servers/a"}}) {
      Response res = f.call(method, path);
      EXPECT_EQ(res.status, c.status) << method << " " << path << ": " << c.err.Message();
      // One member, the error's whole text.
      EXPECT_EQ(res.body, "{\"error\":" + base::json::String(c.err.Message()) + "}\n");
      EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST(ServerRoutesTest, SuccessAnswers) {
  Fixture f;
  config::Server configured;
  configured.command = "node";
  f.world->addEntry("a", configured);
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/servers", R"({"alias":"a","command":"node"})", 201,
       "{\"alias\":\"a\",\"state\":\"starting\"}\n"},
      {"POST", "/api/servers/a/enable", "", 202, "{\"alias\":\"a\",\"state\":\"starting\"}\n"},
      {"POST", "/api/servers/a/disable", "", 202, "{\"alias\":\"a\",\"state\":\"disabled\"}\n"},
      {"POST", "/api/servers/a/restart", "", 202, "{\"alias\":\"a\",\"state\":\"restarting\"}\n"},
      {"DELETE", "/api/servers/a", "", 204, ""},
  };
  for (const auto& c : cases) {
    Response res = f.call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.answer) << c.path;
  }
  EXPECT_EQ(f.world->log, (std::vector<std::string>{"add a", "reenable a", "disable a", "removed a",
                                                    "restart a", "remove a", "removed a"}));
}

TEST(ServerRoutesTest, PostKeepsSecretValuesOutOfTheEntry) {
  Fixture f;
  Response res = f.call("POST", "/api/servers", R"({
    "alias": "a", "command": "node", "args": ["s.js"],
    "env": {"PORT": "1", "API_TOKEN": "leaked"},
    "headers": {"Authorization": "Bearer ${AUTH_KEY}"},
    "secret_values": [
      {"path": {"kind": "secret", "name": "API_TOKEN"}, "value": "v1"},
      {"path": {"kind": "bogus"}, "value": ""}
    ],
    "unknown": 1} trailing text is not read)");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(f.world->added.env, (config::TextMap{{"PORT", "1"}}));
  EXPECT_EQ(f.world->added.secrets, (config::TextList{"API_TOKEN", "AUTH_KEY"}));
  EXPECT_EQ(f.world->added.headers->at("Authorization"), "Bearer ${AUTH_KEY}");
  ASSERT_EQ(f.world->added_secrets.size(), 1u);
  EXPECT_EQ(f.world->added_secrets[0].path.name, "API_TOKEN");
  EXPECT_EQ(f.world->added_secrets[0].value, "v1");
}

TEST(ServerRoutesTest, PostRefusals) {
  Fixture f;
  struct Case {
    std::string body;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"", ""},  // the decoder's own message
      {R"({"command":"node"})", "alias is required"},
      {R"({"alias":"a","secret_values":[{"path":{"kind":"bogus"},"value":"x"}]})", ""},
      {R"({"alias":"a","args":"not a list"})", "args: must be a list of strings"},
      {R"({"alias":"a","source":"io.example/none"})",
       "catalog entry not found, return to the catalog to see available entries"},
  };
  for (const auto& c : cases) {
    Response res = f.call("POST", "/api/servers", c.body);
    EXPECT_EQ(res.status, 422) << c.body;
    EXPECT_FALSE(errorOf(res).empty()) << c.body;
    EXPECT_TRUE(errorOf(res).starts_with(c.error_prefix)) << errorOf(res);
  }
  EXPECT_TRUE(f.world->log.empty());
}

TEST(ServerRoutesTest, PatchEnv) {
  Fixture f;
  config::Server entry;
  entry.command = "node";
  entry.secrets = config::TextList{"A"};
  f.world->addEntry("a", entry);
  Response res = f.call("PATCH", "/api/servers/a",
                        R"({"env":{"A":null,"B":"x","MY_SECRET":"s"},"command":"deno"})");
  ASSERT_EQ(res.status, 200) << res.body;
  const mgmt::ConfigPatch& p = f.world->patched;
  EXPECT_EQ(p.env, (config::TextMap{{"A", ""}, {"B", "x"}}));
  EXPECT_EQ(p.secrets, (config::TextList{"MY_SECRET"}));
  EXPECT_EQ(p.delete_secrets, (config::TextList{"A"}));
  EXPECT_EQ(p.command, "deno");
  auto detected = base::json::Member(res.body, "detected_secrets");
  ASSERT_TRUE(detected) << res.body;
  EXPECT_EQ(*detected, R"([{"key":"MY_SECRET","path":{"kind":"secret","name":"MY_SECRET"}}])");

  Response bad = f.call("PATCH", "/api/servers/a", R"({"env":{"A":5}})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(errorOf(bad).starts_with("env[\"A\"]: got")) << errorOf(bad);
  Response bad_key = f.call("PATCH", "/api/servers/a", R"({"env":{"1A":"x"}})");
  EXPECT_EQ(bad_key.status, 422);
  EXPECT_NE(errorOf(bad_key).find("invalid env key name"), std::string::npos) << errorOf(bad_key);
}

TEST(ServerRoutesTest, DeletePurgesSecretsOnlyAfterTheEntryIsGone) {
  Fixture f;
  config::Server entry;
  entry.command = "node";
  entry.secrets = config::TextList{"TOKEN", "MISSING"};
  f.world->addEntry("a", entry);

  // A refused removal leaves every stored secret in place.
  f.world->fail = mgmt::kErrServerNotFound;
  EXPECT_EQ(f.call("DELETE", "/api/servers/a").status, 404);
  EXPECT_EQ(f.world->log, (std::vector<std::string>{"remove a"}));

  f.world->log.clear();
  f.world->fail = {};
  EXPECT_EQ(f.call("DELETE", "/api/servers/a").status, 204);
  // A secret that was never stored is no failure.
  EXPECT_EQ(f.world->log, (std::vector<std::string>{"remove a", "removed a", "purge a TOKEN in p1",
                                                    "purge a MISSING in p1"}));
}

TEST(ServerRoutesTest, BuiltInServerCannotBeDeleted) {
  Fixture f;
  Response res = f.call("DELETE", "/api/servers/ui_builder");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), "\"ui_builder\" is a built-in server and cannot be removed");
  EXPECT_TRUE(f.world->log.empty());
}

TEST(ServerRoutesTest, GetServer) {
  Fixture f;
  EXPECT_EQ(f.call("GET", "/api/servers/a").status, 404);
  config::Server entry;
  entry.command = "node";
  entry.args = config::TextList{"<s>.js"};
  f.world->addEntry("a", entry);
  Response res = f.call("GET", "/api/servers/a?version=9");
  ASSERT_EQ(res.status, 200);
  // Declaration order; characters unsafe in HTML escaped; the version of a custom
  // entry is ignored.
  EXPECT_EQ(res.body,
            "{\"alias\":\"a\",\"enabled\":true,\"command\":\"node\",\"env\":{},"
            "\"args\":[\"\\u003cs\\u003e.js\"]}\n");
}

TEST(ServerRoutesTest, RestartOfAnUnknownAliasIsNotFound) {
  Fixture f;
  Response res = f.call("POST", "/api/servers/nobody/restart");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "server not found");
  EXPECT_TRUE(f.world->log.empty());
  // The built-in server has no entry of its own and still restarts.
  EXPECT_EQ(f.call("POST", "/api/servers/ui_builder/restart").status, 202);
}

// A catalog remote that needs a secret Authorization header and a required region.
registry::CatalogEntry remoteEntry() {
  registry::CatalogEntry entry;
  entry.version = "1.0.0";
  registry::SettingsField auth;
  auth.name = "Authorization";
  auth.kind = "header";
  auth.description = "API token";
  auth.required = true;
  auth.secret = true;
  auth.configurable = true;
  registry::SettingsField region;
  region.name = "region";
  region.kind = "remote-variable";
  region.description = "Data region";
  region.required = true;
  region.configurable = true;
  entry.settings_schema = {auth, region};
  config::SecretSlot slot;
  slot.path.kind = "header";
  slot.path.name = "Authorization";
  slot.required = true;
  slot.description = "API token";
  entry.execution.secret_slots = {slot};
  return entry;
}

TEST(ServerRoutesTest, PostRefusesWhatTheToolsRefuseBeforeWriting) {
  Fixture f;
  f.world->catalog = remoteEntry();
  const std::string remote =
      R"("source":"io.example/remote","remote":{"variables":{"region":"eu"}})";
  const std::string token =
      R"("secret_values":[{"path":{"kind":"header","name":"Authorization"},"value":"t"}])";
  struct Case {
    std::string body;
    std::string error;  // whole text, or its beginning when it ends with "..."
  };
  const std::vector<Case> cases = {
      {R"({"alias":"a","url":"not a url"})",
       "invalid url \"not a url\": must be an absolute http or https URL"},
      {R"({"alias":"a","url":"https://"})", "invalid url \"https://\": must name a host"},
      {R"({"alias":"a","url":"https://h.example/mcp","command":"node"})",
       "url is mutually exclusive with command and image"},
      {R"({"alias":"a","command":"node","env":{"1A":"x"}})",
       "invalid env key \"1A\": must match [A-Za-z_][A-Za-z0-9_]*"},
      {R"({"alias":"a","command":"node","env":{"A":"x\ny"}})",
       "invalid env value for key \"A\": must not contain control characters (newline, "
       "carriage return, or null)"},
      {R"({"alias":"a",)" + remote + "," + token + R"(,"inputs":{"bogus":"x"}})",
       "Server io.example/remote does not declare the following inputs in its catalog schema: "
       "inputs.bogus. Use qov__search_catalog to see the declared inputs."},
      {R"({"alias":"a","source":"io.example/remote",)" + token + "}",
       "Server io.example/remote requires the following inputs before it can start:\n\n  region "
       "(remote-variable, required): Data region"},
      {R"({"alias":"a",)" + remote + "}", "Missing required secrets:\n  Authorization (header..."},
  };
  for (const auto& c : cases) {
    Response res = f.call("POST", "/api/servers", c.body);
    EXPECT_EQ(res.status, 422) << c.body;
    if (c.error.ends_with("..."))
      EXPECT_TRUE(errorOf(res).starts_with(c.error.substr(0, c.error.size() - 3))) << errorOf(res);
    else
      EXPECT_EQ(errorOf(res), c.error) << c.body;
  }
  EXPECT_TRUE(f.world->log.empty());

  // With the secret and the required variable it goes through.
  Response ok = f.call("POST", "/api/servers", R"({"alias":"a",)" + remote + "," + token + "}");
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(f.world->log, (std::vector<std::string>{"enable a"}));
}

TEST(ServerRoutesTest, HeaderCredentialsBecomeSecrets) {
  Fixture f;
  Response res = f.call("POST", "/api/servers", R"({
    "alias": "a", "url": "https://h.example/mcp",
    "headers": {"Authorization": "Bearer s3cret", "X-Org": "acme", "X-Api-Key": "${MINE}"}})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(*f.world->added.headers, (config::TextMap{{"Authorization", "${AUTHORIZATION}"},
                                                      {"X-Api-Key", "${MINE}"},
                                                      {"X-Org", "acme"}}));
  EXPECT_EQ(f.world->added.secrets, (config::TextList{"AUTHORIZATION", "MINE"}));
  ASSERT_EQ(f.world->added_secrets.size(), 1u);
  EXPECT_EQ(f.world->added_secrets[0].path,
            (config::SecretPath{"secret", "", "", "", "AUTHORIZATION"}));
  EXPECT_EQ(f.world->added_secrets[0].value, "Bearer s3cret");

  config::Server entry;
  entry.url = "https://h.example/mcp";
  entry.headers = config::TextMap{{"Authorization", "Bearer old"}};
  f.world->addEntry("b", entry);
  Response patched =
      f.call("PATCH", "/api/servers/b", R"({"headers":{"Authorization":"Bearer n3w"}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  const mgmt::ConfigPatch& p = f.world->patched;
  EXPECT_EQ(*p.headers, (config::TextMap{{"Authorization", "${AUTHORIZATION}"}}));
  EXPECT_EQ(p.secrets, (config::TextList{"AUTHORIZATION"}));
  ASSERT_EQ(p.secret_values.size(), 1u);
  EXPECT_EQ(p.secret_values[0].value, "Bearer n3w");
  EXPECT_EQ(patched.body.find("n3w"), std::string::npos) << patched.body;
}

TEST(ServerRoutesTest, CredentialsInTheEntryAreShownRedactedAndKeptOnSave) {
  Fixture f;
  config::Server entry;
  entry.url = "https://user:pa55@h.example/mcp?api_key=k3y&page=1";
  entry.args = config::TextList{"--token=t0k", "--verbose"};
  entry.headers = config::TextMap{{"Authorization", "Bearer h3ader"}, {"X-Org", "acme"}};
  f.world->addEntry("a", entry);
  Response res = f.call("GET", "/api/servers/a");
  ASSERT_EQ(res.status, 200);
  for (const char* secret : {"pa55", "k3y", "t0k", "h3ader"})
    EXPECT_EQ(res.body.find(secret), std::string::npos) << secret << " in " << res.body;
  EXPECT_NE(res.body.find("https://[redacted]@h.example/mcp?api_key=[redacted]\\u0026page=1"),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("acme"), std::string::npos);

  // An edit form sends back what it was shown: the redacted values stand for the real ones.
  Response saved = f.call("PATCH", "/api/servers/a",
                          R"({"args":["--token=[redacted]","--verbose","--new"],)"
                          R"("url":"https://[redacted]@h.example/mcp?api_key=[redacted]&page=1"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(*f.world->patched.args, (config::TextList{"--token=t0k", "--verbose", "--new"}));
  EXPECT_EQ(*f.world->patched.url, entry.url);
}

TEST(ServerRoutesTest, PatchRefusesWhatTheToolsRefuseBeforeWriting) {
  Fixture f;
  f.world->catalog = remoteEntry();
  config::Server custom;
  custom.url = "https://h.example/mcp";
  f.world->addEntry("a", custom);
  config::Server listed;
  listed.source = "io.example/remote";
  f.world->addEntry("r", listed);
  struct Case {
    std::string path, body, error;
  };
  const std::vector<Case> cases = {
      {"/api/servers/a", R"({"url":"not a url"})",
       "invalid url \"not a url\": must be an absolute http or https URL"},
      {"/api/servers/a", R"({"env":{"A":"x\ry"}})",
       "invalid env value for key \"A\": must not contain control characters (newline, "
       "carriage return, or null)"},
      {"/api/servers/r", R"({"remote":{"variables":{"zone":"1"}}})",
       "Server r does not declare the following inputs in its catalog schema: "
       "remote.variables.zone. Use qov__search_catalog to see the declared inputs."},
      {"/api/servers/a", R"({"tools":{"default":"hidden"}})",
       "invalid tools.default value: tools.default must be \"enabled\" or \"disabled\", got "
       "\"hidden\""},
  };
  for (const auto& c : cases) {
    Response res = f.call("PATCH", c.path, c.body);
    EXPECT_EQ(res.status, 422) << c.body;
    EXPECT_EQ(errorOf(res), c.error) << c.body;
  }
  EXPECT_TRUE(f.world->log.empty());
}

TEST(ServerRoutesTest, PatchDeclaresSecrets) {
  Fixture f;
  config::Server entry;
  entry.command = "node";
  f.world->addEntry("a", entry);
  Response res = f.call("PATCH", "/api/servers/a", R"({"secrets":["API_TOKEN","OTHER"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(f.world->patched.secrets, (config::TextList{"API_TOKEN", "OTHER"}));
}

}  // namespace
}  // namespace qov::httpserver::serverhandler
