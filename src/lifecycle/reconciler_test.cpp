#include "lifecycle/reconciler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/wait.h"
#include "testing/base.h"
#include "testing/lifecycle.h"

namespace qov::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::Patience;

TEST(ServerConfigEqual, WhatCountsAsLaunchRelevant) {
  config::Server base = Entry("srv", {"a"});
  base.env = config::TextMap{{"A", ""}};
  base.url = "";
  struct Case {
    const char* name;
    std::function<void(config::Server&)> edit;
    bool equal;
  } cases[] = {
      {"nothing", [](auto&) {}, true},
      {"args",
       [](auto& s) {
         s.args = config::TextList{"a", "b"};
       },
       false},
      {"env value",
       [](auto& s) {
         s.env = config::TextMap{{"A", "1"}};
       },
       false},
      {"env {A:} by {B:}",
       [](auto& s) {
         s.env = config::TextMap{{"B", ""}};
       },
       true},
      {"tools",
       [](auto& s) {
         s.tools = config::Tools{"disabled", {}, {}};
       },
       true},
      {"enabled", [](auto& s) { s.enabled = false; }, true},
      {"source", [](auto& s) { s.source = "io.x/y"; }, true},
      {"secrets", [](auto& s) { s.secrets = config::TextList{"K"}; }, true},
      {"transport without url", [](auto& s) { s.transport = "sse"; }, true},
      {"resolved env",
       [](auto& s) {
         s.resolved_env = {{"K", "v"}};
       },
       false},
      {"input variable 1 vs \"1\"",
       [](auto& s) {
         s.inputs = std::map<std::string, config::InputConfig>{
             {"i", {std::nullopt, config::ValueTable{{"v", config::Value::Integer(1)}}}}};
       },
       false},  // differs from no inputs at all
      {"remote appears", [](auto& s) { s.remote = config::RemoteConfig{}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Server edited = base;
    c.edit(edited);
    EXPECT_EQ(ServerConfigEqual(base, edited), c.equal);
  }

  // Variable values compare by their text: the number 1 and the text "1" are the same.
  config::Server num = base, text = base;
  num.inputs = std::map<std::string, config::InputConfig>{
      {"i", {std::nullopt, config::ValueTable{{"v", config::Value::Integer(1)}}}}};
  text.inputs = std::map<std::string, config::InputConfig>{
      {"i", {std::nullopt, config::ValueTable{{"v", config::Value::String("1")}}}}};
  EXPECT_TRUE(ServerConfigEqual(num, text));

  // A remote's effective transport counts: it is launched over another transport.
  config::Server remote = base;
  remote.url = "https://example.test/mcp";
  config::Server sse = remote;
  sse.transport = "sse";
  config::Server explicit_http = remote;
  explicit_http.transport = "streamable-http";
  EXPECT_FALSE(ServerConfigEqual(remote, sse));
  EXPECT_TRUE(ServerConfigEqual(remote, explicit_http));
}

TEST(RestartBackoff, BurstTimeline) {
  RestartBackoff b;
  const auto t0 = base::Clock::time_point{} + 1h;
  // Requests at 0 s, 1 s, 2 s... with the server never running.
  EXPECT_EQ(b.Delay("a", t0, false), 0ns);
  b.Record("a", t0);
  EXPECT_EQ(b.Delay("a", t0 + 1s, false), 500ms);
  b.Record("a", t0 + 1s + 500ms);
  EXPECT_EQ(b.Delay("a", t0 + 2s, false), 1s);
  b.Record("a", t0 + 3s);
  // Exactly 30 s after the last restart still counts as the same burst...
  EXPECT_EQ(b.Delay("a", t0 + 33s, false), 2s);
  // ... more than that starts a new one.
  EXPECT_EQ(b.Delay("a", t0 + 33s + 1ns, false), 0ns);

  for (int i = 0; i < 40; ++i) b.Record("b", t0);
  EXPECT_EQ(b.Delay("b", t0, false), 15s);
  // A server found running forgets its burst.
  EXPECT_EQ(b.Delay("b", t0, true), 0ns);
  EXPECT_EQ(b.Delay("b", t0, false), 0ns);
}

// --- the reconciler against fakes ---

class TrivialService final : public supervisor::Service {
 public:
  explicit TrivialService(std::string name = "trivial") : name_(std::move(name)) {}
  std::string String() const override { return name_; }
  base::Error Serve(const base::Context& ctx) override {
    ctx.Wait();
    return supervisor::kErrDoNotRestart;
  }

 private:
  std::string name_;
};

struct Start {
  std::string alias;
  std::string reason;
  uint64_t instance;
};

class RecordingFactory final : public ServerServiceFactory {
 public:
  std::shared_ptr<supervisor::Service> NewServerService(const base::Context&,
                                                        std::string_view alias,
                                                        const config::Server&,
                                                        std::string_view reason,
                                                        uint64_t instance) override {
    {
      std::lock_guard lock(mu);
      starts.push_back({std::string(alias), std::string(reason), instance});
    }
    if (making) making(alias);
    return std::make_shared<TrivialService>(std::string(alias));
  }
  std::vector<Start> Starts() {
    std::lock_guard lock(mu);
    return starts;
  }
  std::mutex mu;
  std::vector<Start> starts;
  // Runs in every NewServerService before it returns; set before the reconciler runs.
  std::function<void(std::string_view alias)> making;
};

class RecordingSupervisor final : public ServerSupervisor {
 public:
  supervisor::ServiceToken Add(std::shared_ptr<supervisor::Service> service) override {
    std::lock_guard lock(mu);
    if (refuse) return {};
    added.push_back(service->String());
    return {++next};
  }
  std::vector<std::string> Added() {
    std::lock_guard lock(mu);
    return added;
  }
  base::Error Remove(supervisor::ServiceToken t) override {
    if (removing) removing();
    std::lock_guard lock(mu);
    removed.push_back(t.id);
    return {};
  }
  // Runs in every Remove before it records; set before the reconciler runs.
  std::function<void()> removing;
  std::mutex mu;
  bool refuse = false;
  uint64_t next = 0;
  std::vector<uint64_t> removed;
  std::vector<std::string> added;  // the names of the services taken, in order
};

struct Harness {
  std::shared_ptr<testing::FakeConfig> config = std::make_shared<testing::FakeConfig>();
  std::shared_ptr<RecordingSupervisor> sup = std::make_shared<RecordingSupervisor>();
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
  std::shared_ptr<HealthRegistry> health = std::make_shared<HealthRegistry>();
  std::shared_ptr<LifecycleChannel> events = std::make_shared<LifecycleChannel>(64);
  std::shared_ptr<testing::CapturingHandler> logs = std::make_shared<testing::CapturingHandler>();
  ReconcilerReady ready = ProvideReconcilerReady();
  std::shared_ptr<Reconciler> rec;
  base::CancelableContext stop = base::WithCancel(base::Context());
  std::thread runner;

  int start_concurrency = kDefaultStartConcurrency;
  RestartBackoffTiming backoff;

  void Start() {
    ReconcilerDeps d;
    d.start_concurrency = start_concurrency;
    d.backoff = backoff;
    d.config = config;
    d.supervisor = sup;
    d.health = health;
    d.events = events;
    d.factory = factory;
    d.logger = logging::Logger(logs);
    d.ready_closer = ready.close;
    rec = NewReconciler(base::Context(), std::move(d));
    runner = std::thread([this] { EXPECT_FALSE(rec->Serve(stop.ctx)); });
  }
  ~Harness() {
    stop.cancel();
    if (runner.joinable()) runner.join();
  }
  LifecycleEvent Next() {
    auto e = events->Receive(Patience());
    EXPECT_TRUE(e);
    return e ? *e : LifecycleEvent{};
  }
  // Waits until the reconciler has logged `n` passes.
  void WaitPasses(size_t n) { ASSERT_TRUE(logs->WaitFor(Patience(), "reconciled", n)); }
};

TEST(Reconciler, FirstPassStartsEnabledAndReportsDisabled) {
  Harness h;
  h.config->Set({{"a", Entry("x", {})},
                 {"b", Entry("x", {})},
                 {"c", Entry("x", {})},
                 {"d", Entry("x", {}, false)}});
  h.Start();
  LifecycleEvent e = h.Next();
  EXPECT_EQ(e.alias, "d");
  EXPECT_TRUE(std::holds_alternative<Disabled>(e.variant));
  EXPECT_EQ(e.instance_id, 0u);
  EXPECT_FALSE(h.ready.ready->Wait(Patience()));
  h.WaitPasses(1);
  auto starts = h.factory->Starts();
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& s : starts) {
    EXPECT_EQ(s.reason, "initializing");
    EXPECT_EQ(s.instance, 1u);
  }
  auto line = h.logs->With("reconciled").at(0);
  EXPECT_EQ(*line.Find("added")->If<int64_t>(), 3);
  EXPECT_EQ(*line.Find("kept")->If<int64_t>(), 0);
}

TEST(Reconciler, DisableThenDeleteSendsDisabledThenDeleted) {
  Harness h;
  h.config->Set({{"a", Entry("x", {})}});
  h.Start();
  h.WaitPasses(1);
  h.config->Set({{"a", Entry("x", {}, false)}});
  LifecycleEvent e = h.Next();
  EXPECT_TRUE(std::holds_alternative<Disabled>(e.variant));
  h.health->RecordTransition("a", State::kDisabled, "", "");  // as the observer would
  h.WaitPasses(2);
  // The same pass may report the disabled entry once more before the observer recorded
  // it; harmless. Then deleting it from the configuration reports it deleted.
  while (auto extra = h.events->TryReceive())
    EXPECT_TRUE(std::holds_alternative<Disabled>(extra->variant));
  h.config->Set({});
  e = h.Next();
  EXPECT_EQ(e.alias, "a");
  EXPECT_TRUE(std::holds_alternative<Deleted>(e.variant));
  EXPECT_EQ(h.sup->removed.size(), 1u);
}

TEST(Reconciler, RefusedStartUsesUpItsNumberAndIsRetriedAsRestarting) {
  Harness h;
  h.sup->refuse = true;
  h.config->Set({{"a", Entry("x", {})}});
  h.Start();
  h.WaitPasses(1);
  {
    std::lock_guard lock(h.sup->mu);
    h.sup->refuse = false;
  }
  h.config->Set({{"a", Entry("x", {})}});  // any change wakes a new pass
  h.WaitPasses(2);
  auto starts = h.factory->Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].instance, 2u);
  EXPECT_EQ(starts[1].reason, "restarting");
  EXPECT_EQ(h.logs->With("supervisor refused server service").size(), 1u);
}

