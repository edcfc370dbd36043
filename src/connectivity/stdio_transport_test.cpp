#include "connectivity/stdio_transport.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "supervisor/supervisor.h"
#include "testdata/fixture_pattern.h"
#include "testing/base.h"
#include "testing/lifecycle.h"
#include "testing/process_table.h"

namespace qov::connectivity {
using namespace lifecycle;  // the tests drive lifecycle records throughout
namespace {

using namespace std::chrono_literals;
using lifecycle::testing::NewTestClient;
using lifecycle::testing::Patience;

ServerConfig Fixture(std::vector<std::string> args) {
  ServerConfig config;
  config.command = QOV_FIXTURE_SERVER;
  config.args = std::move(args);
  return config;
}

struct StdioTest : ::testing::Test {
  std::shared_ptr<StdioTransportFactory> Factory(std::chrono::nanoseconds idle = kInitIdleWindow) {
    return std::make_shared<StdioTransportFactory>(launcher, idle);
  }
  base::Result<std::unique_ptr<TransportConnection>> Start(StdioTransportFactory& factory,
                                                           const ServerConfig& config,
                                                           std::shared_ptr<base::Writer> sink) {
    return factory.StartServer(Patience(), "fixture", config, NewTestClient, std::move(sink));
  }

  // One start as the server service runs it, with the alias's ring and provider; the
  // events are recorded in the registry as the health observer would.
  struct Run {
    std::shared_ptr<LifecycleChannel> events =
        std::make_shared<LifecycleChannel>(kLifecycleChannelCapacity);
    SessionProviderViews views = NewSessionProvider(
        "fixture", std::make_shared<lifecycle::testing::CountingRestarter>(), ShutdownSignal());
    base::CancelableContext stop = base::WithCancel(base::Context());
    base::Channel<base::Error> served{1};
    std::unique_ptr<ServerService> service;
    std::thread thread;
    ~Run() {
      stop.cancel();
      if (thread.joinable()) thread.join();
    }
    base::Error Served() {
      auto r = served.Receive(Patience(60s));
      if (thread.joinable()) thread.join();
      return r ? *r : base::Error::New("Serve did not return");
    }
    std::vector<LifecycleEvent> Events(HealthRegistry& health) {
      std::vector<LifecycleEvent> out;
      while (auto e = events->TryReceive()) {
        lifecycle::testing::Record(health, *e);
        out.push_back(std::move(*e));
      }
      return out;
    }
  };
  std::unique_ptr<Run> Serve(std::shared_ptr<TransportFactory> factory, const ServerConfig& config,
                             std::chrono::nanoseconds init_timeout = 30s, uint64_t instance = 1) {
    auto run = std::make_unique<Run>();
    ServerServiceParams p;
    p.alias = "fixture";
    p.start_reason = std::string(kReasonInitializing);
    p.config = config;
    p.factory = std::move(factory);
    p.client_factory = NewTestClient;
    p.events = run->events;
    p.session_writer = run->views.issuer->IssueWriter("");
    p.stderr_sink = health.GetOrCreateBuffer("fixture");
    p.init_timeout = init_timeout;
    p.instance_id = instance;
    run->service = std::make_unique<ServerService>(std::move(p));
    Run* r = run.get();
    run->thread = std::thread(
        [r] { (void)r->served.TryOffer(supervisor::ServeToEnd(*r->service, r->stop.ctx)); });
    return run;
  }

