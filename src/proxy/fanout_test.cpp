#include "proxy/fanout.h"

#include <gtest/gtest.h>

#include "mcp/transport.h"
#include "testing/proxy.h"

namespace qov::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Downstream;
using testing::Patience;

TEST(Fanout, TakesSetLevelByCapabilityAndVersion) {
  struct Case {
    bool logging;
    std::string version;
    bool want;
  } cases[] = {
      {true, "2025-11-25", true},  {true, "2026-07-27", true},   {true, "2026-07-28", false},
      {true, "2027-01-01", false}, {false, "2025-11-25", false}, {true, "", false},
  };
  for (const auto& c : cases) {
    mcp::InitializeResult init;
    init.capabilities.logging = c.logging;
    init.protocol_version = c.version;
    EXPECT_EQ(takesSetLevel(init), c.want) << c.version << " logging=" << c.logging;
  }
}

class recordingSetter final : public LevelSetter {
 public:
  void SetLevel(logging::Level level) override { levels.push_back(level); }
  std::vector<logging::Level> levels;
};

class enumerator final : public SessionProviderEnumerator {
 public:
  std::shared_ptr<lifecycle::SessionProvider> GetSessionProvider(
      std::string_view a) const override {
    auto it = providers.find(std::string(a));
    return it == providers.end() ? nullptr : it->second;
  }
  std::vector<std::string> ProviderAliases() const override {
    std::vector<std::string> out;
    for (const auto& [a, p] : providers) out.push_back(a);
    return out;
  }
  std::map<std::string, std::shared_ptr<lifecycle::SessionProvider>> providers;
};

// A downstream that records the levels it is given.
struct Levelled {
  explicit Levelled(bool logging)
      : down("d", caps(logging)), provided(testing::NewProvided("x", nullptr)) {
    down.server.AddReceivingMiddleware([this](mcp::MethodHandler next) {
      return [this, next](const base::Context& ctx, mcp::ServerRequest& req) {
        if (req.method == "logging/setLevel") (void)levels.TryOffer(req.params);
        return next(ctx, req);
      };
    });
    provided.Publish(down);
  }
  static mcp::ServerCapabilities caps(bool logging) {
    mcp::ServerCapabilities c;
    c.tools = true;
    c.logging = logging;
    return c;
  }
  Downstream down;
  testing::Provided provided;
  base::Channel<base::json::RawJson> levels{8};
};

TEST(Fanout, ClientLevelReachesRunningServersThatTakeIt) {
  auto health = std::make_shared<lifecycle::HealthRegistry>();
  auto providers = std::make_shared<enumerator>();
  Levelled logs(true), quiet(false), stopped(true);
  for (auto [alias, server, state] : {std::tuple{"logs", &logs, lifecycle::State::kRunning},
                                      {"quiet", &quiet, lifecycle::State::kRunning},
                                      {"stopped", &stopped, lifecycle::State::kStopped},
                                      {"ui_builder", &logs, lifecycle::State::kRunning}}) {
    providers->providers[alias] = server->provided.provider;
    health->RecordTransition(alias, state, "", "");
  }
  auto registry = std::make_shared<SessionFanoutRegistry>(providers, NewHealthQuerier(health));
  auto targets = registry->Targets();
  ASSERT_EQ(targets.size(), 2u);  // running ones only, ui_builder aside
  EXPECT_EQ(targets[0].alias, "logs");
  EXPECT_EQ(targets[1].alias, "quiet");

  auto setter = std::make_shared<recordingSetter>();
  auto fanout = std::make_shared<FanoutState>(
      setter, logging::Logger::Discard(), [](const base::Context& c, std::string_view) {
        return base::Result<admission::Admitted>({c, nullptr});
      });
  FanoutState& state = *fanout;
  EXPECT_FALSE(state.CachedLogLevel());
  mcp::ServerOptions o;
  o.info = {"qov", "1", ""};
  o.capabilities.logging = true;
  mcp::Server surface(o);
  surface.AddReceivingMiddleware(state.SetLevelMiddleware(registry));
  auto [client_end, server_end] = mcp::NewInMemoryPair();
  surface.Connect(std::move(server_end));
  mcp::ClientOptions co;
  co.info = {"c", "1", ""};
  mcp::Client client(co);
  mcp::ConnectionTransport transport(std::move(client_end));
  auto session = client.Connect(Patience(), transport);
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->SetLoggingLevel(Patience(), mcp::LogLevel::kWarning).Ok());

  auto got = logs.levels.Receive(Patience());
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(R"("level":"warning")"), std::string::npos) << *got;
  EXPECT_FALSE(state.WaitForPending(Patience()));
  EXPECT_FALSE(quiet.levels.TryReceive());
  EXPECT_FALSE(stopped.levels.TryReceive());
  EXPECT_EQ(state.CachedLogLevel(), "warning");
  EXPECT_EQ(setter->levels, std::vector<logging::Level>{logging::Level::kWarn});
}

}  // namespace
}  // namespace qov::proxy
