// The reconciler end to end: configuration snapshots in, real child servers started,
// restarted and stopped through the servers supervisor, health recorded by the observer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "admission/admission.h"
#include "connectivity/server_factory.h"
#include "connectivity/stdio_transport.h"
#include "lifecycle/health_observer.h"
#include "lifecycle/reconciler.h"
#include "supervisor/tree.h"
#include "testing/lifecycle.h"

namespace qov::connectivity {
namespace {

using namespace std::chrono_literals;
using lifecycle::State;
using lifecycle::testing::Entry;
using lifecycle::testing::Patience;

// Built from the compile-time source root, so the path does not depend on the working directory.
// The tests that use it need the node package installed in that tree and node at /usr/bin/node.
const std::string kEverything =
    std::string(QOV_SOURCE_DIR) +
    "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// One build of a server service as the reconciler asked for it. The tests read the reason and
// instance to tell a first start from a restart, and the time to measure how long a restart was
// held back.
struct Start {
  std::string alias;
  std::string reason;
  uint64_t instance;
  base::Clock::time_point at;
};

// Passes every build on to the creator and remembers it.
class RecordingFactory final : public lifecycle::ServerServiceFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<ServerServiceCreator> inner)
      : inner_(std::move(inner)) {}
  // Runs on the reconciler's side while the test thread may be inside WaitStarts, so the record is
  // shared under `mu_`. The inner creator is called before the lock is taken, which keeps a slow
  // build from blocking readers. The start is recorded before the service is handed back, so a
  // recorded start has been built but need not be running yet; tests wait for health as well.
  std::shared_ptr<supervisor::Service> NewServerService(const base::Context& ctx,
                                                        std::string_view alias,
                                                        const config::Server& entry,
                                                        std::string_view reason,
                                                        uint64_t instance) override {
    auto service = inner_->NewServerService(ctx, alias, entry, reason, instance);
    {
      std::lock_guard lock(mu_);
      // The time is taken after the inner build, so a measured delay includes the build and can
      // only come out longer than the backoff itself.
      starts_.push_back({std::string(alias), std::string(reason), instance, base::Clock::now()});
    }
    cv_.notify_all();
    return service;
  }
  // The starts so far, once there are at least `n`.
  std::vector<Start> WaitStarts(size_t n) {
    std::unique_lock lock(mu_);
    // A time-out is a non-fatal failure: the test goes on and gets the shorter list.
    EXPECT_TRUE(base::WaitOrDone(Patience(60s), lock, cv_, [&] { return starts_.size() >= n; }))
        << "only " << starts_.size() << " starts";
    // Returns a copy made under the lock, so the caller can index it while later starts are still
    // being added.
    return starts_;
  }

 private:
  std::shared_ptr<ServerServiceCreator> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Start> starts_;
};

// The parts of a gateway these tests need, wired together in one process. The reconciler turns
// `config` snapshots into services that `servers` runs; the session providers and the panic
// callback share the `events` channel with the reconciler, and the observer turns those events
// into the `health` the tests wait on. Only the configuration source and the log handler are test
// doubles; the child processes are real.
struct Gateway {
  std::shared_ptr<lifecycle::HealthRegistry> health = std::make_shared<lifecycle::HealthRegistry>();
  std::shared_ptr<lifecycle::LifecycleChannel> events =
      std::make_shared<lifecycle::LifecycleChannel>(lifecycle::kLifecycleChannelCapacity);
  std::shared_ptr<lifecycle::Restarter> restarter = std::make_shared<lifecycle::Restarter>();
  std::shared_ptr<lifecycle::testing::FakeConfig> config =
      std::make_shared<lifecycle::testing::FakeConfig>();
  std::shared_ptr<admission::Admission> admission =
      std::make_shared<admission::Admission>(logging::Logger::Discard());
  std::shared_ptr<lifecycle::testing::CapturingHandler> logs =
      std::make_shared<lifecycle::testing::CapturingHandler>();
  std::shared_ptr<SessionProviderFactory> providers;
  std::shared_ptr<RecordingFactory> factory;
  supervisor::SharedServerSupervisor servers;
  std::shared_ptr<lifecycle::Reconciler> reconciler;
  std::shared_ptr<lifecycle::HealthObserver> observer;
  // Ends all three Serve loops; cancelled only by the destructor.
  base::CancelableContext stop = base::WithCancel(base::Context());
  std::vector<std::thread> threads;

