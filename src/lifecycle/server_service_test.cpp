/*
 * Runs a ServerService through whole starts against a fake transport and checks what comes out:
 * the result of serving, the lifecycle events and the state of the session provider. A start
 * function given to the factory decides how each start goes, and a successful one hands out a
 * connection whose end the test controls through a shared FakeServer. Serving happens on the
 * test's own thread or, through ServeLater, on a second one whose result comes back over a
 * channel. Events are taken from one queue, so a test has to read them in the order they were
 * sent.
 */
#include "lifecycle/server_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "testing/lifecycle.h"
#include "testing/telemetry.h"

namespace qov::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::InMemoryServer;
using testing::Patience;

// A connection the test ends: Close ends it as a real server's stop would.
struct FakeServer {
  base::Signal exited;
  std::mutex mu;
  // Stays empty when Close ends the connection, so Wait then reports a clean exit.
  base::Error exit_err;  // guarded by mu
  std::atomic<int> closes{0};
  void Exit(base::Error err) {
    {
      // The error is stored before the signal closes, so a Wait woken by the signal reads the
      // final value. The lock is released first so that the woken thread need not queue for it.
      std::lock_guard lock(mu);
      exit_err = std::move(err);
    }
    exited.Close();
  }
};

class FakeConnection final : public TransportConnection {
 public:
  FakeConnection(ClientSessionPtr session, std::shared_ptr<FakeServer> server)
      : session_(std::move(session)), server_(std::move(server)) {}
  ClientSessionPtr Session() const override { return session_; }
  base::Error Wait(const base::Context& ctx) override {
    // An error from the signal's wait is passed on as it is; exit_err is read only after that wait
    // has succeeded.
    if (base::Error err = server_->exited.Wait(ctx)) return err;
    std::lock_guard lock(server_->mu);
    return server_->exit_err;
  }
  base::Error Close() override {
    // Counts repeated calls too, which is why tests for a closed server compare with at least one
    // and not exactly one.
    ++server_->closes;
    server_->exited.Close();
    return {};
  }

 private:
  ClientSessionPtr session_;
  std::shared_ptr<FakeServer> server_;
};

using StartFn =
    std::function<base::Result<std::unique_ptr<TransportConnection>>(const base::Context&)>;

class FakeFactory final : public TransportFactory {
 public:
  explicit FakeFactory(StartFn start) : start_(std::move(start)) {}
  base::Result<std::unique_ptr<TransportConnection>> StartServer(
      const base::Context& ctx, std::string_view, const ServerConfig&, const ClientFactory&,
      std::shared_ptr<base::Writer>) override {
    // Counted before the start function runs, so a failing start counts as well; zero proves that
    // no start was attempted.
    ++calls;
    return start_(ctx);
  }
  std::atomic<int> calls{0};

 private:
  StartFn start_;
};

struct ServiceTest : ::testing::Test {
  // A factory whose starts succeed with a fresh in-memory session, remembered in `fake`.
  std::shared_ptr<FakeFactory> Succeeding() {
    return std::make_shared<FakeFactory>(
        [this](const base::Context&) -> base::Result<std::unique_ptr<TransportConnection>> {
          // `fake` is read when the start runs, not when the factory is built. A test that swaps
          // it must do so before serving, and the factory must not be used after the fixture is
          // gone.
          return std::make_unique<FakeConnection>(server.Connect(), fake);
        });
  }
  ServerServiceParams Params(std::shared_ptr<FakeFactory> factory) {
    ServerServiceParams p;
    p.alias = "github";
    p.start_reason = "initializing";
    p.config.source = "io.github/github";
    p.factory = std::move(factory);
    p.client_factory = testing::NewTestClient;
    p.events = events;
    // Each call issues a new writer, so the order of Params calls is also the order in which
    // writers supersede one another.
    p.session_writer = issuer->IssueWriter("GitHub");
    p.instance_id = 7;
    return p;
  }
  // Serves on a thread; the result arrives on `served`.
  void ServeLater(ServerServiceParams p) {
    // Replaces the service and the thread of an earlier call, so that thread must have been
    // joined: assigning to a joinable std::thread terminates the process.
    service = std::make_unique<ServerService>(std::move(p));
    runner =
        std::thread([this] { (void)served.TryOffer(supervisor::ServeToEnd(*service, run.ctx)); });
  }
  base::Error Served() {
    auto r = served.Receive(Patience());
    // A time-out becomes an ordinary error, so a Serve that hangs fails the caller's comparison
    // and does not block the test forever.
    return r ? *r : base::Error::New("Serve did not return");
  }
  LifecycleEvent NextEvent() {
    auto e = events->Receive(Patience());
    // EXPECT is used because ASSERT needs a function returning void; after the recorded failure
    // the caller goes on with a default event.
    EXPECT_TRUE(e) << "no event";
    return e ? *e : LifecycleEvent{};
  }
  void TearDown() override {
    // Cancelling comes before the join, which otherwise could wait for a Serve that nobody stops.
    // This also covers a test left early by a failed ASSERT, since destroying a joinable thread
    // would terminate the process.
    run.cancel();
    if (runner.joinable()) runner.join();
  }

