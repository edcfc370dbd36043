// Re-listing servers after start-up: one refresh's outcomes, and the service that
// sequences them.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "proxy/refresh_capabilities.h"
#include "proxy/refresh_service.h"
#include "testing/proxy.h"

namespace qov::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Downstream;
using testing::Patience;

// A downstream whose list requests can be counted, failed or held.
struct Server {
  explicit Server(mcp::ServerCapabilities caps = Downstream::ToolsOnly())
      : down("down", caps),
        provided(testing::NewProvided("pg", std::make_shared<testing::ChannelRestarter>())) {
    // Wraps the server's method handling: a method ending in "/list" is counted before `on_list`
    // runs, so a listing that is failed or held counts too, and other methods go straight to
    // `next`. The lambda keeps `this`, so a Server must stay where it was built; the atomic member
    // already rules out copying and moving it.
    down.server.AddReceivingMiddleware([this](mcp::MethodHandler next) {
      return [this, next](const base::Context& ctx, mcp::ServerRequest& req) {
        if (req.method.ends_with("/list")) {
          ++lists;
          // An error from the hook becomes the reply and `next` is not reached; an empty error
          // lets the real listing go ahead.
          if (on_list) {
            if (base::Error err = on_list(ctx, req.method))
              return base::Result<base::json::RawJson>(base::Fail(err));
          }
        }
        return next(ctx, req);
      };
    });
  }
  // Returns the session's generation, which the tests compare with, or store as, the generation an
  // index entry was listed from.
  uint64_t Publish() { return provided.Publish(down, "the pg server"); }

  Downstream down;
  testing::Provided provided;
  // Atomic because the service tests read it while the service runs on its own thread. `on_list`
  // has no such guard, so set it before anything can list.
  std::atomic<int> lists{0};
  std::function<base::Error(const base::Context&, std::string_view method)> on_list;
};

mcp::ServerCapabilities promptsOnly() {
  mcp::ServerCapabilities c;
  c.prompts = true;
  return c;
}

// deps() hands out the same index and queue the fixture holds, so a test can see afterwards what a
// refresh committed and what it queued.
struct Fixture {
  std::shared_ptr<SideIndex> index = std::make_shared<SideIndex>();
  std::shared_ptr<RefreshQueue> queue = std::make_shared<RefreshQueue>();
  SurfaceEventChannel events{64};
  RefreshDeps deps() {
    RefreshDeps d;
    d.side_index = index;
    d.queue = RefreshChannel(queue, logging::Logger::Discard());
    d.logger = logging::Logger::Discard();
    return d;
  }
};

bool sameRecord(const DiscoveryRecord& a, const DiscoveryRecord& b) {
  return a.tools_listed == b.tools_listed && a.prompts_listed == b.prompts_listed &&
         a.resources_listed == b.resources_listed && a.completed == b.completed;
}

TEST(RefreshCapabilities, CommitsPrefixedListsAndTellsTheSurfacesEveryTime) {
  Fixture f;
  Server s(promptsOnly());
  mcp::JsonObject prompt;
  prompt.SetString("name", "review");
  ASSERT_FALSE(s.down.server.AddPrompt(
      prompt,
      [](auto&, auto&) -> base::Result<base::json::RawJson> { return base::json::RawJson("{}"); }));
  uint64_t generation = s.Publish();

  for (int round = 1; round <= 2; ++round) {
    // Read afresh each round, which makes the check below relative: one refresh moves the
    // generation on by exactly 1, in round 2 as well, where the prompt list is the same as before.
    uint64_t before = f.index->Generation("pg");
    DiscoveryRecord r =
        RefreshCapabilities(Patience(), "pg", *s.provided.provider, &f.events, f.deps());
    // The flags of the undeclared tools and resources are expected to be true as well, although no
    // request is made for them: the list counter checked at the end stands at 2 after two rounds.
    EXPECT_TRUE(sameRecord(r, {true, true, true, true}));
    // Unchanged lists still commit and still produce an event.
    EXPECT_EQ(f.index->Generation("pg"), before + 1) << round;
    // Does not wait, so the event has to be in the channel by the time RefreshCapabilities
    // returns.
    auto event = f.events.TryReceive();
    ASSERT_TRUE(event) << round;
    EXPECT_EQ(event->variant, SurfaceEventVariant::kCapabilitiesChanged);
    EXPECT_EQ(event->alias, "pg");
  }
  auto caps = f.index->LookupAlias("pg");
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->tools.empty());
  ASSERT_EQ(caps->prompts.size(), 1u);
  // The server calls the prompt "review"; the index holds it under the surface name, with the
  // alias in front.
  EXPECT_EQ(caps->prompts[0].GetString("name"), "pg__review");
  EXPECT_EQ(f.index->SessionGeneration("pg"), generation);
  EXPECT_EQ(s.lists.load(), 2);  // only the declared list, once per refresh
  EXPECT_TRUE(f.queue->DrainPending().empty());
}

