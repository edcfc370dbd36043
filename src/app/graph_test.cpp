// Building the component graph: a fatal constructor half-way closes what was opened
// before it, in order, and builds nothing after it.
#include "app/graph.h"

#include <sys/stat.h>
#include <fstream>

#include <gtest/gtest.h>

#include "telemetry/resource.h"
#include "testing/base.h"
#include "testing/config.h"

namespace qov::app {
namespace {

using config::testing::ScopedEnv;

// Points the XDG directories at a temporary tree and records what the graph reports: steps_ holds
// built step names in order, closed_ holds the shutdown events. The tests compare those two lists,
// so order shows as well as presence.
class GraphTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir_;
  // Members initialize in declaration order, so dir_ must stay above the variables that call
  // dir_.Path(). Destruction runs in reverse, so the directory object outlives them.
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.Path() + "/cfg").c_str()};
  ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.Path() + "/data").c_str()};
  ScopedEnv no_builtin_{"QOV_SUPPRESS_BUILTIN_REGISTRY", "1"};
  std::vector<std::string> steps_;
  std::vector<std::string> closed_;

  // The returned lambdas capture this, so neither the hooks nor a graph built from them may
  // outlive the fixture.
  GraphHooks hooks() {
    GraphHooks h;
    h.load_install_id = [] {
      return base::Result<std::string>("8f9c4a2e-1b7d-4c3e-9a6f-2d5e8b1c0f47");
    };
    h.tracer_provider = [this](const base::Context& ctx, const telemetry::Resource& r, bool) {
      // The real provider is built, but with analytics forced to false whatever the graph asked
      // for.
      auto p = telemetry::ProvideTracerProvider(ctx, r, false);
      // Swapping shutdown for a recorder makes the closing order observable. A failed result has
      // no provider to alter and passes through unchanged.
      if (p) p->shutdown = [this] { closed_.push_back("tracer"); };
      return p;
    };
    h.meter_provider = [this](const base::Context& ctx, const telemetry::Resource& r, bool) {
      auto p = telemetry::ProvideMeterProvider(ctx, r, false);
      if (p) p->shutdown = [this] { closed_.push_back("meter"); };
      return p;
    };
    // The view is copied into a string because steps_ is read long after the callback returns.
    h.built = [this](std::string_view step) { steps_.emplace_back(step); };
    h.savings_flushed = [this] { closed_.push_back("savings"); };
    return h;
  }
  GraphInputs inputs() {
    GraphInputs in;
    in.working_dir = dir_.Path();
    in.savings_dir = dir_.Path() + "/savings";
    return in;
  }
  bool builtStep(std::string_view step) const {
    return std::find(steps_.begin(), steps_.end(), step) != steps_.end();
  }
};

TEST_F(GraphTest, BuildsAndCleansUpInOrder) {
  auto graph = initAppWith(base::Context::Background(), inputs(), hooks());
  ASSERT_TRUE(graph) << graph.error().Message();
  EXPECT_EQ(steps_.back(), "root");
  // The configuration writer comes after the secrets it stores into, before the core.
  auto at = [this](std::string_view step) {
    // Gives the step's index, or steps_.size() when it was not built. A missing left-hand step
    // therefore fails EXPECT_LT, since no index exceeds the size.
    return std::find(steps_.begin(), steps_.end(), step) - steps_.begin();
  };
  EXPECT_LT(at("health"), at("server-management"));
  EXPECT_LT(at("server-management"), at("gateway-core"));
  EXPECT_TRUE(closed_.empty());
  EXPECT_FALSE(graph->cleanup());
  // The savings counters get their last increments before the meter provider's final
  // export, and the meter provider is shut down before the tracer provider.
  EXPECT_EQ(closed_, (std::vector<std::string>{"savings", "meter", "tracer"}));
}

TEST_F(GraphTest, FailingMeterProviderShutsTheTracerDownAndStops) {
  GraphHooks h = hooks();
  // Only the meter hook is replaced, so the tracer's recorder from hooks() still shows whether the
  // earlier provider was closed.
  h.meter_provider = [](const base::Context&, const telemetry::Resource&, bool) {
    return base::Result<telemetry::MeterProviderResult>(
        std::unexpected(base::Error::New("meter exploded")));
  };
  auto graph = initAppWith(base::Context::Background(), inputs(), h);
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().Message(), "meter exploded");
  // Exact equality also proves that neither the savings flush nor a meter shutdown was reported.
  EXPECT_EQ(closed_, std::vector<std::string>{"tracer"});
  // One step from before the failure, the failing one, and two that must not follow it.
  EXPECT_TRUE(builtStep("reconciler"));
  EXPECT_FALSE(builtStep("metrics"));
  EXPECT_FALSE(builtStep("discovery"));
  EXPECT_FALSE(builtStep("root"));
}