  InMemoryServer server;
  std::shared_ptr<FakeServer> fake = std::make_shared<FakeServer>();
  std::shared_ptr<LifecycleChannel> events =
      std::make_shared<LifecycleChannel>(kLifecycleChannelCapacity);
  std::shared_ptr<testing::CountingRestarter> restarter =
      std::make_shared<testing::CountingRestarter>();
  // Declared before provider and issuer, which are initialised from it. Both point to the same
  // object, so a test that renews the views has to reassign both.
  SessionProviderViews views = NewSessionProvider("github", restarter, ShutdownSignal());
  std::shared_ptr<SessionProvider> provider = views.provider;
  std::shared_ptr<SessionWriterIssuer> issuer = views.issuer;
  base::CancelableContext run = base::WithCancel(base::Context());
  base::Channel<base::Error> served{1};
  std::unique_ptr<ServerService> service;
  std::thread runner;
};

TEST(TerminationReason, FollowsTheFirstTypedErrorOfTheChain) {
  const base::Error cause = base::Error::New("cause");
  struct Case {
    base::Error err;
    std::string_view want;
  } cases[] = {
      {{}, "completed"},
      {base::Wrap(NewInitTimeoutError(cause, 1s, InitTimeoutBound::kIdle), "start"),
       "init_timeout"},
      {base::Wrap(NewIncompatibleError(cause, "2026.7", "2026.6"), "resolve"), "incompatible"},
      {NewSourceUnavailableError(cause, "io.x/y"), "source_unavailable"},
      {NewSetupFailedError(cause), "setup_failed"},
      // An init time-out beats what it wraps.
      {NewInitTimeoutError(NewSetupFailedError(cause), 1s, InitTimeoutBound::kOverall),
       "init_timeout"},
      {cause, "error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TerminationReasonFromError(c.err), c.want) << c.err.Message();
}

TEST(ServerServiceErrors, ReadAsTheUserSeesThem) {
  const base::Error cause = base::Error::New("dial failed");
  EXPECT_EQ(NewInitTimeoutError(cause, 60s, InitTimeoutBound::kOverall).Message(),
            "init timeout after 1m0s: dial failed");
  EXPECT_EQ(NewIncompatibleError(cause, "2026.7", "2026.6").Message(),
            "server requires QOV 2026.7 or later (running 2026.6)");
  // With both versions empty there is nothing to compare, so the message falls back to the cause's
  // own text.
  EXPECT_EQ(NewIncompatibleError(cause, "", "").Message(), "dial failed");
  EXPECT_EQ(NewSourceUnavailableError(cause, "io.x/y").Message(),
            "source \"io.x/y\" not found in any registry");
  EXPECT_EQ(NewSetupFailedError(cause).Message(),
            "could not restore the server's subscriptions and log level: dial failed");
  EXPECT_TRUE(base::Is(NewSetupFailedError(cause), cause));
}

TEST_F(ServiceTest, NamedAfterItsAlias) {
  ServerService s(Params(Succeeding()));
  EXPECT_EQ(s.String(), "ServerService(github)");
  EXPECT_EQ(s.InstanceID(), 7u);
}

TEST_F(ServiceTest, APreStartErrorEndsTheStartBeforeAnythingStarts) {
  auto factory = Succeeding();
  auto p = Params(factory);
  p.pre_start_error =
      base::Wrap(NewSourceUnavailableError(base::Error::New("no"), "io.x/y"), "resolving");
  ServerService s(std::move(p));
  EXPECT_TRUE(base::Is(supervisor::ServeToEnd(s, run.ctx), supervisor::kErrDoNotRestart));
  LifecycleEvent starting = NextEvent();
  EXPECT_EQ(std::get<Starting>(starting.variant).reason, "initializing");
  EXPECT_EQ(starting.instance_id, 7u);
  LifecycleEvent terminated = NextEvent();
  EXPECT_EQ(TerminationReasonFromError(std::get<Terminated>(terminated.variant).err),
            "source_unavailable");
  // Nothing follows Terminated, and no Running came between the two events.
  EXPECT_FALSE(events->TryReceive());
  EXPECT_EQ(factory->calls, 0);
  EXPECT_TRUE(base::Is(provider->AcquireClientSession(Patience()).error(), kErrServerUnavailable));
  // The count tells a structural stop from a passing one. After a passing stop the acquire above
  // would return the same error, but only once its wait ran out and with one restart requested.
  EXPECT_EQ(restarter->count, 0);
}

TEST_F(ServiceTest, StartFailuresAndTheInitTimeOut) {
  struct Case {
    const char* name;
    StartFn start;
    bool stop_during_start;
    std::string_view reason;
    std::string text_prefix;
  } cases[] = {
      {"the start outlives the init time-out",
       [](const base::Context& ctx) -> base::Result<std::unique_ptr<TransportConnection>> {
         // Blocks until the service ends the start's context, here through the 100ms limit.
         ctx.Wait();
         return base::Fail(base::Wrap(ctx.Err(), "MCP initialize handshake"));
       },
       false, "init_timeout", "init timeout after 100ms: MCP initialize handshake: "},
      {"the transport's own idle time-out is kept",
       [](const base::Context&) -> base::Result<std::unique_ptr<TransportConnection>> {
         // The message must keep 3m0s, the transport's own limit, although the service's limit in
         // this case is 100ms.
         return base::Fail(
             NewInitTimeoutError(base::Error::New("quiet"), 180s, InitTimeoutBound::kIdle));
       },
       false, "init_timeout", "init timeout after 3m0s: quiet"},
      {"a stop during the start is no time-out",
       [](const base::Context& ctx) -> base::Result<std::unique_ptr<TransportConnection>> {
         ctx.Wait();
         return base::Fail(base::Wrap(ctx.Err(), "MCP initialize handshake"));
       },
       true, "error", "MCP initialize handshake: context canceled"},
      {"a plain failure",
       [](const base::Context&) -> base::Result<std::unique_ptr<TransportConnection>> {
         return base::Fail(base::Error::New("starting stdio subprocess: runtime not found: npx"));
       },
       false, "error", "starting stdio subprocess: runtime not found: npx"},
  };
  for (Case& c : cases) {
    // Each case gets its own context, because one cancelled by the stop case would also end the
    // starts after it.
    auto stop = base::WithCancel(base::Context());
    auto p = Params(std::make_shared<FakeFactory>(c.start));
    // The stop comes after 50ms, so a limit of 30s leaves no doubt which of the two ended the
    // start; the other cases use 100ms to stay quick.
    p.init_timeout = c.stop_during_start ? 30s : 100ms;
    ServerService s(std::move(p));
    std::thread stopper;
    if (c.stop_during_start)
      stopper = std::thread([&] { std::this_thread::sleep_for(50ms), stop.cancel(); });
    EXPECT_TRUE(base::Is(supervisor::ServeToEnd(s, stop.ctx), supervisor::kErrDoNotRestart))
        << c.name;
    // The thread holds `stop` by reference, so it must finish before this round's variables go
    // away.
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(std::holds_alternative<Starting>(NextEvent().variant)) << c.name;
    const base::Error err = std::get<Terminated>(NextEvent().variant).err;
    EXPECT_EQ(TerminationReasonFromError(err), c.reason) << c.name;
    // Only the beginning is compared, which leaves the text of the expired context open.
    EXPECT_TRUE(err.Message().starts_with(c.text_prefix)) << c.name << ": " << err.Message();
    EXPECT_FALSE(events->TryReceive()) << c.name;
  }
}

TEST_F(ServiceTest, RunsPublishesAndStopsCleanlyWhenToldTo) {
  telemetry::testing::RecordingProvider traces;
  auto p = Params(Succeeding());
  p.tracer = traces.provider->GetTracer(telemetry::kScopeLifecycle);
  int post_inits = 0;
  p.post_init = [&](const base::Context&, const ClientSessionPtr& s,
                    const mcp::ServerCapabilities* caps) {
    ++post_inits;
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(caps && caps->tools);
    return base::Error();
  };
  ServeLater(std::move(p));
  EXPECT_TRUE(std::holds_alternative<Starting>(NextEvent().variant));
  LifecycleEvent running = NextEvent();
  EXPECT_TRUE(std::holds_alternative<Running>(running.variant));
  EXPECT_EQ(running.instance_id, 7u);
  // Waits for the publish if need be, so the test does not depend on whether Running is sent
  // before or after it.
  auto sample = provider->AcquireClientSession(Patience());
  ASSERT_TRUE(sample);
  // A new provider starts at generation 0 and the first publish adds one.
  EXPECT_EQ(sample->generation, 1u);
  EXPECT_EQ(sample->description, "GitHub");
  EXPECT_TRUE(sample->session->ListAll(Patience(), mcp::kListTools));

  run.cancel();
  EXPECT_TRUE(base::Is(Served(), supervisor::kErrDoNotRestart));
  LifecycleEvent terminated = NextEvent();
  EXPECT_FALSE(std::get<Terminated>(terminated.variant).err);  // "completed"
  EXPECT_EQ(terminated.instance_id, 7u);
  EXPECT_GE(fake->closes, 1);  // Close may be repeated
  EXPECT_EQ(post_inits, 1);
  // Peek is used because an acquire would change the state: after a passing stop it requests a
  // restart and then waits.
  EXPECT_EQ(provider->PeekClientSession().session, nullptr);

  auto spans = traces.Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "server.lifecycle");
  EXPECT_EQ(spans[0].scope, "qov.lifecycle");
  EXPECT_EQ(std::get<std::string>(*spans[0].Find("qov.server.alias")), "github");
  EXPECT_EQ(std::get<std::string>(*spans[0].Find("qov.server.source")), "io.github/github");
  std::vector<std::string> names;
  for (const auto& e : spans[0].events) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"server.starting", "server.running", "server.terminated"}));
  // Comparing the whole list also proves that a clean end adds no attribute besides the reason.
  EXPECT_EQ(
      spans[0].events[2].attributes,
      (std::vector<telemetry::Attribute>{{"qov.lifecycle.reason", std::string("completed")}}));
}

