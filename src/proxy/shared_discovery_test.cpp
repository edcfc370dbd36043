#include "proxy/shared_discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "lifecycle/health.h"
#include "mcp/jsonrpc.h"
#include "testing/proxy.h"
#include "testing/telemetry.h"

namespace qov::proxy {
namespace {

using lifecycle::Readiness;
using lifecycle::State;
using telemetry::testing::AttrText;
using telemetry::testing::CaptureHandler;
using testing::Downstream;
using testing::Patience;
using testing::Tool;

std::vector<std::string> Names(const std::vector<mcp::JsonObject>& items, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.GetString(key));
  return out;
}

mcp::ServerCapabilities AllKinds() {
  mcp::ServerCapabilities c;
  c.tools = c.prompts = c.resources = true;
  return c;
}

mcp::ToolHandler Ok() {
  return [](auto&, auto&) -> base::Result<mcp::JsonObject> { return mcp::TextResult("ok"); };
}

// Runs `fn` before the downstream answers `method` (a fault or a concurrent writer).
void Before(Downstream& d, std::string method, std::function<base::Error()> fn) {
  d.server.AddReceivingMiddleware([method, fn](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [method, fn, next](const base::Context& ctx,
                              mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
      if (req.method == method)
        if (base::Error err = fn()) return base::Fail(err);
      return next(ctx, req);
    };
  });
}

base::Error ListingFault() { return mcp::NewJsonRpcError(mcp::kInternalError, "store offline"); }

// Three in-process servers behind real session providers, configured as enabled, and a
// few configured servers that must not be discovered. `broken` fails its tools listing.
struct SharedDiscoveryTest : ::testing::Test {
  SharedDiscoveryTest() : full("full", AllKinds()), plain("plain"), broken("broken") {
    (void)full.server.AddTool(Tool("search"), Ok());
    testing::AddPromptResourceAndTemplate(full.server);
    for (auto name : {"a", "b"}) (void)plain.server.AddTool(Tool(name), Ok());
    (void)broken.server.AddTool(Tool("x"), Ok());

    config::ServerMap servers;
    servers["full"] = enabled("com.brimvale/full");
    servers["plain"] = enabled("");
    servers["broken"] = enabled("io.example/broken");
    servers["off"].enabled = false;       // has a provider, not enabled
    servers["unset"] = config::Server{};  // `enabled` absent counts as off
    servers["orphan"] = enabled("");      // enabled, no provider
    cfg->servers = servers;
    for (Downstream* d : {&full, &plain, &broken}) publish(d->name, *d);
    publish("off", plain);
    publish("unset", plain);
  }

  static config::Server enabled(std::string source) {
    config::Server s;
    s.enabled = true;
    s.source = std::move(source);
    return s;
  }
  void publish(const std::string& alias, Downstream& d) {
    auto p = testing::NewProvided(alias, restarter);
    EXPECT_NE(p.Publish(d, alias + " server"), 0u);
    providers.push_back(p);
    querier->Set(alias, p.provider);
    health->RecordTransition(alias, State::kRunning, "", "");
  }

  SharedDiscoveryDeps Deps() {
    SharedDiscoveryDeps d;
    d.querier = querier;
    d.config = [this] { return std::shared_ptr<const config::Config>(cfg); };
    d.side_index = index;
    d.reconciler_ready = reconciler_ready;
    d.metrics = NewDiscoveryMetrics(&meters, logger);
    d.readiness = tracker;
    d.refresh = RefreshChannel(queue);
    d.admit = [this](const base::Context& c, std::string_view alias) {
      return adm.Shared(c, alias);
    };
    d.logger = logger;
    return d;
  }
  Readiness ReadinessOf(const std::string& alias) {
    auto snapshot = health->Snapshot(alias, 0, 1);
    EXPECT_TRUE(snapshot) << alias;
    return snapshot ? snapshot->readiness : Readiness::kNone;
  }