TEST_F(GraphTest, SweepsImportStagingLeftByDeadProcessesAtStart) {
  // A staged import whose process died: its sidecar exists but nobody holds its lock.
  const std::string root = dir_.Path() + "/.qov/cache/imports";
  const std::string orphan = root + "/0123456789abcdef0123456789abcdef";
  // mkdir creates one level at a time, so parents come first. ASSERT stops the test if the layout
  // cannot be made.
  ASSERT_EQ(::mkdir((dir_.Path() + "/.qov").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir_.Path() + "/.qov/cache").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(orphan.c_str(), 0700), 0);
  std::ofstream(orphan + "/.artifact.zip") << "zip";
  // The lock file sits beside the staging directory, not inside it. The temporary stream closes at
  // the end of the statement, leaving the file present but unlocked.
  std::ofstream(orphan + ".lock") << "";

  auto graph = initAppWith(base::Context::Background(), inputs(), hooks());
  ASSERT_TRUE(graph) << graph.error().Message();
  auto at = [this](std::string_view step) {
    return std::find(steps_.begin(), steps_.end(), step) - steps_.begin();
  };
  ASSERT_TRUE(builtStep("import-staging"));
  // The sweep has a fixed place, after tracing and before metrics.
  EXPECT_LT(at("tracing"), at("import-staging"));
  EXPECT_LT(at("import-staging"), at("metrics"));
  struct stat st;
  // A non-zero lstat means the path is gone. The imports root itself must survive, so the sweep
  // may remove entries but not their parent.
  EXPECT_NE(::lstat(orphan.c_str(), &st), 0) << "the orphaned directory is swept";
  EXPECT_NE(::lstat((orphan + ".lock").c_str(), &st), 0) << "and its sidecar";
  EXPECT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_FALSE(graph->cleanup());
  EXPECT_EQ(closed_, (std::vector<std::string>{"savings", "meter", "tracer"}));
}

TEST_F(GraphTest, FatalConstructorsBeforeTracing) {
  // arrange changes the hooks or fills the working directory, error is a substring of the expected
  // message, and last_step is the last step reported, empty if none was.
  struct Case {
    std::string name;
    std::function<void(GraphHooks&, const std::string& dir)> arrange;
    std::string error;
    std::string last_step;
  } cases[] = {
      {"install id is not a UUID",
       [](GraphHooks& h, const std::string&) {
         // Loading succeeds here and the value is rejected afterwards, unlike the next case, where
         // loading itself fails. Both stop after the same step.
         h.load_install_id = [] { return base::Result<std::string>("not-a-uuid"); };
       },
       "invalid UUID", "gateway-core"},
      {"install id cannot be read",
       [](GraphHooks& h, const std::string&) {
         h.load_install_id = [] {
           return base::Result<std::string>(std::unexpected(base::Error::New("disk gone")));
         };
       },
       "disk gone", "gateway-core"},
      {"invalid project configuration",
       [](GraphHooks&, const std::string& dir) {
         ::mkdir((dir + "/.qov").c_str(), 0755);
         // This is valid TOML with an integer for enabled. The build must fail before any step is
         // reported, with a message naming the file.
         std::ofstream(dir + "/.qov/config.toml") << "version = 1\n[servers.a]\nenabled = 3\n";
       },
       "config.toml", ""},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so records of the previous case would otherwise leak into this
    // one.
    steps_.clear();
    closed_.clear();
    base::testing::TempDir work;
    GraphHooks h = hooks();
    c.arrange(h, work.Path());
    GraphInputs in = inputs();
    // A fresh working directory per case keeps the broken project configuration away from other
    // cases.
    in.working_dir = work.Path();
    auto graph = initAppWith(base::Context::Background(), in, h);
    ASSERT_FALSE(graph) << c.name;
    EXPECT_NE(graph.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << graph.error().Message();
    // back() on an empty vector is undefined, hence the empty check for the case that builds
    // nothing.
    EXPECT_EQ(steps_.empty() ? "" : steps_.back(), c.last_step) << c.name;
    EXPECT_TRUE(closed_.empty()) << c.name;  // nothing was opened that needs closing
  }
}

}  // namespace
}  // namespace qov::app
