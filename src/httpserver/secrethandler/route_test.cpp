/*
 * Sends requests through a real Router to the secret routes, with one in-memory World behind every
 * dependency. World builds scoped keys with the same config function for store, list and delete,
 * so a test can plant a value under its full key and have the route find it. Since the writing
 * calls and the touch share one log, comparing that log shows both which calls a request made and
 * their order. Most tests are tables of request, status, exact body and, for writes, the expected
 * log.
 */
#include "httpserver/secrethandler/route.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/secret_ref.h"
#include "registry/version.h"
#include "secrets/keys.h"

namespace qov::httpserver::secrethandler {
namespace {

// Values by scoped key, a shared log of what was asked, and the configuration: "proj"
// is a project entry, "glob" a global one, "cat" a catalog server with two declared
// secrets, "custom" a custom server with secrets A and B.
struct World : secrets::SecretManager,
               mgmt::ConfigReader,
               ConfigToucher,
               registry::CatalogGetter,
               mgmt::ServerConfigurer {
  std::map<std::string, std::string> stored;   // scoped key -> value
  std::map<std::string, std::string> sources;  // scoped key -> "keychain"/"file"/"env"
  // Only set, delete, configure and touch add a line; lookups and listings do not. An empty log
  // therefore shows that a refused request changed nothing.
  std::vector<std::string> log;
  // Current() hands out this same object, so a test can edit it after the routes are registered
  // and the next request sees the edit.
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  // A copy of the patch last given to Configure, kept because the handler's own patch is gone once
  // the request ends.
  mgmt::ConfigPatch patched;
  // Empty by default, which means success. A test assigns an error to make the store or the touch
  // fail.
  base::Error set_fail, touch_fail;

  World() {
    // `servers` is optional, so it must hold a map before the lines below may dereference it.
    cfg->servers.emplace();
    (*cfg->servers)["proj"] = {};
    (*cfg->servers)["glob"] = {};
    config::Server cat;
    // Has to equal the source GetEntry answers for; that is what gives "cat" its declared slots.
    cat.source = "io.x/cat";
    (*cfg->servers)["cat"] = cat;
    config::Server custom;
    custom.secrets = config::TextList{"A", "B"};
    (*cfg->servers)["custom"] = custom;
  }

  // Every alias but "glob" is in project p1, which shows in the stored keys:
  // "project:p1.alias:proj.secret:TOKEN" against "alias:glob.secret:TOKEN".
  config::Scope ScopeFor(std::string_view alias) const override {
    return alias == "glob" ? config::Scope{} : config::ScopeFromProjectID("p1");
  }
  std::shared_ptr<const config::Config> Current() const override { return cfg; }
  base::Error SetSecretByPath(const base::Context&, const config::Scope& scope,
                              std::string_view alias, const config::SecretPath& path,
                              std::string_view value) override {
    // Logged before the failure check, so a failed store still leaves its "set" line, and a
    // missing "touch" after it shows that the handler stopped.
    log.push_back("set " + config::ScopedKeyFor(scope, alias, path));
    if (set_fail) return set_fail;
    stored[config::ScopedKeyFor(scope, alias, path)] = std::string(value);
    return {};
  }
  base::Error DeleteSecretByPath(const base::Context&, const config::Scope& scope,
                                 std::string_view alias, const config::SecretPath& path) override {
    std::string key = config::ScopedKeyFor(scope, alias, path);
    log.push_back("delete " + key);
    // erase returns the number of entries removed, so 0 becomes the not-found error, which the
    // route is expected to answer with 204.
    return stored.erase(key) ? base::Error{} : config::kErrSecretNotFound;
  }
  std::vector<secrets::SecretStatusWithPath> ListBySlots(
      std::string_view alias, const std::vector<config::SecretSlot>& slots,
      const config::Scope& scope) const override {
    std::vector<secrets::SecretStatusWithPath> out;
    // One status per slot, in slot order, so the expected JSON also fixes the order in which the
    // route passes the slots. Only the presence of a value is copied, not the value.
    for (const auto& slot : slots) {
      std::string key = config::ScopedKeyFor(scope, alias, slot.path);
      secrets::SecretStatusWithPath s{secrets::DisplayKeyForPath(slot.path), slot.path,
                                      stored.contains(key), ""};
      // A stored key with no entry in `sources` counts as "keychain". A missing one keeps the
      // empty source, which the route turns into null.
      if (s.found) s.source = sources.contains(key) ? sources.at(key) : "keychain";
      out.push_back(std::move(s));
    }
    return out;
  }
  base::Error Touch() override {
    log.push_back("touch");
    return touch_fail;
  }
  base::Result<registry::CatalogEntry> GetEntry(const base::Context&, std::string_view source,
                                                std::string_view, std::string_view) const override {
    // The other servers end here, so the catalog gives them no declared slots.
    if (source != "io.x/cat") return base::Fail(registry::kErrSourceUnavailable);
    registry::CatalogEntry e;
    config::SecretSlot token;
    // Filled by position: the name is the fifth member, and the variable, used for `region` below,
    // the fourth.
    token.path = {"input", "", "", "", "TOKEN"};
    config::SecretSlot region;
    region.path = {"remote.variable", "", "", "region", ""};
    e.execution.secret_slots = {token, region};
    return e;
  }
  base::Result<mgmt::ConfigureResult> Configure(const base::Context&, std::string_view alias,
                                                mgmt::ConfigPatch& patch) override {
    // `stored` is left alone, so a delete that goes this way shows only in the log and in
    // `patched`.
    log.push_back("configure " + std::string(alias));
    patched = patch;
    return mgmt::ConfigureResult{};
  }
};

// `world` and `router` are declared last but initialized before the constructor body runs, so the
// body may use them. The local Route ends with the constructor; the registered callbacks keep
// their own copy, which shares ownership of the world.
struct Fixture {
  explicit Fixture(bool with_configurer = true) {
    Route route;
    route.manager = world;
    route.config = world;
    route.toucher = world;
    route.catalog = world;
    // Without a configurer, a user-defined secret is deleted through the manager instead.
    if (with_configurer) route.configurer = world;
    // An Error converts to true when it holds a failure. ASSERT_FALSE would not compile here,
    // since it returns from the function and a constructor cannot return a value.
    EXPECT_FALSE(route.Register(router));
  }
  // Calls the router directly, with no socket and no security stack, so the requests need no Host
  // or X-QOV-Request header.
  Response call(const std::string& method, const std::string& target, std::string body = "") {
    Request req;
    req.method = method;
    size_t q = target.find('?');
    // Without a '?' `q` is npos and substr takes the whole target. The query stays
    // percent-encoded, so its decoding is part of what is tested.
    req.raw_path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.body = std::move(body);
    Response res;
    router.Serve(req, res);
    return res;
  }
  std::shared_ptr<World> world = std::make_shared<World>();
  Router router;
};

TEST(SecretRoutesTest, StoreTable) {
  struct Case {
    std::string body;
    int status;
    std::string response;  // the body, without its newline; "" for none
    std::vector<std::string> log;
  };
  // The third body gives both a key and a path, and only the path's TOKEN reaches the log. The
  // fourth shows that text after the JSON object is accepted. The refused ones expect an empty
  // log: no store and no touch.
  const std::vector<Case> cases = {
      {R"({"server":"proj","key":"TOKEN","value":"s3cr3t"})",
       204,
       "",
       {"set project:p1.alias:proj.secret:TOKEN", "touch"}},
      {R"({"server":"glob","key":"TOKEN","value":"v"})",
       204,
       "",
       {"set alias:glob.secret:TOKEN", "touch"}},
      {R"({"server":"cat","key":"IGNORED","path":{"kind":"input","name":"TOKEN"},"value":"v"})",
       204,
       "",
       {"set project:p1.alias:cat.input:TOKEN", "touch"}},
      {R"({"server":"proj","key":"K","value":"v"} trailing garbage)",
       204,
       "",
       {"set project:p1.alias:proj.secret:K", "touch"}},
      {R"({"server":"proj","key":"K","value":""})", 422, R"({"error":"value is required"})", {}},
      {R"({"server":"proj","path":{"kind":"secret","name":"K"}})",
       422,
       R"({"error":"value is required"})",
       {}},
      {R"({"key":"K","value":"v"})", 422, R"({"error":"server is required"})", {}},
      {R"({"server":"nobody","key":"K","value":"v"})",
       404,
       R"({"error":"server \"nobody\" not found; create the server before storing its secrets"})",
       {}},
      {R"({"server":"proj","value":"v"})", 422, R"({"error":"path or key is required"})", {}},
      {R"({"server":"proj","path":{"kind":"secret"},"value":"v"})",
       422,
       R"({"error":"path requires name"})",
       {}},
      {R"({"server":"proj","path":{"kind":"bogus","name":"x"},"value":"v"})",
       422,
       R"({"error":"unknown path kind: \"bogus\""})",
       {}},
      {R"({"server":7,"value":"v"})",
       422,
       R"({"error":"server: must be a string, got number"})",
       {}},
  };
  for (const auto& c : cases) {
    // A new world for each case, so the log holds this request's calls only.
    Fixture f;
    Response res = f.call("POST", "/api/secrets", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    // Error bodies end in a newline, while a 204 has no body at all.
    EXPECT_EQ(res.body, c.response.empty() ? "" : c.response + "\n") << c.body;
    EXPECT_EQ(f.world->log, c.log) << c.body;
  }
}