TEST(RefreshCapabilities, FailuresQueueWhatComesNext) {
  struct Case {
    std::string name;
    bool publish;
    std::string fail_method;  // a list that errors
    bool remove_meanwhile;    // the alias leaves the index while listing
    bool refuse_admission;
    // The refresh under test is itself the one retry. The two "prompts fail" cases differ only in
    // this: the first failure queues a retry, the second queues nothing, so a server that keeps
    // failing is not asked in a loop.
    bool retry;
    DiscoveryRecord want;
    std::optional<RefreshRequest> queued;
  } cases[] = {
      {"no session", false, "", false, false, false, {}, std::nullopt},
      {"prompts fail",
       true,
       "prompts/list",
       false,
       false,
       false,
       {true, false, false, false},
       RefreshRequest{"pg", true, AttemptKind::kRefreshing, true}},
      {"prompts fail on the retry",
       true,
       "prompts/list",
       false,
       false,
       true,
       {true, false, false, false},
       std::nullopt},
      {"admission refused",
       true,
       "",
       false,
       true,
       false,
       {},
       RefreshRequest{"pg", true, AttemptKind::kRefreshing, true}},
      {"removed meanwhile",
       true,
       "",
       true,
       false,
       false,
       {true, true, true, true},
       RefreshRequest{"pg", true, AttemptKind::kRefreshing, false}},
  };
  for (const auto& c : cases) {
    Fixture f;
    mcp::ServerCapabilities caps;
    caps.tools = caps.prompts = caps.resources = true;
    Server s(caps);
    if (c.publish) s.Publish();
    s.on_list = [&](const base::Context&, std::string_view method) -> base::Error {
      if (method == c.fail_method) return base::Error::New("list broke");
      // Takes the alias away while its lists are being fetched. The refresh still reports
      // everything as listed, but no entry is there afterwards, and what it queues is a forced
      // request that is not marked as a retry.
      if (c.remove_meanwhile && method == "tools/list") f.index->Remove("pg");
      return {};
    };
    RefreshDeps d = f.deps();
    d.retry = c.retry;
    if (c.refuse_admission)
      d.admit = [](const base::Context&, std::string_view) -> base::Result<admission::Admitted> {
        return base::Fail(admission::kErrNotAdmitted);
      };
    // The case without a session gets 200 ms instead of 30 s, which bounds any wait for a session
    // that is not coming.
    auto bounded = base::WithTimeout(base::Context::Background(), c.publish ? 30s : 200ms);
    DiscoveryRecord r = RefreshCapabilities(bounded.ctx, "pg", *s.provided.provider, &f.events, d);
    EXPECT_TRUE(sameRecord(r, c.want)) << c.name;
    auto pending = f.queue->DrainPending();
    if (!c.queued) {
      EXPECT_TRUE(pending.empty()) << c.name;
    } else {
      // Asserted rather than expected, because the lines below index pending[0], which must not
      // happen on an empty queue.
      ASSERT_EQ(pending.size(), 1u) << c.name;
      EXPECT_EQ(pending[0].alias, "pg");
      EXPECT_EQ(pending[0].forced, c.queued->forced) << c.name;
      EXPECT_EQ(pending[0].kind, c.queued->kind) << c.name;
      EXPECT_EQ(pending[0].retry, c.queued->retry) << c.name;
    }
    EXPECT_FALSE(f.events.TryReceive()) << c.name;  // only a commit tells the surfaces
    // Holds for a partial success too: when prompts fail the tools were already listed, yet
    // nothing of them is committed.
    EXPECT_FALSE(f.index->LookupAlias("pg")) << c.name;
  }
}

