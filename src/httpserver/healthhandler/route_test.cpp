/*
 * Drives the health routes through a Router, with a real HealthRegistry and one in-memory World
 * that supplies config, catalog and holds. Fixture registers the routes when it is built; tests
 * then change its health and world members, and the next request sees the change because the
 * handlers read both afresh. Checks on parsed JSON can't see member order, so tests that care
 * about order or escaping compare the raw body.
 */
#include "httpserver/healthhandler/route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "registry/version.h"

namespace qov::httpserver::healthhandler {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One object plays all three interfaces, so a test sets up config, catalog and holds in one place.
struct World : mgmt::ConfigReader, registry::CatalogGetter, ContentionReader {
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  // source -> versions the catalog holds, newest last; "" asks for the newest.
  std::map<std::string, std::vector<std::string>> catalog;
  // An alias without an entry reads as not held.
  std::map<std::string, std::chrono::system_clock::time_point> exclusive;
  std::chrono::system_clock::time_point process{};

  // Hands out the same object that addEntry changes, so a new entry shows without any reload.
  std::shared_ptr<const config::Config> Current() const override { return cfg; }
  // The health routes do not ask for a scope, so an empty one is enough.
  config::Scope ScopeFor(std::string_view) const override { return {}; }
  base::Result<registry::CatalogEntry> GetEntry(const base::Context&, std::string_view source,
                                                std::string_view version,
                                                std::string_view) const override {
    auto it = catalog.find(std::string(source));
    if (it == catalog.end()) return base::Fail(registry::kErrSourceUnavailable);
    registry::CatalogEntry e;
    e.source = std::string(source);
    if (version.empty()) {
      // Newest means last in the list, not highest: {"2.0.0", "1.0.0"} answers 1.0.0. A source
      // must therefore be stored with at least one version.
      e.version = it->second.back();
      return e;
    }
    for (const auto& v : it->second)
      if (v == version) {
        e.version = v;
        return e;
      }
    // Differs from the error for an unknown source, but the route treats both alike, as no pinned
    // version.
    return base::Fail(base::Error::New("no such version"));
  }
  std::chrono::system_clock::time_point ExclusiveHeld(std::string_view alias) const override {
    auto it = exclusive.find(std::string(alias));
    return it == exclusive.end() ? std::chrono::system_clock::time_point{} : it->second;
  }
  std::chrono::system_clock::time_point ProcessHeld() const override { return process; }