// Each block builds its own Fixture, so an injected failure does not carry over to the next one.
TEST(SecretRoutesTest, StoreFailuresAndNoConfiguration) {
  {
    Fixture f;
    f.world->set_fail = base::Error::New("keyring locked");
    Response res = f.call("POST", "/api/secrets", R"({"server":"proj","key":"K","value":"v"})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "{\"error\":\"keyring locked\"}\n");
    EXPECT_EQ(f.world->log.back(), "set project:p1.alias:proj.secret:K");  // not touched
  }
  {
    Fixture f;
    f.world->touch_fail = base::Error::New("gone");
    Response res = f.call("POST", "/api/secrets", R"({"server":"proj","key":"K","value":"v"})");
    EXPECT_EQ(res.status, 204);  // the value is stored; the next reload picks it up
  }
  {
    Fixture f;
    // Removes the map itself. An empty map would count as a loaded configuration and give 404 for
    // the server.
    f.world->cfg->servers.reset();
    Response res = f.call("POST", "/api/secrets", R"({"server":"proj","key":"K","value":"v"})");
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "{\"error\":\"configuration not loaded\"}\n");
  }
  {
    Fixture f;
    Response res = f.call("POST", "/api/secrets", "{not json");
    EXPECT_EQ(res.status, 422);
    // Only the error member is checked, as the wording comes from the JSON decoder.
    EXPECT_NE(res.body.find("\"error\""), std::string::npos);
  }
}