TEST(Reconciler, RestartRequestsForDisabledOrJustStartedServersAreVoid) {
  Harness h;
  h.config->Set({{"a", Entry("x", {})}, {"off", Entry("x", {}, false)}});
  h.Start();
  h.WaitPasses(1);
  h.rec->GetRestarter()->RestartServer("off");
  h.rec->GetRestarter()->RestartServer("nobody");
  h.rec->GetRestarter()->RestartServer("a");
  h.WaitPasses(2);
  // The requests may be drained by the second pass, after it has logged.
  ASSERT_TRUE(h.logs->WaitFor(Patience(), "server started", 2));
  auto starts = h.factory->Starts();
  ASSERT_EQ(starts.size(), 2u);  // only "a", once more, at once (first of a burst)
  EXPECT_EQ(starts[1].alias, "a");
  EXPECT_EQ(starts[1].reason, "restarting");
}

// The back-off of a server that keeps failing reaches the health registry: the restarts
// of the burst, and the time of a deferred one; a restart caused by a configuration
// change clears it.
TEST(Reconciler, TheBackoffOfAFailingServerIsShownInItsHealth) {
  Harness h;
  h.backoff.base = 20s;  // long enough that the deferred restart is still pending below
  h.backoff.max = 60s;
  h.config->Set({{"a", Entry("x", {"1"})}});
  h.Start();
  h.WaitPasses(1);
  h.health->RecordTransition("a", State::kStopped, kReasonError, "exit status 1");
  EXPECT_EQ(h.health->Snapshot("a", 0, 1)->restart, RestartPlan{});

  h.rec->GetRestarter()->RestartServer("a");  // the first of a burst runs at once
  ASSERT_TRUE(h.logs->WaitFor(Patience(), "server started", 2));
  // The plan is published before the start is logged.
  EXPECT_EQ(h.health->Snapshot("a", 0, 1)->restart.attempts, 1);
  EXPECT_FALSE(h.health->Snapshot("a", 0, 1)->restart.next_at.has_value());

  const auto asked = std::chrono::system_clock::now();
  h.rec->GetRestarter()->RestartServer("a");  // the second waits base × 2^0
  ASSERT_TRUE(h.logs->WaitFor(Patience(), "restart backoff", 1));
  RestartPlan plan = h.health->Snapshot("a", 0, 1)->restart;
  EXPECT_EQ(plan.attempts, 1);
  ASSERT_TRUE(plan.next_at.has_value());
  EXPECT_GE(*plan.next_at, asked + 19s);
  EXPECT_LE(*plan.next_at, std::chrono::system_clock::now() + 20s);
  EXPECT_EQ(h.factory->Starts().size(), 2u);

  h.config->Set({{"a", Entry("x", {"2"})}});  // a changed launch restarts at once
  ASSERT_TRUE(h.logs->WaitFor(Patience(), "server started", 3));
  EXPECT_EQ(h.health->Snapshot("a", 0, 1)->restart, RestartPlan{});
}