// The service over one downstream, its tracker recording readiness in a health registry.
struct ServiceFixture {
  std::shared_ptr<SideIndex> index = std::make_shared<SideIndex>();
  std::shared_ptr<RefreshQueue> queue = std::make_shared<RefreshQueue>();
  std::shared_ptr<SurfaceEventChannel> events = std::make_shared<SurfaceEventChannel>(64);
  std::shared_ptr<lifecycle::HealthRegistry> health = std::make_shared<lifecycle::HealthRegistry>();
  std::shared_ptr<ReadinessTracker> readiness =
      std::make_shared<ReadinessTracker>(NewReadinessWriter(health));
  std::shared_ptr<testing::MapQuerier> querier = std::make_shared<testing::MapQuerier>();
  std::shared_ptr<base::Signal> discovery_ready = std::make_shared<base::Signal>();
  RefreshChannel ch{queue, logging::Logger::Discard()};
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  std::thread serving;
  // Written by the serving thread, so read it only after Stop() has joined that thread.
  base::Error served;

  RefreshServiceParams params() {
    RefreshServiceParams p;
    p.ch = ch;
    p.querier = querier;
    p.side_index = index;
    p.surface_events = events;
    p.discovery_ready = discovery_ready;
    p.readiness = readiness;
    p.logger = logging::Logger::Discard();
    return p;
  }
  void Start(RefreshServiceParams p) {
    // The service is a temporary inside the thread, gone once Serve has returned and its error is
    // stored.
    serving = std::thread([this, p = std::move(p)] { served = RefreshService(p).Serve(run.ctx); });
  }
  void Stop() {
    // Cancel comes before join, since Serve runs until its context ends. A second Stop() finds the
    // thread no longer joinable and does nothing more.
    run.cancel();
    if (serving.joinable()) serving.join();
  }
  // An ASSERT that fails leaves the test before its own Stop(); destroying a thread that is still
  // joinable would then end the whole process.
  ~ServiceFixture() { Stop(); }
  // Waits for the next capabilities-changed event of `alias`.
  bool WaitEvent(std::string_view alias) {
    // One context serves the whole loop, so the 10 s cover the entire wait and not each event.
    // Events of other aliases are consumed on the way.
    for (base::Context c = Patience(10s);;) {
      auto e = events->Receive(c);
      if (!e) return false;
      if (e->alias == alias) return true;
    }
  }
};

TEST(RefreshService, MergedRequestsListOnceAndUnknownAliasesAreConsumed) {
  ServiceFixture f;
  f.discovery_ready->Close();
  Server s;
  s.Publish();
  f.querier->Set("pg", s.provided.provider);
  // The requests are queued before Start, so the two for "pg" are merged before the service first
  // drains the queue. "ghost" has no provider in the querier.
  f.ch.Add({"pg", true, AttemptKind::kRefreshing, false});
  f.ch.Add({"pg", false, AttemptKind::kRefreshing, false});
  f.ch.Add({"ghost", true, AttemptKind::kRefreshing, false});
  f.Start(f.params());
  ASSERT_TRUE(f.WaitEvent("pg"));
  // The event alone does not say that the attempt has settled, so the tracker's own signal is
  // awaited before asking it.
  ASSERT_TRUE(f.readiness->SettleSignal().Receive(Patience(10s)));
  EXPECT_EQ(s.lists.load(), 1);
  // No entry before: the attempt was an establishing one, and it settled as discovered.
  EXPECT_TRUE(f.readiness->AttemptSettled("pg"));
  EXPECT_FALSE(f.readiness->AttemptSettled("ghost"));
  f.Stop();
  EXPECT_TRUE(base::Is(f.served, base::kErrCanceled)) << f.served.Message();
  EXPECT_TRUE(f.queue->DrainPending().empty());
}

