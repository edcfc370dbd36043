/*
 * Drives the catalog routes through a real router, with one World object playing all six
 * dependencies. Fixture wires the two together, and call() turns a method and target into a
 * request and returns the response. A test sets World's fields before the call to choose what the
 * dependencies answer, then checks the status and JSON. World searches with the real
 * registry::Search, so the paging cases cover that function as well as the handler.
 */
#include "httpserver/cataloghandler/route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "registry/version.h"

namespace qov::httpserver::cataloghandler {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kA = "https://a.example/v0";
constexpr const char* kB = "https://b.example/v0";

// Thirty servers s00..s29 in registry A, and "io.x/slashed/name" in registry B.
struct World : CatalogSearcher,
               registry::CatalogGetter,
               CatalogRefresher,
               CatalogMetadata,
               mgmt::ConfigReader,
               CatalogStatusReader {
  // Read afresh by each search, so a test can change the servers between two calls.
  std::vector<registry::RegistryCache> caches;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::optional<std::chrono::system_clock::time_point> last;
  // No failures out of two registries, which the refresh route answers with 204.
  base::Result<registry::RefreshResult> refreshed = registry::RefreshResult{{}, 2};
  mutable std::vector<std::string> asked;  // "source@registry" of each GetEntry
  // Looked up by source before the known names, so a test can make GetEntry fail with an error of
  // its choice.
  std::map<std::string, base::Error> entry_errors;

  World() {
    registry::RegistryCache a{kA, {}, true, "", {}};
    for (int i = 0; i < 30; ++i) {
      registry::ServerResponse r;
      // Two digits keep the names distinct as search text: "s07" fits one server, while an
      // unpadded "s2" would also fit s20 to s29.
      r.server.name = fmt::format("io.x/s{:02}", i);
      r.server.version = "1.0.0";
      a.servers.push_back(r);
    }
    registry::RegistryCache b{kB, {}, std::nullopt, "", {}};
    registry::ServerResponse slashed;
    slashed.server.name = "io.x/slashed/name";
    slashed.server.version = "2.0.0";
    b.servers.push_back(slashed);
    caches = {a, b};
    // Creates an empty server map, so that tests can add to it through *cfg->servers.
    cfg->servers.emplace();
  }

  std::vector<registry::RegistryCache> Caches() const override { return caches; }
  std::vector<registry::SearchResult> Search(const base::Context&, std::string_view query,
                                             int limit) const override {
    return registry::Search(caches, query, limit);
  }
  // Logs the call first, even one that fails. Only two names are known; the entry returns the
  // registry it was asked for, or B when that is empty, so the answer shows what the handler
  // passed on.
  base::Result<registry::CatalogEntry> GetEntry(const base::Context&, std::string_view source,
                                                std::string_view,
                                                std::string_view registry_url) const override {
    asked.push_back(std::string(source) + "@" + std::string(registry_url));
    if (auto it = entry_errors.find(std::string(source)); it != entry_errors.end())
      return base::Fail(it->second);
    if (source != "io.x/slashed/name" && source != "io.x/s01")
      return base::Fail(registry::kErrSourceUnavailable);
    registry::CatalogEntry e;
    e.source = std::string(source);
    e.version = "2.0.0";
    e.registry_url = registry_url.empty() ? kB : std::string(registry_url);
    e.status = "active";
    e.package_type = "npm";
    e.package_identifier = "@x/slashed";
    e.warnings = {"deprecated"};
    return e;
  }
  base::Result<registry::RefreshResult> Refresh(const base::Context&) override { return refreshed; }
  std::vector<std::string> RegistryURLs() const override { return {kA, kB}; }
  std::optional<std::chrono::system_clock::time_point> LastRefreshed() const override {
    return last;
  }
  std::shared_ptr<const config::Config> Current() const override { return cfg; }
  config::Scope ScopeFor(std::string_view) const override { return {}; }
  std::vector<registry::RegistryStatusEntry> RegistryStatus() const override {
    // Reachability and fetch time are both unset here: the first must come out as null, the second
    // as a missing key.
    registry::RegistryStatusEntry fresh{kB, true, std::nullopt, false, "", std::nullopt};
    registry::RegistryStatusEntry stale{kA,
                                        false,
                                        false,
                                        true,
                                        "connection refused",
                                        std::chrono::system_clock::time_point(1777627800s)};
    return {stale, fresh};
  }
};

// Builds a fresh world and router for each test. Both are members with initializers or default
// construction, so they exist before the constructor body registers the route.
struct Fixture {
  Fixture() {
    // The one World fills each slot, converted to the interface that slot needs.
    Route route{world, world, world, world, world, world};
    EXPECT_FALSE(route.Register(router));
  }
  Response call(const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    // Splits at the first '?', since the request holds path and query apart. Percent escapes stay
    // in the query for the server side to decode.
    size_t q = target.find('?');
    req.raw_path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    Response res;
    router.Serve(req, res);
    return res;
  }
  std::shared_ptr<World> world = std::make_shared<World>();
  Router router;
};

// The two caches hold 31 servers together, and an empty query must match them all.
TEST(CatalogRoutesTest, SearchPaging) {
  struct Case {
    std::string query;
    size_t results;
    bool has_more;
    std::string first;  // the first result's source, when any
  };
  // With offset 29 and limit 5 the window is 35, all 31 hits come back, and two remain after the
  // skip. With limit 0 the window is 1, so has_more can be true with no results. Values that do
  // not parse fall back to the defaults, while an oversized limit is capped and returns
  // everything.
  const std::vector<Case> cases = {
      {"", 24, true, ""},
      {"?limit=0", 0, true, ""},
      {"?limit=0&offset=31", 0, false, ""},
      {"?offset=100", 0, false, ""},
      {"?limit=abc", 24, true, ""},
      {"?limit=-5", 24, true, ""},
      {"?offset=x&limit=5", 5, true, ""},
      {"?offset=29&limit=5", 2, false, ""},
      {"?limit=99999999999999999999", 31, false, ""},
      {"?q=s07", 1, false, "io.x/s07"},
      {"?registry=https%3A%2F%2Fb.example%2Fv0", 1, false, "io.x/slashed/name"},
  };
  Fixture f;
  for (const auto& c : cases) {
    Response res = f.call("GET", "/api/catalog" + c.query);
    ASSERT_EQ(res.status, 200) << c.query << res.body;
    json body = json::parse(res.body);
    EXPECT_EQ(body["results"].size(), c.results) << c.query;
    EXPECT_EQ(body["has_more"], c.has_more) << c.query;
    EXPECT_EQ(body["registries"], json::array({kA, kB})) << c.query;
    // World has no refresh time here, so the key must be missing rather than null.
    EXPECT_FALSE(body.contains("last_refreshed")) << c.query;
    // Only cases with a single hit name a first source; the others don't check the order.
    if (!c.first.empty()) {
      EXPECT_EQ(body["results"][0]["source"], c.first) << c.query;
    }
  }
}

// Compares a whole search answer as text, which fixes the key order and shows that an empty title
// stays while an empty min_version and settings_schema are left out.
TEST(CatalogRoutesTest, SearchResultShapeAndRegistryChecks) {
  Fixture f;
  // This many seconds after the epoch is 2026-05-01T09:30:00Z, the time expected below.
  f.world->last = std::chrono::system_clock::time_point(1777627800s);
  Response res = f.call("GET", "/api/catalog?q=slashed");
  EXPECT_EQ(res.body,
            R"({"results":[{"source":"io.x/slashed/name","title":"","description":"",)"
            R"("registry_url":"https://b.example/v0","status":"active","compatible":false,)"
            R"("version":"2.0.0"}],"has_more":false,"registries":["https://a.example/v0",)"
            R"("https://b.example/v0"],"last_refreshed":"2026-05-01T09:30:00Z"})"
            "\n");
  // The extra %2F decodes to a trailing slash, which makes it a different URL from the configured
  // one.
  res = f.call("GET", "/api/catalog?registry=https%3A%2F%2Fb.example%2Fv0%2F");
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body, "{\"error\":\"unknown registry: https://b.example/v0/\"}\n");
  // A registry whose cache is still empty answers at once with nothing.
  f.world->caches[1].servers.clear();
  res = f.call("GET", "/api/catalog?registry=https%3A%2F%2Fb.example%2Fv0");
  EXPECT_EQ(res.status, 200);
  // The registry is still configured, so it passes the URL check; the results must be an empty
  // array, not null.
  EXPECT_EQ(json::parse(res.body)["results"], json::array());
}