TEST(SecretRoutesTest, ListTable) {
  struct Case {
    std::string target;
    int status;
    std::string response;
  };
  // On "cat" the keys filter the declared slots: TOKEN,B leaves TOKEN alone, and "%20TOKEN"
  // decodes to a name with a leading space, which matches nothing. On "custom" the keys are the
  // list, so C appears although the server does not declare it, and the entries carry no path.
  const std::vector<Case> cases = {
      {"/api/servers/cat/secrets", 200,
       R"({"secrets":[{"key":"TOKEN","path":{"kind":"input","name":"TOKEN"},"stored":true,)"
       R"("source":"keychain"},{"key":"remote / region","path":{"kind":"remote.variable",)"
       R"("variable":"region"},"stored":false,"source":null}]})"},
      {"/api/servers/cat/secrets?keys=TOKEN,B", 200,
       R"({"secrets":[{"key":"TOKEN","path":{"kind":"input","name":"TOKEN"},"stored":true,)"
       R"("source":"keychain"}]})"},
      {"/api/servers/cat/secrets?keys=%20TOKEN", 200, R"({"secrets":[]})"},
      {"/api/servers/custom/secrets", 200,
       R"({"secrets":[{"key":"A","stored":true,"source":"env"},{"key":"B","stored":false,)"
       R"("source":null}]})"},
      {"/api/servers/custom/secrets?keys=B,B,C", 200,
       R"({"secrets":[{"key":"B","stored":false,"source":null},{"key":"C","stored":false,)"
       R"("source":null}]})"},
      {"/api/servers/proj/secrets", 200, R"({"secrets":[]})"},
      {"/api/servers/nobody/secrets", 404, R"({"error":"server not found"})"},
  };
  // One fixture serves all cases, since listing changes nothing.
  Fixture f;
  // Must be the full scoped key that World builds for this alias and path, or the slot would be
  // listed as not stored.
  f.world->stored["project:p1.alias:cat.input:TOKEN"] = "hidden-value";
  f.world->stored["project:p1.alias:custom.secret:A"] = "hidden-env";
  f.world->sources["project:p1.alias:custom.secret:A"] = "env";
  for (const auto& c : cases) {
    Response res = f.call("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.response + "\n") << c.target;
    // Both planted values contain "hidden", so this one search finds either of them in a response.
    EXPECT_EQ(res.body.find("hidden"), std::string::npos) << c.target;
  }
}

TEST(SecretRoutesTest, DeleteTable) {
  struct Case {
    std::string target;
    std::string body;
    // Whether the Route gets a configurer. The first two cases send the same request and differ
    // only in this, which moves the delete from Configure to the manager.
    bool configurer;
    int status;
    std::string response;
    std::vector<std::string> log;
  };
  // The `input` and `remote.variable` paths go to the manager even with a configurer present. The
  // refused cases expect an empty log.
  const std::vector<Case> cases = {
      {"/api/servers/proj/secrets",
       R"({"path":{"kind":"secret","name":"K"}})",
       true,
       204,
       "",
       {"configure proj", "touch"}},
      {"/api/servers/proj/secrets",
       R"({"path":{"kind":"secret","name":"K"}})",
       false,
       204,
       "",
       {"delete project:p1.alias:proj.secret:K", "touch"}},
      {"/api/servers/cat/secrets",
       R"({"path":{"kind":"input","name":"TOKEN"}})",
       true,
       204,
       "",
       {"delete project:p1.alias:cat.input:TOKEN", "touch"}},
      {"/api/servers/cat/secrets",
       R"({"path":{"kind":"remote.variable","variable":"region"}})",
       true,
       204,
       "",
       {"delete project:p1.alias:cat.remote.variable:region", "touch"}},
      {"/api/servers/cat/secrets", R"({})", true, 422, R"({"error":"path is required"})", {}},
      {"/api/servers/cat/secrets",
       R"({"path":{"kind":"input.variable","input":"x"}})",
       true,
       422,
       R"({"error":"input.variable path requires input and variable"})",
       {}},
      {"/api/servers/nobody/secrets",
       R"({"path":{"kind":"secret","name":"K"}})",
       true,
       404,
       R"({"error":"server not found"})",
       {}},
  };
  for (const auto& c : cases) {
    Fixture f(c.configurer);
    // The only value stored, so the deletes of K through the manager and of `region` meet the
    // not-found error and must still give 204 and a touch.
    f.world->stored["project:p1.alias:cat.input:TOKEN"] = "v";
    Response res = f.call("DELETE", c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.response.empty() ? "" : c.response + "\n") << c.body;
    EXPECT_EQ(f.world->log, c.log) << c.body;
  }
  // The user-defined delete drops the name from the entry's secrets and env.
  Fixture f;
  // Fatal on failure, because the patch checks below mean something only after Configure has run.
  ASSERT_EQ(
      f.call("DELETE", "/api/servers/proj/secrets", R"({"path":{"kind":"secret","name":"K"}})")
          .status,
      204);
  EXPECT_EQ(f.world->patched.delete_secrets, config::TextList{"K"});
  // Stops the test before the next line would dereference an empty optional.
  ASSERT_TRUE(f.world->patched.env);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(*f.world->patched.env, (config::TextMap{{"K", ""}}));
}

}  // namespace
}  // namespace qov::httpserver::secrethandler