  Gateway() {
    auto launcher =
        std::make_shared<SubprocessLauncher>(SubprocessLauncher::Options{.wait_delay = 500ms});
    SessionProviderFactory::Options po;
    po.stdio = std::make_shared<StdioTransportFactory>(launcher);
    po.events = events;
    po.restarter = restarter;
    // Captures its own shared pointer to the registry, not `this`. A server's standard error goes
    // to the buffer the registry holds for its alias, which is where a test can read it back.
    po.stderr_factory = [h = health](std::string_view alias) {
      return h->GetOrCreateBuffer(alias);
    };
    providers = std::make_shared<SessionProviderFactory>(po);
    ServerServiceCreatorDeps cd;
    cd.factory = providers;
    // Ties sessions to the same admission object the tests take holds from; with a separate one, a
    // hold taken by a test would not admit its calls.
    cd.holds = std::make_shared<AdmissionHolds>(admission);
    factory = std::make_shared<RecordingFactory>(std::make_shared<ServerServiceCreator>(cd));
    servers = supervisor::ProvideServerSupervisor(
        [ev = events](supervisor::ServerPanic p) {
          return ev->TryOffer({p.alias, lifecycle::Panicked{p.value, p.stack}, 0});
        },
        logging::Logger::Discard());
    lifecycle::ReconcilerDeps d;
    d.config = config;
    d.supervisor = std::make_shared<lifecycle::SharedServerSupervisorAdapter>(servers);
    d.health = health;
    d.events = events;
    // The same object that the service creator publishes sessions through, so what the reconciler
    // does to a provider is seen by callers of GetSessionProvider.
    d.writers = providers;
    d.factory = factory;
    // Shared with the session providers, so a restart asked for by a caller and one asked for by a
    // test reach the reconciler the same way.
    d.restarter = restarter;
    d.logger = logging::Logger(logs);
    // Short values keep the crash test quick: the waits grow 100, 200, 400 ms and then stay at
    // 400. The 30 s window is far longer than that burst is meant to take, so its restarts count
    // together.
    d.backoff = {.base = 100ms, .max = 400ms, .window = 30s};
    reconciler = lifecycle::NewReconciler(base::Context(), d);
    observer = std::make_shared<lifecycle::HealthObserver>(events, health, nullptr,
                                                           logging::Logger::Discard());
    // The threads come last because they use members through `this`, and everything they touch
    // must be set by then.
    threads.emplace_back([this] { (void)servers.supervisor->Serve(stop.ctx); });
    threads.emplace_back([this] { (void)observer->Serve(stop.ctx); });
    threads.emplace_back([this] { (void)reconciler->Serve(stop.ctx); });
  }
  // The loops must be cancelled before the joins, or the joins would not return, and joined before
  // the members go, since the threads still use them.
  ~Gateway() {
    stop.cancel();
    for (auto& t : threads) t.join();
  }

  // Waits for the alias's recorded health to satisfy `want`.
  bool WaitHealth(std::string_view alias,
                  const std::function<bool(const lifecycle::StateReading&)>& want) {
    // One context for the whole loop: 60 s is the limit for all transitions together, not for
    // each.
    base::Context ctx = Patience(60s);
    for (;;) {
      // The listener is registered before the state is read. The other way round, a transition
      // between the read and the registration would be missed and the wait could run to its
      // time-out.
      auto listener = health->OnTransition(ctx, alias);
      lifecycle::StateReading r = health->CurrentState(alias);
      if (want(r)) {
        listener.cancel();
        return true;
      }
      // An error means the time ran out; otherwise a transition fired, and the loop registers anew
      // and reads the state again.
      if (listener.signal->Wait(ctx)) {
        listener.cancel();
        ADD_FAILURE() << "health of " << alias << " stays " << lifecycle::String(r.state) << " "
                      << r.reason;
        return false;
      }
    }
  }
  // The comparison is strict: passing the generation read before a change keeps the old reading of
  // the same state from counting as the new one.
  bool WaitState(std::string_view alias, State state, uint64_t after_generation = 0) {
    return WaitHealth(alias, [&](const lifecycle::StateReading& r) {
      return r.found && r.state == state && r.generation > after_generation;
    });
  }
};

