#include "httpserver/dashboard_startup.h"

#include <gtest/gtest.h>

#include <thread>

namespace qov::httpserver {
namespace {

using namespace std::chrono_literals;

struct Recorder : base::Writer {
  std::vector<std::string>* log;
  explicit Recorder(std::vector<std::string>* l) : log(l) {}
  void Write(std::string_view text) override { log->push_back("print " + std::string(text)); }
};

struct StartupRun {
  explicit StartupRun(bool view_mode) {
    readiness = ProvideDashboardReadiness();
    DashboardStartupDeps deps;
    deps.discovery_ready = discovery;
    deps.register_from_side_index = [this] { log.push_back("register"); };
    deps.ready_closer = [this] {
      log.push_back("ready");
      readiness.close();
    };
    deps.view_mode = view_mode;
    deps.dashboard_url = "http://localhost:49999";
    deps.dashboard_origin_url = "http://localhost:49998";
    deps.output = std::make_shared<Recorder>(&log);
    deps.browser_opener = [this](const std::string& url) {
      log.push_back("open " + url);
      opened.Close();
      return base::Error::New("no display");
    };
    deps.logger = logging::Default();
    service = std::make_unique<DashboardStartupService>(std::move(deps));
  }
  std::shared_ptr<base::Signal> discovery = std::make_shared<base::Signal>();
  DashboardReadiness readiness;
  base::Signal opened;
  std::vector<std::string> log;
  std::unique_ptr<DashboardStartupService> service;
};

// The address is printed and the browser opened before discovery has finished (a server
// that is slow to start must not hold up the address); registration and readiness wait
// for discovery.
TEST(DashboardStartupTest, ViewModePrintsAndOpensAtOnceThenWaitsForDiscovery) {
  StartupRun run(true);
  auto c = base::WithCancel(base::Context::Background());
  base::Error served;
  std::thread t([&] { served = supervisor::ServeToEnd(*run.service, c.ctx); });
  ASSERT_FALSE(run.opened.Wait(base::WithTimeout(c.ctx, 10s).ctx));
  EXPECT_FALSE(run.readiness.ready->Closed());  // discovery has not finished
  run.discovery->Close();
  ASSERT_FALSE(run.readiness.ready->Wait(base::WithTimeout(c.ctx, 10s).ctx));
  c.cancel();
  t.join();
  EXPECT_TRUE(base::Is(served, c.ctx.Err()));
  // A browser that cannot be opened is only logged. The web app's address is the line
  // opened; where dashboards run is named after it.
  EXPECT_EQ(run.log,
            (std::vector<std::string>{
                "print http://localhost:49999\nDashboards run from: http://localhost:49998\n",
                "open http://localhost:49999", "register", "ready"}));
}

TEST(DashboardStartupTest, WithoutViewModeNothingIsPrintedOrOpened) {
  StartupRun run(false);
  run.discovery->Close();
  auto c = base::WithCancel(base::Context::Background());
  std::thread t([&] { (void)supervisor::ServeToEnd(*run.service, c.ctx); });
  ASSERT_FALSE(run.readiness.ready->Wait(base::WithTimeout(c.ctx, 10s).ctx));
  c.cancel();
  t.join();
  EXPECT_EQ(run.log, (std::vector<std::string>{"register", "ready"}));
}

TEST(DashboardStartupTest, CancelledBeforeDiscoveryLeavesTheSurfaceNotReady) {
  StartupRun run(true);
  auto c = base::WithCancel(base::Context::Background());
  c.cancel();
  base::Error served = supervisor::ServeToEnd(*run.service, c.ctx);
  EXPECT_TRUE(served);
  EXPECT_FALSE(run.readiness.ready->Closed());
  EXPECT_TRUE(run.log.empty());
}

}  // namespace
}  // namespace qov::httpserver
