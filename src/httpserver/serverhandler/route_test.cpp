#include "httpserver/serverhandler/route.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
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
  base::Result<registry::CatalogEntry> GetEntry(const base::Context&, std::string_view,
                                                std::string_view, std::string_view) const override {
    return base::Fail(registry::kErrSourceUnavailable);
  }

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
      {"POST", "/api/servers/nobody/restart", "", 202,
       "{\"alias\":\"nobody\",\"state\":\"restarting\"}\n"},
      {"DELETE", "/api/servers/a", "", 204, ""},
  };
  for (const auto& c : cases) {
    Response res = f.call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.answer) << c.path;
  }
  EXPECT_EQ(f.world->log, (std::vector<std::string>{"add a", "reenable a", "disable a", "removed a",
                                                    "restart nobody", "remove a", "removed a"}));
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

}  // namespace
}  // namespace qov::httpserver::serverhandler