TEST_F(ServiceTest, AServerThatEndsByItselfEndsTheStartWithItsReason) {
  for (bool clean : {true, false}) {
    // The exit signal of the previous round stays closed, so a reused FakeServer would end the new
    // connection at once.
    fake = std::make_shared<FakeServer>();
    views = NewSessionProvider("github", restarter, ShutdownSignal());
    provider = views.provider;
    issuer = views.issuer;
    ServerService s(Params(Succeeding()));
    // Serving occupies the test's thread, so the exit has to come from another one.
    std::thread ender([&] {
      (void)provider->AcquireClientSession(Patience());  // published: the server runs
      fake->Exit(clean ? base::Error() : base::Error::New("exit status 1"));
    });
    EXPECT_TRUE(base::Is(supervisor::ServeToEnd(s, run.ctx), supervisor::kErrDoNotRestart));
    ender.join();
    NextEvent();
    NextEvent();
    const base::Error err = std::get<Terminated>(NextEvent().variant).err;
    EXPECT_EQ(TerminationReasonFromError(err), clean ? "completed" : "error");
    // Both are passing stops: the next caller asks for a restart.
    restarter->count = 0;
    // The acquire finds the passing stop, requests a restart and waits for a publish. The
    // restarter only counts, so the wait runs out after 10ms.
    EXPECT_FALSE(provider->AcquireClientSession(base::WithTimeout(base::Context(), 10ms).ctx));
    EXPECT_EQ(restarter->count, 1);
  }
}