  std::shared_ptr<SubprocessLauncher> launcher =
      std::make_shared<SubprocessLauncher>(SubprocessLauncher::Options{.wait_delay = 300ms});
  HealthRegistry health;
};

TEST_F(StdioTest, ASilentChildTripsTheIdleWindow) {
  auto factory = Factory(300ms);
  auto conn = Start(*factory, Fixture({"--silent"}), std::make_shared<RingBuffer>());
  ASSERT_FALSE(conn);
  const InitTimeoutError* idle = base::As<InitTimeoutError>(conn.error());
  ASSERT_TRUE(idle) << conn.error().Message();
  EXPECT_EQ(idle->bound, InitTimeoutBound::kIdle);
  EXPECT_EQ(idle->timeout, 300ms);
  EXPECT_TRUE(conn.error().Message().starts_with("init timeout after 300ms: "))
      << conn.error().Message();
}

TEST_F(StdioTest, StandardErrorKeepsAStartAliveOnlyWhenItIsCaptured) {
  // Discarded chatter is no sign of life.
  auto factory = Factory(300ms);
  auto conn = Start(*factory, Fixture({"--stderr-every", "20"}), nullptr);
  ASSERT_FALSE(conn);
  ASSERT_TRUE(base::As<InitTimeoutError>(conn.error()));
  EXPECT_EQ(base::As<InitTimeoutError>(conn.error())->bound, InitTimeoutBound::kIdle);

  // Captured chatter keeps the window open; the service's overall time-out ends the start.
  // The idle window here is wide enough for a loaded machine to get the child to its first
  // line, so only the chatter after that is what keeps the start alive.
  auto run = Serve(Factory(1s), Fixture({"--stderr-every", "20"}), 3s);
  EXPECT_TRUE(base::Is(run->Served(), supervisor::kErrDoNotRestart));
  auto events = run->Events(health);
  ASSERT_EQ(events.size(), 2u);
  const base::Error err = std::get<Terminated>(events[1].variant).err;
  const InitTimeoutError* overall = base::As<InitTimeoutError>(err);
  ASSERT_TRUE(overall) << err.Message();
  EXPECT_EQ(overall->bound, InitTimeoutBound::kOverall);
  EXPECT_TRUE(err.Message().starts_with("init timeout after 3s: MCP initialize handshake: "))
      << err.Message();
  EXPECT_EQ(health.Snapshot("fixture", 0, 0)->reason, "init_timeout");
  EXPECT_NE(health.GetOrCreateBuffer("fixture")->Bytes().find("still starting"), std::string::npos);
  // A structural stop: nobody waits for a restart.
  EXPECT_TRUE(base::Is(run->views.provider->AcquireClientSession(Patience()).error(),
                       kErrServerUnavailable));
}

TEST_F(StdioTest, FailuresBeforeTheSessionExists) {
  auto factory = Factory();
  auto exits = Start(*factory, Fixture({"--exit-on-initialize"}), nullptr);
  ASSERT_FALSE(exits);
  EXPECT_TRUE(exits.error().Message().starts_with("MCP initialize handshake: "))
      << exits.error().Message();
  EXPECT_FALSE(base::As<InitTimeoutError>(exits.error()));

  ServerConfig missing;
  missing.command = "qov-no-such-runtime";
  auto nothing = Start(*factory, missing, nullptr);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(),
            "starting stdio subprocess: runtime not found: qov-no-such-runtime");
  EXPECT_TRUE(base::Is(nothing.error(), kErrRuntimeNotFound));
}

TEST_F(StdioTest, StoppingAServerThatIgnoresSigtermKillsItsWholeGroup) {
  auto run = Serve(Factory(), Fixture({"--ignore-term", "--linger", "--grandchild"}));
  auto sample = run->views.provider->AcquireClientSession(Patience());
  ASSERT_TRUE(sample) << sample.error().Message();
  auto echoed = sample->session->CallTool(Patience(), "echo", R"({"say":"hi"})");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_NE(echoed->Encode().find("hi"), std::string::npos);
  const std::string stderr_text = health.GetOrCreateBuffer("fixture")->Bytes();
  const int grandchild = std::atoi(stderr_text.c_str() + stderr_text.find('=') + 1);
  ASSERT_GT(grandchild, 0) << stderr_text;
  const int pgid = ::getpgid(grandchild);
  ASSERT_GT(pgid, 0);

  run->stop.cancel();  // end of input and SIGTERM (both ignored), SIGKILL 300 ms later
  EXPECT_TRUE(base::Is(run->Served(), supervisor::kErrDoNotRestart));
  auto events = run->Events(health);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(std::get<Terminated>(events[2].variant).err);  // stopped on request: "completed"
  EXPECT_TRUE(testdata::WaitAllEnded({grandchild}, 10s).empty());
  EXPECT_TRUE(testdata::LiveMembersOf(pgid).empty());
}

TEST_F(StdioTest, TheStderrRingKeepsExactlyTheLastBytes) {
  constexpr size_t kWritten = 100000;
  auto run = Serve(Factory(), Fixture({"--stderr-bytes", std::to_string(kWritten)}));
  ASSERT_TRUE(run->views.provider->AcquireClientSession(Patience()));
  run->stop.cancel();
  EXPECT_TRUE(base::Is(run->Served(), supervisor::kErrDoNotRestart));
  const std::string want = testdata::StderrPattern(kWritten).substr(kWritten - kStderrRingSize);
  const std::string got = health.GetOrCreateBuffer("fixture")->Bytes();
  ASSERT_EQ(got.size(), kStderrRingSize);
  EXPECT_TRUE(got == want) << "first line kept: " << got.substr(0, 64);
}

// The children of this process that are running now.
std::vector<int> liveChildren() {
  std::vector<int> out;
  for (const auto& p : testdata::ProcessTable())
    if (p.ppid == ::getpid() && p.state != 'Z') out.push_back(p.pid);
  return out;
}

// Under a supervisor, a running stdio server holds no thread of its own: the service waits
// for the child's end parked. It still ends as before: a child that dies is reported with
// its exit, and a stop ends the rest as completed.
TEST_F(StdioTest, RunningServersHoldNoThreadEachAndStillEndWhenTheChildExitsOrOnStop) {
  constexpr int kServers = 8;
  struct Server {
    std::shared_ptr<LifecycleChannel> events =
        std::make_shared<LifecycleChannel>(kLifecycleChannelCapacity);
    SessionProviderViews views = NewSessionProvider(
        "fixture", std::make_shared<lifecycle::testing::CountingRestarter>(), ShutdownSignal());
    // The events up to and including the Terminated one (fewer when it does not come).
    std::vector<LifecycleEvent> UntilTerminated() {
      std::vector<LifecycleEvent> out;
      while (auto e = events->Receive(Patience(60s))) {
        out.push_back(std::move(*e));
        if (std::holds_alternative<Terminated>(out.back().variant)) break;
      }
      return out;
    }
  };
  std::vector<Server> servers(kServers);
  supervisor::Supervisor sup("servers", supervisor::Policy{}, nullptr);
  auto add = [&](int i) {
    ServerServiceParams p;
    p.alias = "fixture";
    p.start_reason = std::string(kReasonInitializing);
    p.config = Fixture({});
    p.factory = Factory();
    p.client_factory = NewTestClient;
    p.events = servers[i].events;
    p.session_writer = servers[i].views.issuer->IssueWriter("");
    p.instance_id = 1;
    sup.Add(std::make_shared<ServerService>(std::move(p)));
  };
  auto up = [&](int i) {
    auto sample = servers[i].views.provider->AcquireClientSession(Patience(60s));
    return sample && sample->session->CallTool(Patience(), "echo", R"({"say":"hi"})");
  };
  auto stop = base::WithCancel(base::Context());
  std::thread serving([&] { (void)sup.Serve(stop.ctx); });

  add(0);
  ASSERT_TRUE(up(0));
  const std::vector<int> first_child = liveChildren();
  ASSERT_EQ(first_child.size(), 1u);
  const int with_one = base::testing::ProcessThreads();
  for (int i = 1; i < kServers; ++i) add(i);
  for (int i = 1; i < kServers; ++i) ASSERT_TRUE(up(i)) << i;
  // Pooled threads that served the starts go once idle; no server keeps one.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (base::testing::ProcessThreads() > with_one && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(base::testing::ProcessThreads(), with_one)
      << kServers << " running servers, " << with_one << " threads with one";

  ::kill(first_child[0], SIGKILL);
  std::vector<LifecycleEvent> died = servers[0].UntilTerminated();
  ASSERT_EQ(died.size(), 3u);
  const base::Error exit = std::get<Terminated>(died[2].variant).err;
  EXPECT_EQ(fmt::format("{}", exit), "signal: killed");
  EXPECT_EQ(TerminationReasonFromError(exit), "error");

  stop.cancel();
  serving.join();
  for (int i = 1; i < kServers; ++i) {
    std::vector<LifecycleEvent> ended = servers[i].UntilTerminated();
    ASSERT_EQ(ended.size(), 3u) << i;
    EXPECT_TRUE(std::holds_alternative<Starting>(ended[0].variant));
    EXPECT_TRUE(std::holds_alternative<Running>(ended[1].variant));
    EXPECT_FALSE(std::get<Terminated>(ended[2].variant).err) << i << ": stopped on request";
  }
  EXPECT_TRUE(testdata::WaitAllEnded(liveChildren(), 10s).empty());
  EXPECT_TRUE(sup.UnstoppedServiceReport().empty());
}

}  // namespace
}  // namespace qov::connectivity