TEST(ReconcileEndToEnd, ServersFollowTheConfiguration) {
  Gateway g;
  g.config->Set({{"ev", Entry("/usr/bin/node", {kEverything})}});
  ASSERT_TRUE(g.WaitState("ev", State::kRunning));
  auto starts = g.factory->WaitStarts(1);
  EXPECT_EQ(starts[0].reason, "initializing");
  EXPECT_EQ(starts[0].instance, 1u);

  // Every downstream call needs an admission hold once the session is published.
  auto provider = g.providers->GetSessionProvider("ev");
  // The provider is fetched once and used through the restart and the disabling below, so the test
  // also shows that it outlives single sessions.
  ASSERT_TRUE(provider);
  auto sample = provider->AcquireClientSession(Patience());
  ASSERT_TRUE(sample) << sample.error().Message();
  {
    auto held = g.admission->Shared(Patience(), "ev");
    ASSERT_TRUE(held);
    auto tools = sample->session->ListAll(held->ctx, mcp::kListTools);
    EXPECT_TRUE(tools) << tools.error().Message();
    admission::Release(held->hold);
  }
  // The same session and the same request as above, but with a context that carries no hold; the
  // session itself refuses it.
  auto refused = sample->session->ListAll(Patience(), mcp::kListTools);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrNoAdmission)) << refused.error().Message();

  // Editing the arguments restarts it as a new start.
  uint64_t gen = g.health->CurrentState("ev").generation;
  // Only the argument list differs from the running entry. The generation was read before this
  // line so that the wait below cannot accept the first start's running state.
  g.config->Set({{"ev", Entry("/usr/bin/node", {kEverything, "stdio"})}});
  starts = g.factory->WaitStarts(2);
  EXPECT_EQ(starts[1].reason, "restarting");
  EXPECT_EQ(starts[1].instance, 2u);
  ASSERT_TRUE(g.WaitState("ev", State::kRunning, gen));
  // A server service reports running just before it publishes its session, and the
  // replaced start's stop may land in between; a caller arriving then would request a
  // needless restart. Look without acquiring until the new session is out.
  for (base::Context c = Patience();
       provider->PeekClientSession().generation <= sample->generation;)
    ASSERT_FALSE(c.WaitFor(10ms)) << "the new start never published";
  auto fresh = provider->AcquireClientSession(Patience());
  ASSERT_TRUE(fresh);
  EXPECT_GT(fresh->generation, sample->generation);

  // Disabling stops it with the disabled state; callers are told so.
  g.config->Set({{"ev", Entry("/usr/bin/node", {kEverything, "stdio"}, false)}});
  ASSERT_TRUE(g.WaitState("ev", State::kDisabled));
  auto disabled = provider->AcquireClientSession(Patience());
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(base::Is(disabled.error(), lifecycle::kErrServerDisabled));

  // Removing it deletes its health record (deletions fire no transition: bounded look).
  g.config->Set({});
  base::Context ctx = Patience();
  while (g.health->CurrentState("ev").found && !ctx.WaitFor(20ms)) {
  }
  // The loop above ends either when the record is gone or when time is up; this tells the two
  // apart.
  EXPECT_FALSE(g.health->CurrentState("ev").found);
  EXPECT_EQ(g.factory->WaitStarts(2).size(), 2u);  // nothing else was started
  EXPECT_EQ(g.providers->ProviderAliases(), std::vector<std::string>{"ev"});  // kept for good
}