TEST_F(ServiceTest, ASupersededWriterSkipsThePostInitialisationStep) {
  auto p = Params(Succeeding());
  int post_inits = 0;
  p.post_init = [&](auto&, auto&, auto*) {
    ++post_inits;
    return base::Error();
  };
  // Issued after the one in Params, so it is writer 2 against the service's writer 1. Once it has
  // published, the service's own publish returns 0 and its later stop is ignored.
  auto newer = issuer->IssueWriter("newer");
  auto newer_session = server.Connect();
  ASSERT_EQ(newer->Publish(newer_session), 1u);
  ServeLater(std::move(p));
  EXPECT_TRUE(std::holds_alternative<Starting>(NextEvent().variant));
  EXPECT_TRUE(std::holds_alternative<Running>(NextEvent().variant));
  fake->Exit({});
  EXPECT_TRUE(base::Is(Served(), supervisor::kErrDoNotRestart));
  EXPECT_TRUE(std::holds_alternative<Terminated>(NextEvent().variant));
  EXPECT_EQ(post_inits, 0);
  EXPECT_EQ(provider->PeekClientSession().session, newer_session);  // untouched
}

TEST_F(ServiceTest, AFailedPostInitialisationWithdrawsTheSessionButKeepsTheServer) {
  for (bool by_deadline : {false, true}) {
    fake = std::make_shared<FakeServer>();
    auto p = Params(Succeeding());
    p.post_init_timeout = 50ms;
    p.post_init = [by_deadline](const base::Context& ctx, auto&, auto*) {
      if (!by_deadline) return base::Error::New("resubscribe failed");
      // Holds the step until its 50ms limit ends the context; the outcome must be the same setup
      // failure as for an immediate error.
      ctx.Wait();
      return ctx.Err();
    };
    // The previous round cancelled the old context, and a start served with it would be stopped
    // from the outset.
    run = base::WithCancel(base::Context());
    ServeLater(std::move(p));
    NextEvent();
    NextEvent();
    const base::Error err = std::get<Terminated>(NextEvent().variant).err;
    EXPECT_TRUE(base::As<SetupFailedError>(err)) << err.Message();
    // Terminated arrives while the connection is still open; it is closed only after the cancel
    // below.
    EXPECT_EQ(fake->closes, 0);  // still running, unpublished
    restarter->count = 0;
    EXPECT_FALSE(provider->AcquireClientSession(base::WithTimeout(base::Context(), 10ms).ctx));
    EXPECT_EQ(restarter->count, 1);  // a passing stop

    run.cancel();
    EXPECT_TRUE(base::Is(Served(), supervisor::kErrDoNotRestart));
    // Joined here and not left to TearDown, because the next round assigns a new thread to
    // `runner`.
    runner.join();
    EXPECT_GE(fake->closes, 1);          // Close may be repeated
    EXPECT_FALSE(events->TryReceive());  // no second Terminated
    issuer->IssueWriter("")->Reenable();
    // The next round's Params takes its writer from this new issuer, so it starts with no recorded
    // stop.
    views = NewSessionProvider("github", restarter, ShutdownSignal());
    provider = views.provider;
    issuer = views.issuer;
  }
}

}  // namespace
}  // namespace qov::lifecycle