  void addEntry(const std::string& alias, std::string source, std::string version) {
    // The server map is optional and has to exist before an alias can be assigned. Adding the same
    // alias again replaces its entry.
    if (!cfg->servers) cfg->servers.emplace();
    config::Server s;
    s.source = std::move(source);
    s.version = std::move(version);
    (*cfg->servers)[alias] = std::move(s);
  }
};

struct Fixture {
  Fixture() {
    // The world goes in three times, as config, catalog and admission. The members declared
    // further down are already built when this body runs, and the local Route may go, since
    // registration copies it.
    Route route{health, world, world, world};
    // A fatal ASSERT can't be used in a constructor, so a failed registration is reported and the
    // test runs on.
    EXPECT_FALSE(route.Register(router));
  }
  Response get(const std::string& target) {
    Request req;
    req.method = "GET";
    size_t q = target.find('?');
    // Without a question mark q is npos, and substr then keeps the whole target.
    req.raw_path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    Response res;
    router.Serve(req, res);
    return res;
  }
  json getJSON(const std::string& target, int want_status = 200) {
    Response res = get(target);
    // This does not stop the test, so the body is reported before json::parse throws on text that
    // is not JSON.
    EXPECT_EQ(res.status, want_status) << target << ": " << res.body;
    return json::parse(res.body);
  }
  // Seven transitions numbered by their message "t0" (oldest) to "t6".
  void sevenTransitions(const std::string& alias) {
    // Even numbers record kStarting and odd ones kRunning, so the server ends in kStarting with
    // t6.
    for (int i = 0; i < 7; ++i)
      health->RecordTransition(alias,
                               i % 2 ? lifecycle::State::kRunning : lifecycle::State::kStarting,
                               "r", "t" + std::to_string(i));
  }
  std::shared_ptr<lifecycle::HealthRegistry> health = std::make_shared<lifecycle::HealthRegistry>();
  std::shared_ptr<World> world = std::make_shared<World>();
  Router router;
};

// Keeps the order of the answer, so comparing the result checks both which transitions were sent
// and how they were sorted.
std::vector<std::string> messages(const json& body) {
  std::vector<std::string> out;
  for (const auto& t : body["transitions"]) out.push_back(t["message"]);
  return out;
}

TEST(HealthRoutesTest, OverviewWithoutServers) {
  Fixture f;
  Response res = f.get("/api/health");
  EXPECT_EQ(res.status, 200);
  // No servers means an empty object, not a missing member or null, and the body ends with a
  // newline.
  EXPECT_EQ(res.body, "{\"servers\":{}}\n");
}

TEST(HealthRoutesTest, PagesTransitionsNewestFirst) {
  struct Case {
    std::string query;
    std::vector<std::string> messages;
    bool has_more;
    std::optional<int> next_cursor;
  };
  // Cursor 6 leaves one of seven: 6 + 1 is 7, which is not below the total, so nothing follows.
  // Cursor 7 stands right at the end and 12 beyond it, and both get an empty page, not an error.
  // An unreadable or negative cursor starts from the newest.
  const std::vector<Case> cases = {
      {"?limit=3", {"t6", "t5", "t4"}, true, 3},
      {"?limit=3&cursor=3", {"t3", "t2", "t1"}, true, 6},
      {"?limit=3&cursor=6", {"t0"}, false, std::nullopt},
      {"?cursor=7", {}, false, std::nullopt},
      {"?cursor=12", {}, false, std::nullopt},
      {"?cursor=abc&limit=2", {"t6", "t5"}, true, 2},
      {"?cursor=-4&limit=2", {"t6", "t5"}, true, 2},
      {"?limit=0", {"t6", "t5", "t4", "t3", "t2", "t1", "t0"}, false, std::nullopt},
      {"?limit=x", {"t6", "t5", "t4", "t3", "t2", "t1", "t0"}, false, std::nullopt},
      {"", {"t6", "t5", "t4", "t3", "t2", "t1", "t0"}, false, std::nullopt},
  };
  // The requests only read, so one fixture serves all rows.
  Fixture f;
  f.sevenTransitions("a");
  for (const auto& c : cases) {
    json body = f.getJSON("/api/health/a" + c.query);
    EXPECT_EQ(messages(body), c.messages) << c.query;
    EXPECT_EQ(body["has_more"], c.has_more) << c.query;
    // On the last page the member is absent, not null.
    if (c.next_cursor)
      EXPECT_EQ(body["next_cursor"], *c.next_cursor) << c.query;
    else
      EXPECT_FALSE(body.contains("next_cursor")) << c.query;
  }
}

TEST(HealthRoutesTest, DefaultLimitsOfBothRoutes) {
  Fixture f;
  // The 25 records repeat one state and still fill the pages, so a transition need not change the
  // state. The number exceeds both default limits, 10 and 20, so each of them shows.
  for (int i = 0; i < 25; ++i)
    f.health->RecordTransition("a", lifecycle::State::kStarting, "r", "t" + std::to_string(i));
  EXPECT_EQ(f.getJSON("/api/health/a")["transitions"].size(), 10u);
  EXPECT_EQ(f.getJSON("/api/health/a?limit=0")["transitions"].size(), 20u);
  json neg = f.getJSON("/api/health/a?cursor=-4");
  EXPECT_EQ(neg["next_cursor"], 10);
  json overview = f.getJSON("/api/health");
  // The overview has a fixed limit of its own and nothing to page with, hence no paging members.
  EXPECT_EQ(overview["servers"]["a"]["transitions"].size(), 10u);
  EXPECT_FALSE(overview["servers"]["a"].contains("has_more"));
  EXPECT_FALSE(overview["servers"]["a"].contains("next_cursor"));
}

TEST(HealthRoutesTest, UnknownAliasIsNotFound) {
  Fixture f;
  // Both routes that take an alias must give the same status and error text.
  for (const char* target : {"/api/health/x", "/api/servers/x/logs"}) {
    Response res = f.get(target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "{\"error\":\"server not found\"}\n") << target;
  }
}

TEST(HealthRoutesTest, TransitionShapeAndDiscovery) {
  Fixture f;
  f.health->RecordTransition("a", lifecycle::State::kRunning, "", "");
  f.health->SetReadiness("a", lifecycle::Readiness::kDiscovered);
  f.health->RecordTransition("b", lifecycle::State::kStopped, "error", "boom");
  json body = f.getJSON("/api/health");
  // This and the references below point into body, which has to outlive them.
  const json& a = body["servers"]["a"];
  EXPECT_EQ(a["discovery"], "discovered");
  const json& t = a["transitions"][0];
  // nlohmann::json sorts object keys, so this list is alphabetical whatever order was written.
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "from_reason", "from_state", "message",
                                            "to_reason", "to_state"}));
  std::string at = t["at"];
  EXPECT_EQ(at.size(), 20u) << at;  // 2026-05-01T09:30:00Z
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(t["to_state"], "running");
  const json& b = body["servers"]["b"];
  EXPECT_EQ(b["state"], "stopped");
  EXPECT_EQ(b["reason"], "error");
  EXPECT_EQ(b["message"], "boom");
  EXPECT_FALSE(b.contains("discovery"));
  // The member order of one server's health is fixed.
  Response raw = f.get("/api/health/a");
  // Position 1 is right behind the opening brace, so state comes first.
  EXPECT_EQ(raw.body.find("\"state\""), 1u) << raw.body;
  EXPECT_LT(raw.body.find("\"has_more\""), raw.body.find("\"discovery\""));
}