  // Runs the service until discovery-ready closes; the caller stops it.
  struct Running {
    std::unique_ptr<SharedDiscoveryService> service;
    base::CancelableContext stop = base::WithCancel(base::Context::Background());
    base::Error served;
    std::thread thread;
    ~Running() {
      stop.cancel();
      if (thread.joinable()) thread.join();
    }
    base::Error Stop() {
      stop.cancel();
      thread.join();
      return served;
    }
  };
  std::unique_ptr<Running> Start(SharedDiscoveryDeps deps) {
    auto r = std::make_unique<Running>();
    r->service = std::make_unique<SharedDiscoveryService>(std::move(deps));
    r->thread = std::thread(
        [r = r.get()] { r->served = supervisor::ServeToEnd(*r->service, r->stop.ctx); });
    return r;
  }

  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  logging::Logger logger{capture};
  std::shared_ptr<testing::ChannelRestarter> restarter =
      std::make_shared<testing::ChannelRestarter>();
  std::shared_ptr<lifecycle::HealthRegistry> health = std::make_shared<lifecycle::HealthRegistry>();
  std::shared_ptr<ReadinessTracker> tracker =
      std::make_shared<ReadinessTracker>(NewReadinessWriter(health));
  std::shared_ptr<testing::MapQuerier> querier = std::make_shared<testing::MapQuerier>();
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<SideIndex> index = std::make_shared<SideIndex>();
  std::shared_ptr<RefreshQueue> queue = std::make_shared<RefreshQueue>();
  std::shared_ptr<base::Signal> reconciler_ready = std::make_shared<base::Signal>();
  admission::Admission adm{logging::Logger::Discard()};
  telemetry::MeterProvider meters{nullptr};
  Downstream full, plain, broken;
  std::vector<std::unique_ptr<Downstream>> extra;  // outlive the sessions in `providers`
  std::vector<testing::Provided> providers;
};

TEST_F(SharedDiscoveryTest, DiscoversEveryEnabledServerOnceTheReconcilerIsReady) {
  Before(broken, "tools/list", [] { return ListingFault(); });
  auto run = Start(Deps());
  auto ready = run->service->DiscoveryReady();
  EXPECT_FALSE(ready->Closed());  // nothing may start before the reconciler's first pass
  EXPECT_EQ(ReadinessOf("full"), Readiness::kNone);
  reconciler_ready->Close();
  ASSERT_FALSE(ready->Wait(Patience()));

  // Surface names for prompts, resources and templates; tools keep downstream names.
  auto rec = index->LookupAlias("full");
  ASSERT_TRUE(rec);
  EXPECT_EQ(Names(rec->tools, "name"), (std::vector<std::string>{"search"}));
  EXPECT_EQ(Names(rec->prompts, "name"), (std::vector<std::string>{"full__review"}));
  EXPECT_EQ(Names(rec->resources, "uri"), (std::vector<std::string>{"full+file:///readme"}));
  EXPECT_EQ(Names(rec->resource_templates, "uriTemplate"),
            (std::vector<std::string>{"full+file:///{path}"}));
  EXPECT_EQ(index->SessionGeneration("full"), 1u);
  auto tools = index->SnapshotTools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].alias, "full");
  EXPECT_EQ(tools[0].description, "full server");
  EXPECT_EQ(tools[1].alias, "plain");
  EXPECT_EQ(Names(tools[1].tools, "name"), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(index->LookupTool("plain__b"));

  // The failing server is marked and the others are unaffected; nothing else was tried.
  EXPECT_EQ(ReadinessOf("full"), Readiness::kDiscovered);
  EXPECT_EQ(ReadinessOf("plain"), Readiness::kDiscovered);
  EXPECT_EQ(ReadinessOf("broken"), Readiness::kDiscoveryFailed);
  EXPECT_EQ(index->Aliases(), (std::vector<std::string>{"full", "plain"}));
  for (auto alias : {"off", "unset"}) EXPECT_EQ(ReadinessOf(alias), Readiness::kNone) << alias;
  for (auto alias : {"off", "unset", "orphan"}) {
    EXPECT_FALSE(tracker->AttemptSettled(alias)) << alias;  // never attempted
  }
  EXPECT_TRUE(queue->DrainPending().empty());  // a plain failure queues nothing here

  auto done = capture->WithMessage("shared discovery complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(AttrText(done[0], "servers_discovered"), "2");
  EXPECT_EQ(AttrText(done[0], "servers_total"), "3");
  // Only the first-party server's gauges are recorded.
  auto emitted = capture->WithMessage("discovery gauges emitted");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(AttrText(emitted[0], "server"), "full");
  EXPECT_EQ(AttrText(emitted[0], "source"), "com.brimvale/full");
  EXPECT_EQ(AttrText(emitted[0], "prompt_count"), "1");

  EXPECT_FALSE(run->Stop());  // served until its context ended
  EXPECT_TRUE(ready->Closed());
}

TEST_F(SharedDiscoveryTest, ServersTurnDiscoveringBeforeTheFirstOneIsContacted) {
  std::mutex mu;
  std::map<std::string, Readiness> first_seen;  // at the first listing of any server
  for (Downstream* d : {&full, &plain, &broken}) {
    Before(*d, "tools/list", [&] {
      std::lock_guard lock(mu);
      if (first_seen.empty())
        for (auto alias : {"full", "plain", "broken"}) first_seen[alias] = ReadinessOf(alias);
      return base::Error{};
    });
  }
  auto run = Start(Deps());
  reconciler_ready->Close();
  ASSERT_FALSE(run->service->DiscoveryReady()->Wait(Patience()));
  std::lock_guard lock(mu);
  ASSERT_EQ(first_seen.size(), 3u);
  for (auto& [alias, r] : first_seen) EXPECT_EQ(r, Readiness::kDiscovering) << alias;
}

// A server whose start has already failed (its process exited) and that has no newer
// start under way is reported unavailable at once: discovery neither asks for a restart
// nor waits for one through the session budget, and the other servers are discovered.
TEST_F(SharedDiscoveryTest, AServerWhoseStartFailedIsNotRestartedOrWaitedFor) {
  auto crashed = testing::NewProvided("crashed", restarter);
  crashed.writer = crashed.issuer->IssueWriter("");
  crashed.writer->Invalidate(lifecycle::kReasonError);
  querier->Set("crashed", crashed.provider);
  health->RecordTransition("crashed", State::kStopped, lifecycle::kReasonError, "exit status 1");
  cfg->servers->emplace("crashed", enabled(""));

  auto run = Start(Deps());
  reconciler_ready->Close();
  // Well inside the session budget (180 s) that a restart would have been waited for.
  ASSERT_FALSE(run->service->DiscoveryReady()->Wait(Patience(std::chrono::seconds(20))));
  EXPECT_EQ(restarter->requests.TryReceive().value_or(""), "");
  EXPECT_FALSE(index->LookupAlias("crashed"));
  EXPECT_TRUE(index->LookupAlias("full"));
  EXPECT_TRUE(tracker->AttemptSettled("crashed"));
}

TEST_F(SharedDiscoveryTest, ConcurrentWritesOfAnAliasReArmARefresh) {
  // What another writer does to `broken` while its discovery lists, whether the listing
  // then fails, and the refresh that must be queued for it (none: nothing queued).
  struct Case {
    const char* name;
    bool commit;  // a refresh commits (else the alias is removed)
    bool fail;
    std::optional<RefreshRequest> want;
    Readiness readiness;
  } cases[] = {
      {"removed, then listed", false, false,
       RefreshRequest{"broken", true, AttemptKind::kRefreshing, false}, Readiness::kDiscovered},
      {"committed, then listed", true, false,
       RefreshRequest{"broken", true, AttemptKind::kRefreshing, false}, Readiness::kDiscovered},
      {"committed, then failed", true, true,
       RefreshRequest{"broken", true, AttemptKind::kRefreshing, true}, Readiness::kDiscoveryFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    extra.push_back(std::make_unique<Downstream>("broken"));
    Downstream& d = *extra.back();
    (void)d.server.AddTool(Tool("x"), Ok());
    Before(d, "tools/list", [&] {
      if (c.commit) {
        ServerCapabilities newer;
        newer.tools.push_back(Tool("newer"));
        (void)index->Commit("broken", index->Generation("broken"), newer, {7, "refresh"});
      } else {
        index->Remove("broken");
      }
      return c.fail ? ListingFault() : base::Error{};
    });
    publish("broken", d);
    index = std::make_shared<SideIndex>();
    queue = std::make_shared<RefreshQueue>();
    capture = std::make_shared<CaptureHandler>();
    logger = logging::Logger(capture);
    auto run = Start(Deps());
    reconciler_ready->Close();
    ASSERT_FALSE(run->service->DiscoveryReady()->Wait(Patience()));

    auto pending = queue->DrainPending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].alias, c.want->alias);
    EXPECT_EQ(pending[0].forced, c.want->forced);
    EXPECT_EQ(pending[0].kind, c.want->kind);
    EXPECT_EQ(pending[0].retry, c.want->retry);
    EXPECT_EQ(ReadinessOf("broken"), c.readiness);
    // The other writer's state stands.
    auto rec = index->LookupAlias("broken");
    EXPECT_EQ(rec.has_value(), c.commit);
    if (rec) {
      EXPECT_EQ(Names(rec->tools, "name"), (std::vector<std::string>{"newer"}));
    }
    EXPECT_EQ(capture
                  ->WithMessage(c.fail ? "discovery attempt failed over a newer commit, re-arming "
                                         "refresh"
                                       : "discovery store discarded, re-arming refresh")
                  .size(),
              1u);
    auto done = capture->WithMessage("shared discovery complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(AttrText(done[0], "servers_discovered"), "2");
  }
}

TEST_F(SharedDiscoveryTest, WithoutATrackerNothingIsWrittenAndFailuresQueueNothing) {
  Before(broken, "tools/list", [&] {
    ServerCapabilities newer;
    (void)index->Commit("broken", index->Generation("broken"), newer, {7, "refresh"});
    return ListingFault();
  });
  auto deps = Deps();
  deps.readiness = nullptr;
  auto run = Start(std::move(deps));
  reconciler_ready->Close();
  ASSERT_FALSE(run->service->DiscoveryReady()->Wait(Patience()));
  EXPECT_EQ(ReadinessOf("full"), Readiness::kNone);
  EXPECT_EQ(ReadinessOf("broken"), Readiness::kNone);
  EXPECT_TRUE(queue->DrainPending().empty());
  EXPECT_EQ(index->Aliases(), (std::vector<std::string>{"broken", "full", "plain"}));
}

TEST_F(SharedDiscoveryTest, NoEnabledServerStillClosesDiscoveryReady) {
  cfg->servers = config::ServerMap{{"off", config::Server{}}};
  auto run = Start(Deps());
  reconciler_ready->Close();
  ASSERT_FALSE(run->service->DiscoveryReady()->Wait(Patience()));
  auto done = capture->WithMessage("shared discovery complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(AttrText(done[0], "servers_discovered"), "0");
  EXPECT_EQ(AttrText(done[0], "servers_total"), "0");
  EXPECT_TRUE(index->Aliases().empty());
  // No configuration at all reads the same way.
  auto deps = Deps();
  deps.config = [] { return std::shared_ptr<const config::Config>(); };
  auto second = Start(std::move(deps));
  ASSERT_FALSE(second->service->DiscoveryReady()->Wait(Patience()));
  EXPECT_EQ(capture->WithMessage("shared discovery complete").size(), 2u);
}

TEST_F(SharedDiscoveryTest, CancelledBeforeTheReconcilerIsReadyStillClosesDiscoveryReady) {
  auto shared_ready = std::make_shared<base::Signal>();
  auto deps = Deps();
  deps.discovery_ready = shared_ready;
  SharedDiscoveryService service(std::move(deps));
  EXPECT_EQ(service.DiscoveryReady(), shared_ready);
  auto stop = base::WithCancel(base::Context::Background());
  base::Error served;
  std::thread t([&] { served = supervisor::ServeToEnd(service, stop.ctx); });
  stop.cancel();
  t.join();
  EXPECT_TRUE(base::Is(served, base::kErrCanceled)) << served.Message();
  EXPECT_TRUE(shared_ready->Closed());
  EXPECT_TRUE(capture->WithMessage("shared discovery complete").empty());
  EXPECT_EQ(ReadinessOf("full"), Readiness::kNone);
}

}  // namespace
}  // namespace qov::proxy