TEST(ReconcileEndToEnd, CrashingServerRestartsWithBackoff) {
  Gateway g;
  const std::string fixture = QOV_FIXTURE_SERVER;
  g.config->Set({{"crash", Entry(fixture, {"--exit-on-initialize"})}});
  ASSERT_TRUE(g.WaitState("crash", State::kStopped));
  EXPECT_EQ(g.health->CurrentState("crash").reason, "error");

  // Each request comes after the previous start has failed, as a caller's would.
  const std::vector<std::chrono::nanoseconds> want_delays = {0ns, 100ms, 200ms, 400ms, 400ms};
  // The initial start is starts[0] with instance 1, so round i looks at starts[i + 1] with
  // instance i + 2: round 0 waits for two starts and checks instance 2.
  for (size_t i = 0; i < want_delays.size(); ++i) {
    SCOPED_TRACE(i);
    uint64_t gen = g.health->CurrentState("crash").generation;
    base::Clock::time_point asked = base::Clock::now();
    g.restarter->RestartServer("crash");
    auto starts = g.factory->WaitStarts(i + 2);
    EXPECT_EQ(starts[i + 1].instance, i + 2);
    EXPECT_EQ(starts[i + 1].reason, "restarting");
    // Only a lower bound, since a busy machine can stretch the wait. The exact delays are checked
    // from the log records below.
    EXPECT_GE(starts[i + 1].at - asked, want_delays[i]);
    ASSERT_TRUE(g.WaitHealth("crash", [&](const lifecycle::StateReading& r) {
      // The stopped state from the previous round has generation `gen` itself and must not count.
      // If `gen` is 4, the reading must be at least 6.
      return r.state == State::kStopped && r.generation >= gen + 2;
    }));
  }
  auto backoffs = g.logs->With("restart backoff");
  // Five restarts but four records: the first ran without delay and logged none, so record i
  // belongs to want_delays[i + 1].
  ASSERT_EQ(backoffs.size(), 4u);
  for (size_t i = 0; i < backoffs.size(); ++i)
    EXPECT_EQ(*backoffs[i].Find("delay")->If<std::chrono::nanoseconds>(), want_delays[i + 1]);

  // A configuration change restarts at once and clears the burst.
  g.config->Set({{"crash", Entry(fixture, {"--exit-on-initialize", "--stderr-bytes", "1"})}});
  // One initial start and five restarts make six, so the edited entry gives the seventh, at index
  // 6.
  auto starts = g.factory->WaitStarts(7);
  EXPECT_EQ(starts[6].reason, "restarting");
  ASSERT_TRUE(g.WaitHealth("crash", [&](const lifecycle::StateReading& r) {
    return r.state == State::kStopped && g.factory->WaitStarts(7).size() == 7;
  }));
  g.restarter->RestartServer("crash");
  EXPECT_EQ(g.factory->WaitStarts(8)[7].instance, 8u);
  // Had the burst still counted, this restart would have waited too and left a fifth record.
  EXPECT_EQ(g.logs->With("restart backoff").size(), 4u);  // that restart ran at once
}

TEST(ReconcileEndToEnd, CapturedStandardErrorHoldsNoResolvedSecret) {
  Gateway g;
  // The shell writes the variable to standard error and exits without a handshake, so the start
  // fails and the server ends up stopped.
  config::Server entry = Entry("/bin/sh", {"-c", R"(printf 'key=%s\n' "$API_KEY" >&2; exit 1)"});
  entry.secrets = config::TextList{"API_KEY"};
  entry.resolved_env = {{"API_KEY", "s3cret-from-the-store"}};  // as the load leaves it
  g.config->Set({{"chatty", entry}});
  ASSERT_TRUE(g.WaitState("chatty", State::kStopped));
  std::shared_ptr<lifecycle::RingBuffer> ring = g.health->GetOrCreateBuffer("chatty");
  // Output may reach the buffer after the stop is recorded, so this polls until the whole line is
  // there before comparing it exactly.
  for (base::Context ctx = Patience(); ring->Bytes().find('\n') == std::string::npos;)
    ASSERT_FALSE(ctx.WaitFor(10ms)) << "nothing captured: " << ring->Bytes();
  EXPECT_EQ(ring->Bytes(), "key=[redacted]\n");
}

}  // namespace
}  // namespace qov::connectivity