// The whole text of both routes' answers for servers with every member set, and texts
// that JSON and HTML must escape (times, which are the clock's, are left out).
TEST(HealthRoutesTest, TheAnswersTextsWithEveryMember) {
  Fixture f;
  f.health->RecordTransition("a", lifecycle::State::kStarting, "", "");
  // The message mixes text that is escaped in different ways: a quote, newline and tab, HTML
  // characters, U+2028, an accented letter, a byte that is not valid UTF-8, and a control
  // character.
  f.health->RecordTransition("a", lifecycle::State::kRunning, "initializing",
                             "say \"hi\"\n\t<b>&amp;</b> \xE2\x80\xA8 caf\xC3\xA9 \xFF\x01");
  f.health->SetReadiness("a", lifecycle::Readiness::kDiscovered);
  f.health->SetRestartPlan("a", {2, std::chrono::system_clock::time_point{} + 1777627800s});
  f.world->addEntry("a", "io.x/s", "1.0.0");
  f.world->catalog["io.x/s"] = {"1.0.0", "1.2.0"};
  // One minute after the restart time, with the process hold set below another minute later. A
  // member that took the wrong time would show in the text.
  f.world->exclusive["a"] = std::chrono::system_clock::time_point{} + 1777627860s;
  f.health->RecordTransition("b", lifecycle::State::kStopped, "error", "exit status 1");
  // With a source but no version, b gets a null update and no current_version.
  f.world->addEntry("b", "io.x/t", "");
  // The pattern begins with the quote before at, so next_restart_at and the hold's time keep their
  // real values; only transition times are replaced.
  const auto text = [&](const std::string& target) {
    Response res = f.get(target);
    EXPECT_EQ(res.status, 200) << target;
    return std::regex_replace(res.body, std::regex(R"("at":"[0-9T:-]+Z")"), R"("at":"T")");
  };
  const std::string message = std::string(R"(say \"hi\"\n\t\u003cb\u003e\u0026amp;\u003c/b\u003e \u2028 caf)") +
                              "\xC3\xA9 \xEF\xBF\xBD" + R"(\u0001)";
  const std::string newest = R"({"at":"T","from_state":"starting","from_reason":"","to_state":"running",)"
                             R"("to_reason":"initializing","message":")" + message + R"("})";
  // The message appears twice, as the server's own and as that of its newest transition.
  const std::string a_head = R"({"state":"running","reason":"initializing","message":")" + message +
                             R"(","transitions":[)" + newest;
  // This order follows the calls in the handlers: source and update, then discovery, then the
  // restart plan.
  const std::string a_tail = R"("source":"io.x/s","update_available":"1.2.0","current_version":"1.0.0",)"
                             R"("discovery":"discovered","restart_attempts":2,)"
                             R"("next_restart_at":"2026-05-01T09:30:00Z")";
  // The first transition comes from "starting" although the test recorded no earlier state.
  const std::string b = R"("b":{"state":"stopped","reason":"error","message":"exit status 1",)"
                        R"("transitions":[{"at":"T","from_state":"starting","from_reason":"",)"
                        R"("to_state":"stopped","to_reason":"error","message":"exit status 1"}],)"
                        R"("source":"io.x/t","update_available":null})";
  const std::string a_older = R"(,{"at":"T","from_state":"starting","from_reason":"","to_state":"starting",)"
                              R"("to_reason":"","message":""}],)";
  const std::string a_held = R"(,"admission_held_since":"2026-05-01T09:31:00Z")";
  // One of two transitions is shown: 0 + 1 is below 2, so 1 is the next cursor.
  EXPECT_EQ(text("/api/health/a?limit=1"),
            a_head + R"(],"has_more":true,"next_cursor":1,)" + a_tail + a_held + "}\n");
  EXPECT_EQ(text("/api/health"),
            R"({"servers":{"a":)" + a_head + a_older + a_tail + a_held + "}," + b + "}}\n");
  // While the whole process is held, the hold is the answer's, not each server's.
  f.world->process = std::chrono::system_clock::time_point{} + 1777627920s;
  // The hold of a is still set but left out; the process hold follows the closed servers object.
  EXPECT_EQ(text("/api/health"), R"({"servers":{"a":)" + a_head + a_older + a_tail + "}," + b +
                                     R"(},"admission_held_since":"2026-05-01T09:32:00Z"})" + "\n");
}

