// One server service over the stdio transport with the npm reference server as the child,
// started directly and through the wrappers package runners make.
#include <gtest/gtest.h>

#include <thread>

#include "connectivity/stdio_transport.h"
#include "testing/lifecycle.h"

namespace qov::connectivity {
using namespace lifecycle;  // the tests drive lifecycle records throughout
namespace {

using namespace std::chrono_literals;
using lifecycle::testing::Patience;

const std::string kScript = std::string(QOV_SOURCE_DIR) +
                            "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

struct Launch {
  const char* name;
  std::string command;
  std::vector<std::string> args;
};

TEST(Everything, StartHandshakePublishListAndStop) {
  const Launch launches[] = {
      {"node itself", "/usr/bin/node", {kScript, "stdio"}},
      {"sh -c 'exec node ...'", "/bin/sh", {"-c", "exec /usr/bin/node '" + kScript + "' stdio"}},
      {"sh -c 'node ...'", "/bin/sh", {"-c", "/usr/bin/node '" + kScript + "' stdio"}},
  };
  auto launcher =
      std::make_shared<SubprocessLauncher>(SubprocessLauncher::Options{.wait_delay = 500ms});
  auto factory = std::make_shared<StdioTransportFactory>(launcher);
  HealthRegistry health;
  auto restarter = std::make_shared<lifecycle::testing::CountingRestarter>();
  auto [provider, issuer] = NewSessionProvider("everything", restarter, ShutdownSignal());
  uint64_t instance = 0;

  for (const Launch& l : launches) {
    SCOPED_TRACE(l.name);
    ++instance;
    auto events = std::make_shared<LifecycleChannel>(kLifecycleChannelCapacity);
    ServerServiceParams p;
    p.alias = "everything";
    p.start_reason = std::string(instance == 1 ? kReasonInitializing : kReasonRestarting);
    p.config.command = l.command;
    p.config.args = l.args;
    p.factory = factory;
    p.client_factory = lifecycle::testing::NewTestClient;
    p.events = events;
    p.session_writer = issuer->IssueWriter("the reference server");
    p.stderr_sink = health.GetOrCreateBuffer("everything");
    p.init_timeout = 60s;
    p.instance_id = instance;
    ServerService service(std::move(p));
    auto stop = base::WithCancel(base::Context());
    base::Error served;
    std::thread runner([&] { served = supervisor::ServeToEnd(service, stop.ctx); });

    auto sample = provider->AcquireClientSession(Patience(60s));
    ASSERT_TRUE(sample) << sample.error().Message();
    EXPECT_EQ(sample->generation, instance);
    EXPECT_EQ(sample->description, "the reference server");
    EXPECT_EQ(sample->session->Initialize().protocol_version, "2025-11-25");
    auto tools = sample->session->ListAll(Patience(), mcp::kListTools);
    ASSERT_TRUE(tools) << tools.error().Message();
    bool has_echo = false;
    for (const auto& t : *tools) has_echo |= t.GetString("name") == "echo";
    EXPECT_TRUE(has_echo);

    stop.cancel();
    runner.join();
    EXPECT_TRUE(base::Is(served, supervisor::kErrDoNotRestart));
    int seen = 0;
    while (auto e = events->TryReceive()) {
      EXPECT_EQ(e->instance_id, instance);  // every event names its start
      lifecycle::testing::Record(health, *e);
      ++seen;
    }
    EXPECT_EQ(seen, 3);
    auto snapshot = health.Snapshot("everything", 0, 3);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->transitions.size(), 3u);
    const Transition* t = snapshot->transitions.data();
    EXPECT_EQ(t[0].to_state, State::kStarting);
    EXPECT_EQ(t[0].to_reason, instance == 1 ? "initializing" : "restarting");
    EXPECT_EQ(t[1].to_state, State::kRunning);
    EXPECT_EQ(t[2].to_state, State::kStopped);
    EXPECT_EQ(t[2].to_reason, "completed");
    EXPECT_EQ(t[2].message, "");
    EXPECT_EQ(snapshot->generation, 3 * instance);
  }
  EXPECT_EQ(health.Snapshot("everything", 0, 0)->total_transitions, 9);
}

}  // namespace
}  // namespace qov::connectivity