// Covers each way an entry lookup can end. No servers are configured, so the successful answer has
// no instances key.
TEST(CatalogRoutesTest, EntryTable) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The first case shows that a source may contain slashes, and "/api/catalog/" that the wildcard
  // also matches an empty rest, which the handler itself turns down.
  const std::vector<Case> cases = {
      {"/api/catalog/io.x/slashed/name", 200,
       R"({"source":"io.x/slashed/name","version":"2.0.0","title":"","description":"",)"
       R"("registry_url":"https://b.example/v0","status":"active","resolved_package":)"
       R"({"type":"npm","identifier":"@x/slashed"},"warnings":["deprecated"]})"},
      {"/api/catalog/io.x/none", 404, R"({"error":"source-unavailable"})"},
      {"/api/catalog/", 400, R"({"error":"source is required"})"},
      {"/api/catalog/io.x/newer", 422,
       R"({"error":"io.x/newer requires QOV 2099.1 (running 2026.1): min-version incompatible"})"},
      {"/api/catalog/io.x/broken", 500, R"({"error":"no compatible package"})"},
      // A literal segment beats the wildcard only for its own method.
      {"/api/catalog/refresh", 404, R"({"error":"source-unavailable"})"},
  };
  Fixture f;
  f.world->entry_errors["io.x/newer"] =
      registry::NewMinVersionError("2099.1", "2026.1", "io.x/newer");
  // Neither of the two errors MapErrorStatus knows, so it must fall to 500 with its text kept.
  f.world->entry_errors["io.x/broken"] = base::Error::New("no compatible package");
  for (const auto& c : cases) {
    Response res = f.call("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body + "\n") << c.target;
  }
  // The path exists, but only for GET, hence 405 and not 404.
  EXPECT_EQ(f.call("POST", "/api/catalog/status").status, 405);
}