// A failing server's back-off: the restarts of its burst, and the next attempt's time
// rounded up to the second, on both routes; a server without one has neither member.
TEST(HealthRoutesTest, RestartPlanOfAFailingServer) {
  Fixture f;
  f.health->RecordTransition("loop", lifecycle::State::kStopped, "error", "exit status 1");
  f.health->RecordTransition("calm", lifecycle::State::kStopped, "error", "exit status 1");
  // 2026-05-01T09:30:00Z and 400 ms.
  const auto due = std::chrono::system_clock::time_point{} + 1777627800s + 400ms;
  f.health->SetRestartPlan("loop", {3, due});
  // A std::string makes the comparison with "/api/health" below compare text; with const char* it
  // would compare pointers.
  for (const std::string target : {"/api/health", "/api/health/loop"}) {
    SCOPED_TRACE(target);
    json body = f.getJSON(target);
    const json& loop = target == "/api/health" ? body["servers"]["loop"] : body;
    EXPECT_EQ(loop["restart_attempts"], 3);
    // Cutting off the 400 ms would show 09:30:00, a time before the attempt.
    EXPECT_EQ(loop["next_restart_at"], "2026-05-01T09:30:01Z");
  }
  json calm = f.getJSON("/api/health/calm");
  // With no attempts counted the member is left out, not written as 0.
  EXPECT_FALSE(calm.contains("restart_attempts"));
  EXPECT_FALSE(calm.contains("next_restart_at"));
  // Retried once and not scheduled again: the count stays, no time.
  f.health->SetRestartPlan("loop", {4, std::nullopt});
  json loop = f.getJSON("/api/health/loop");
  EXPECT_EQ(loop["restart_attempts"], 4);
  // The second plan replaces the first whole, so the earlier time is gone.
  EXPECT_FALSE(loop.contains("next_restart_at"));
}