TEST(RefreshService, StartupPhaseDropsARequestDiscoveryAlreadyAnswered) {
  ServiceFixture f;
  Server s;
  (void)s.down.server.AddTool(
      testing::Tool("query"),
      [](auto&, auto&) -> base::Result<mcp::JsonObject> { return mcp::JsonObject{}; });
  uint64_t generation = s.Publish();
  f.querier->Set("pg", s.provided.provider);
  // Discovery is listing the live session while its post-initialisation request arrives.
  uint64_t attempt = f.readiness->BeginAttempt("pg", AttemptKind::kEstablishing);
  // Not forced, which is what allows the service to drop it once discovery has listed the same
  // session.
  f.ch.Add({"pg", false, AttemptKind::kEstablishing, false});
  f.Start(f.params());
  std::this_thread::sleep_for(100ms);  // give the service the chance to act too early
  EXPECT_EQ(s.lists.load(), 0) << "held while discovery's attempt runs";

  ServerCapabilities record;
  record.tools = {testing::Tool("query")};
  // Plays discovery's part: the entry carries the live session's generation. It is committed
  // before the attempt completes, because settling releases the held request, which is then judged
  // by what the index holds.
  ASSERT_FALSE(f.index->Commit("pg", 0, record, {generation, ""}));
  f.readiness->CompleteAttempt("pg", attempt, {true, true, true, true});
  ASSERT_TRUE(f.WaitEvent("pg"));
  // The forced request of a list_changed still runs.
  f.ch.Add({"pg", true, AttemptKind::kRefreshing, false});
  ASSERT_TRUE(f.WaitEvent("pg"));
  // Counts the whole test: the dropped request produced an event without a listing, and the forced
  // one listed once.
  EXPECT_EQ(s.lists.load(), 1);
}

TEST(RefreshService, CancelPutsUnprocessedRequestsBackForced) {
  ServiceFixture f;
  f.discovery_ready->Close();
  Server s;
  s.Publish();
  base::Signal entered;
  s.on_list = [&](const base::Context& ctx, std::string_view) {
    entered.Close();
    // Blocks the first listing until Stop() cancels the context, then fails it with that context's
    // error, so the other three requests are still waiting at that moment.
    ctx.Wait();  // held until the service is stopped
    return ctx.Err();
  };
  for (std::string alias : {"a", "b", "c", "d"}) {
    f.querier->Set(alias, s.provided.provider);
    // Queued unforced, so a forced flag found on them afterwards was set by the service.
    f.ch.Add({alias, false, AttemptKind::kRefreshing, false});
  }
  f.Start(f.params());
  // Wait returns an error, so false means the signal closed in time. Stopping before that could
  // cancel the service with no listing under way.
  ASSERT_FALSE(entered.Wait(Patience(10s)));
  f.Stop();
  std::map<std::string, RefreshRequest> back;
  for (const auto& r : f.queue->DrainPending()) back[r.alias] = r;
  // The one cut off mid-listing asks for its one retry; the others were never started.
  ASSERT_EQ(back.size(), 4u);
  EXPECT_TRUE(back["a"].retry);
  for (std::string alias : {"b", "c", "d"}) {
    EXPECT_TRUE(back[alias].forced) << alias;
    EXPECT_FALSE(back[alias].retry) << alias;
  }
}

}  // namespace
}  // namespace qov::proxy