// A restarted server's replacement is announced before the running start is stopped, so
// the stopped start's own end, reported after that, is an older start's and is dropped
// (it is not taken for the state of the server that replaces it).
TEST(Reconciler, AReplacementIsAnnouncedBeforeTheStartItReplacesIsStopped) {
  for (bool by_request : {true, false}) {
    SCOPED_TRACE(by_request ? "restart request" : "changed configuration");
    Harness h;
    std::mutex mu;
    std::vector<LifecycleEvent> sent_before_remove;
    h.sup->removing = [&] {
      std::lock_guard lock(mu);
      while (auto e = h.events->TryReceive()) sent_before_remove.push_back(*e);
    };
    h.config->Set({{"a", Entry("x", {})}});
    h.Start();
    h.WaitPasses(1);
    if (by_request)
      h.rec->GetRestarter()->RestartServer("a");
    else
      h.config->Set({{"a", Entry("y", {})}});
    ASSERT_TRUE(h.logs->WaitFor(Patience(), "server started", 2));
    std::lock_guard lock(mu);
    ASSERT_EQ(h.sup->removed.size(), 1u);
    ASSERT_EQ(sent_before_remove.size(), 1u);
    EXPECT_EQ(sent_before_remove[0].alias, "a");
    EXPECT_TRUE(std::holds_alternative<Replacing>(sent_before_remove[0].variant));
    EXPECT_EQ(sent_before_remove[0].instance_id, 2u);
    EXPECT_EQ(h.factory->Starts().at(1).instance, 2u);
  }
}