// Two servers share a source and only the second names a registry: both must be listed, and the
// second one's registry must reach the getter.
TEST(CatalogRoutesTest, EntryInstancesAndPinnedRegistry) {
  Fixture f;
  config::Server early, late, other;
  early.source = late.source = "io.x/s01";
  late.registry = kA;
  // Has another source, so neither its alias nor its registry may show up.
  other.source = "io.x/s02";
  other.registry = kB;
  (*f.world->cfg->servers)["alpha"] = early;
  (*f.world->cfg->servers)["beta"] = late;
  (*f.world->cfg->servers)["gamma"] = other;
  Response res = f.call("GET", "/api/catalog/io.x/s01");
  ASSERT_EQ(res.status, 200) << res.body;
  json body = json::parse(res.body);
  std::vector<std::string> aliases;
  for (const auto& i : body["instances"]) aliases.push_back(i["alias"]);
  // Sorted so that the check does not depend on the order of the instances.
  std::sort(aliases.begin(), aliases.end());
  EXPECT_EQ(aliases, (std::vector<std::string>{"alpha", "beta"}));
  // alpha has no registry, so the pin comes from beta and the logged call ends in A's URL.
  EXPECT_EQ(f.world->asked.back(), std::string("io.x/s01@") + kA);
}

TEST(CatalogRoutesTest, RefreshAndStatus) {
  struct Case {
    base::Result<registry::RefreshResult> result;
    int status;
    std::string body;
  };
  // Out of two registries, none, one and both fail in turn; the last case is a refresh that
  // returns an error instead of a result.
  const std::vector<Case> cases = {
      {registry::RefreshResult{{}, 2}, 204, ""},
      {registry::RefreshResult{{kA}, 2}, 200,
       R"({"failed":["https://a.example/v0"]})"
       "\n"},
      {registry::RefreshResult{{kA, kB}, 2}, 502,
       R"({"error":"all registries unreachable"})"
       "\n"},
      {base::Fail(base::kErrCanceled), 500,
       R"({"error":"context canceled"})"
       "\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.world->refreshed = c.result;
    Response res = f.call("POST", "/api/catalog/refresh");
    EXPECT_EQ(res.status, c.status);
    if (c.status != 500) {
      EXPECT_EQ(res.body, c.body);
    }
  }
  Fixture f;
  Response res = f.call("GET", "/api/catalog/status");
  // The registries keep the order in which World returns them. A shows a false reachable with an
  // error and a time, B the null values and the missing time.
  EXPECT_EQ(res.body,
            R"({"registries":[{"url":"https://a.example/v0","builtin":false,"reachable":false,)"
            R"("serving_stale":true,"last_error":"connection refused","last_successful_fetch":)"
            R"("2026-05-01T09:30:00Z"},{"url":"https://b.example/v0","builtin":true,)"
            R"("reachable":null,"serving_stale":false,"last_error":null}]})"
            "\n");
}

}  // namespace
}  // namespace qov::httpserver::cataloghandler
