#include "supervisor/tree.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "supervisor/testing.h"

namespace qov::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ScriptedService;
using testing::Timeline;
using testing::UntilDone;

// A server service: one numbered start of an alias.
class fakeServerService final : public ScriptedService, public Instanced {
 public:
  fakeServerService(std::string alias, uint64_t instance, Timeline& tl, Script script)
      : ScriptedService("ServerService(" + alias + ")", tl, std::move(script)), id_(instance) {}
  uint64_t InstanceID() const override { return id_; }

 private:
  uint64_t id_;
};

TEST(TreeTest, TheRootRunsTheServersSupervisorWhichReportsPanicsOfServerServices) {
  CapturedLog log;
  Timeline tl;
  base::Channel<ServerPanic> lifecycle(64);
  Policy fast;
  fast.stop_timeout = 1s;
  SharedServerSupervisor servers = ProvideServerSupervisor(
      [&](ServerPanic p) { return lifecycle.TryOffer(std::move(p)); }, log.logger, fast);
  RootDeps deps;
  deps.logger = log.logger;
  deps.servers = servers;
  std::unique_ptr<Supervisor> root = NewRootSupervisor(std::move(deps), fast);
  EXPECT_EQ(root->String(), "qov");
  EXPECT_EQ(servers.supervisor->String(), "servers");
  ASSERT_EQ(root->Services().size(), 1u);
  EXPECT_EQ(root->Services()[0]->String(), "servers");

  // Added before the root runs; it starts once the root runs the servers supervisor.
  servers.Add(
      std::make_shared<fakeServerService>("weather", 4, tl, [](auto& ctx, int run) -> base::Error {
        if (run == 1) throw std::logic_error("nil map");
        return UntilDone(ctx);
      }));
  testing::Serving serving(*root);

  auto [bounded, cancel] = base::WithTimeout(base::Context(), 10s);
  base::Result<ServerPanic> report = lifecycle.Receive(bounded);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->alias, "weather");
  EXPECT_EQ(report->value, "nil map");
  EXPECT_EQ(report->instance_id, 4u);
  EXPECT_FALSE(report->stack.empty());
  // The same service object is started again.
  ASSERT_TRUE(tl.WaitFor("start ServerService(weather) 2"));

  EXPECT_TRUE(base::Is(serving.Stop(), base::kErrCanceled));
  EXPECT_TRUE(servers.supervisor->Services().empty());
  EXPECT_TRUE(log.Contains(
      "level=ERROR msg=\"service panicked\" service=ServerService(weather) panic=\"nil map\"\n"))
      << log.Text();
  // Stopping the tree is no failure of either supervisor's services.
  EXPECT_EQ(log.Text().find("service terminated"), std::string::npos) << log.Text();
}

TEST(TreeTest, RootServicesRunInTheirFixedOrderAndViewModeLeavesOutStdio) {
  CapturedLog log;
  Timeline tl;
  auto idle = [&tl](std::string name) {
    return std::make_shared<ScriptedService>(name, tl,
                                             [](auto& ctx, int) { return UntilDone(ctx); });
  };
  for (bool view : {false, true}) {
    SharedServerSupervisor servers =
        ProvideServerSupervisor([](ServerPanic) { return true; }, log.logger);
    RootDeps deps;
    deps.logger = log.logger;
    deps.servers = servers;
    deps.view_mode = view;
    // Given out of order, and with gaps: a missing component is simply not run.
    deps.stdio_startup = idle("StdioStartupService");
    deps.reconciler = idle("Reconciler(stdio)");
    deps.config = idle("ConfigService");
    deps.shared_discovery = idle("SharedDiscoveryService");
    deps.health_observer = idle("HealthObserver");
    deps.stdio_registrar = idle("StdioRegistrar");
    deps.catalog = idle("CatalogService");
    deps.dashboard_http_server = idle("DashboardHTTPServer");
    deps.http_server = idle("HTTPServer");
    std::unique_ptr<Supervisor> root = NewRootSupervisor(std::move(deps));
    std::vector<std::string> names;
    for (const auto& service : root->Services()) names.push_back(service->String());
    std::vector<std::string> want = {
        "ConfigService", "CatalogService", "HTTPServer",        "DashboardHTTPServer",
        "servers",       "HealthObserver", "Reconciler(stdio)", "SharedDiscoveryService"};
    if (!view) {
      want.push_back("StdioRegistrar");
      want.push_back("StdioStartupService");
    }
    EXPECT_EQ(names, want) << "view mode " << view;
  }
}

}  // namespace
}  // namespace qov::supervisor