// Servers of one pass are made at once: each start here returns only once all of them
// have begun. Made one after another, the first would wait out the shared deadline and
// the test fails (after 10 s) instead of hanging.
TEST(Reconciler, StartsOfOnePassOverlap) {
  Harness h;
  constexpr size_t kServers = kDefaultStartConcurrency;
  base::testing::Rendezvous all_begun(kServers);
  const base::Context deadline = Patience(10s);
  std::atomic<size_t> overlapped{0};
  h.factory->making = [&](std::string_view) {
    if (all_begun.Arrive(deadline)) ++overlapped;
  };
  config::ServerMap servers;
  for (size_t i = 0; i < kServers; ++i) servers.emplace("s" + std::to_string(i), Entry("x", {}));
  h.config->Set(servers);
  h.Start();
  h.WaitPasses(1);
  EXPECT_EQ(overlapped.load(), kServers);
  EXPECT_EQ(h.sup->Added().size(), kServers);
  auto line = h.logs->With("reconciled").at(0);
  EXPECT_EQ(*line.Find("added")->If<int64_t>(), int64_t(kServers));
}

// Whichever service is made first, the supervisor takes them, and the log names them,
// in the pass's order: added servers by alias, then restarted ones by alias. Here the
// first of each is made last.
TEST(Reconciler, StartsAreCommittedInPassOrderWhicheverIsMadeFirst) {
  struct Case {
    const char* name;
    int concurrency;
  } cases[] = {{"concurrent", kDefaultStartConcurrency}, {"one after another", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start_concurrency = c.concurrency;
    h.config->Set({{"m", Entry("x", {})}, {"n", Entry("x", {})}});
    h.Start();
    h.WaitPasses(1);

    // The second pass adds a, b, c and restarts m and n (their entries changed). The
    // first of each kind holds its start until the others of the pass are made.
    const base::Context deadline = Patience(10s);
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> made;  // guarded by mu
    auto made_all = [&](std::initializer_list<const char*> others) {
      std::unique_lock lock(mu);
      return base::WaitOrDone(deadline, lock, cv, [&] {
        return std::all_of(others.begin(), others.end(),
                           [&](const char* o) { return made.contains(o); });
      });
    };
    h.factory->making = [&](std::string_view alias) {
      if (c.concurrency > 1 && alias == "a") {
        EXPECT_TRUE(made_all({"b", "c", "m", "n"}));
      }
      if (c.concurrency > 1 && alias == "m") {
        EXPECT_TRUE(made_all({"n"}));
      }
      std::lock_guard lock(mu);
      made.insert(std::string(alias));
      cv.notify_all();
    };
    h.config->Set({{"a", Entry("x", {})},
                   {"b", Entry("x", {})},
                   {"c", Entry("x", {})},
                   {"m", Entry("y", {})},
                   {"n", Entry("y", {})}});
    h.WaitPasses(2);

    const std::vector<std::string> want = {"m", "n", "a", "b", "c", "m", "n"};
    EXPECT_EQ(h.sup->Added(), want);
    std::vector<std::string> logged;
    for (const auto& line : h.logs->With("server started"))
      logged.push_back(std::string(*line.Find("server")->If<std::string>()));
    EXPECT_EQ(logged, want);
    auto starts = h.factory->Starts();
    ASSERT_EQ(starts.size(), 7u);
    for (const Start& s : starts) {
      const bool restarted = s.alias == "m" || s.alias == "n";
      const bool first_pass = restarted && s.instance == 1;
      EXPECT_EQ(s.reason, first_pass  ? "initializing"
                          : restarted ? "restarting"
                                      : "initializing")
          << s.alias;
    }
    std::lock_guard lock(h.sup->mu);
    EXPECT_EQ(h.sup->removed.size(), 2u);  // the first starts of m and n
  }
}

// A pass told to stop while a start is being made adds nothing more and returns.
TEST(Reconciler, StopDuringAPassEndsItWithoutTheStartsNotYetMade) {
  Harness h;
  base::testing::Rendezvous never(2);  // one party only: holds until the pass ends
  h.factory->making = [&](std::string_view alias) {
    if (alias == "a") (void)never.Arrive(h.stop.ctx);
  };
  h.config->Set({{"a", Entry("x", {})}, {"b", Entry("x", {})}, {"c", Entry("x", {})}});
  h.Start();
  const base::Context patience = Patience(10s);
  while (never.Arrived() == 0 && !patience.Done()) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(never.Arrived(), 1u);
  h.stop.cancel();
  h.runner.join();                      // Serve returned
  EXPECT_TRUE(h.sup->Added().empty());  // "a" comes first, and was never made in time
}

}  // namespace
}  // namespace qov::lifecycle