TEST(HealthRoutesTest, SourceAndUpdate) {
  struct Case {
    std::string name;
    std::string source;
    std::string version;
    std::vector<std::string> catalog;  // empty: the catalog lacks the source
    json update;                       // null, a text, or discarded: member absent
    json current;                      // discarded: member absent
  };
  // "older latest" and "uncomparable" both find a different newest version and still report null.
  // "lookup fails" shows the version from the config, as the catalog gives none. "no version"
  // skips the catalog altogether, and "custom" has no source and so none of the three members.
  const std::vector<Case> cases = {
      {"newest", "io.x/s", "1.2.0", {"1.0.0", "1.2.0"}, nullptr, "1.2.0"},
      {"newer exists", "io.x/s", "1.0.0", {"1.0.0", "1.2.0"}, "1.2.0", "1.0.0"},
      {"older latest", "io.x/s", "2.0.0", {"2.0.0", "1.0.0"}, nullptr, "2.0.0"},
      {"uncomparable", "io.x/s", "1.0.0", {"1.0.0", "nightly"}, nullptr, "1.0.0"},
      {"lookup fails", "io.x/s", "1.0.0", {}, nullptr, "1.0.0"},
      {"no version", "io.x/s", "", {"1.0.0"}, nullptr, json::value_t::discarded},
      {"custom", "", "", {}, json::value_t::discarded, json::value_t::discarded},
  };
  for (const auto& c : cases) {
    // Each row gets a new fixture, so no catalog or config entry carries over from the row before.
    Fixture f;
    f.health->RecordTransition("a", lifecycle::State::kRunning, "", "");
    f.world->addEntry("a", c.source, c.version);
    // An empty list is not stored, so GetEntry fails for the source.
    if (!c.catalog.empty()) f.world->catalog[c.source] = c.catalog;
    for (const std::string target : {"/api/health/a", "/api/health"}) {
      json body = f.getJSON(target);
      const json& one = target == "/api/health" ? body["servers"]["a"] : body;
      if (c.source.empty()) {
        EXPECT_FALSE(one.contains("source")) << c.name;
        EXPECT_FALSE(one.contains("update_available")) << c.name;
      } else {
        EXPECT_EQ(one["source"], c.source) << c.name;
        ASSERT_TRUE(one.contains("update_available")) << c.name;
        EXPECT_EQ(one["update_available"], c.update) << c.name;
      }
      // A discarded value marks a member that must be absent, because null is itself an expected
      // answer for update_available.
      if (c.current.is_discarded())
        EXPECT_FALSE(one.contains("current_version")) << c.name;
      else
        EXPECT_EQ(one["current_version"], c.current) << c.name;
    }
  }
}

TEST(HealthRoutesTest, HoldsOfServersAndProcess) {
  Fixture f;
  f.health->RecordTransition("a", lifecycle::State::kRunning, "", "");
  f.health->RecordTransition("b", lifecycle::State::kRunning, "", "");
  f.world->exclusive["a"] = std::chrono::system_clock::time_point(1777627800s);
  json body = f.getJSON("/api/health");
  EXPECT_EQ(body["servers"]["a"]["admission_held_since"], "2026-05-01T09:30:00Z");
  // A server without a hold has no member at all, rather than the zero time written as text.
  EXPECT_FALSE(body["servers"]["b"].contains("admission_held_since"));
  EXPECT_FALSE(body.contains("admission_held_since"));

  f.world->process = std::chrono::system_clock::time_point(1777627860s);
  body = f.getJSON("/api/health");
  EXPECT_EQ(body["admission_held_since"], "2026-05-01T09:31:00Z");
  EXPECT_FALSE(body["servers"]["a"].contains("admission_held_since"));
  // The overview only hid the hold of a; it was not cleared.
  EXPECT_EQ(f.getJSON("/api/health/a")["admission_held_since"], "2026-05-01T09:30:00Z");
}

TEST(HealthRoutesTest, LogLines) {
  struct Case {
    std::string written;
    std::string query;
    std::vector<std::string> lines;
  };
  std::string many;
  // Lines l0 to l149, more than both the default of 50 and the cap of 100.
  for (int i = 0; i < 150; ++i) many += "l" + std::to_string(i) + "\n";
  // The end is exclusive: tail(100, 150) gives the 50 lines l100 to l149.
  auto tail = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("l" + std::to_string(i));
    return out;
  };
  // A carriage return stays part of its line, a blank line in the middle is kept, and a last line
  // without a newline still counts. Asking for 1000 lines gets the cap of 100, so that answer
  // starts at l50.
  const std::vector<Case> cases = {
      {"", "", {}},
      {"one\ntwo\n", "", {"one", "two"}},
      {"one\r\ntwo", "", {"one\r", "two"}},
      {"a\n\nb\n", "", {"a", "", "b"}},
      {"a\nb\nc\n", "?lines=2", {"b", "c"}},
      {many, "", tail(100, 150)},
      {many, "?lines=0", tail(100, 150)},
      {many, "?lines=abc", tail(100, 150)},
      {many, "?lines=1000", tail(50, 150)},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The record makes the alias known; without it the route would answer 404.
    f.health->RecordTransition("a", lifecycle::State::kRunning, "", "");
    // The handler asks for the buffer by the same alias and reads what is written here.
    f.health->GetOrCreateBuffer("a")->Write(c.written);
    json body = f.getJSON("/api/servers/a/logs" + c.query);
    EXPECT_EQ(body["lines"].get<std::vector<std::string>>(), c.lines) << c.query;
  }
}

}  // namespace
}  // namespace qov::httpserver::healthhandler
