/*
 * Runs the restart tool with a fake restarter, a map of enabled servers and a real HealthRegistry.
 * The restarter's callback writes transitions into the registry while the tool is filing its
 * request, so no second thread is needed. The cases cover refusals that must file nothing,
 * restarts that settle as running or stopped, and a restart that never begins.
 */
#include "mgmt/restart_server.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "mgmt/tool_test_support.h"

namespace qov::mgmt {
namespace {

using namespace std::chrono_literals;
using lifecycle::State;
using testing::CallTool;
using testing::MetaOf;
using testing::TextOf;

// Plays the reconciler: each request runs `on_restart` at once, on the caller's thread,
// before the tool can look at the state again.
class fakeRestarter final : public ServerRestarter {
 public:
  void RestartServer(std::string_view alias) override {
    // Stored as a string of its own, since the view need not outlive the call.
    requests.emplace_back(alias);
    // With no callback the request is noted but nothing happens to the server, as if the
    // reconciler never got to it.
    if (on_restart) on_restart();
  }
  std::vector<std::string> requests;
  std::function<void()> on_restart;
};

class RestartServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One enabled and one disabled server; an alias missing from this map, such as "nobody", is
    // unknown.
    states_->enabled = {{"weather", true}, {"off", false}};
    // The server is already running before any restart, so the tool has to tell this old state
    // from the one the restart leads to.
    health_->RecordTransition("weather", State::kRunning, "", "");
  }
  // Each call builds a new tool over the same shared objects, so requests and transitions add up
  // within a test.
  mcp::ToolEntry tool() { return NewRestartServerTool(states_, restarter_, health_); }

  std::shared_ptr<testing::MapStates> states_ = std::make_shared<testing::MapStates>();
  std::shared_ptr<fakeRestarter> restarter_ = std::make_shared<fakeRestarter>();
  std::shared_ptr<lifecycle::HealthRegistry> health_ =
      std::make_shared<lifecycle::HealthRegistry>();
};

// The cases follow the handler's checks: missing name, wrong type, unknown alias, disabled server.
TEST_F(RestartServerTest, Refusals) {
  struct Case {
    std::string arguments, want;
  } cases[] = {
      {R"({})", "name is required"},
      {R"({"name":["x"]})", "invalid parameters: name: expected a string, got array"},
      {R"({"name":"nobody"})", R"(server "nobody" not found in config)"},
      {R"({"name":"off"})",
       "server \"off\" is disabled \xe2\x80\x94 enable it first with qov__enable_server"},
  };
  for (const Case& c : cases) {
    mcp::JsonObject r = CallTool(tool(), c.arguments);
    EXPECT_TRUE(r.GetBool("isError")) << c.arguments;
    EXPECT_EQ(TextOf(r), c.want) << c.arguments;
    // Refusals carry no metadata, unlike an answer about a restart.
    EXPECT_FALSE(r.Has("_meta")) << c.arguments;
  }
  // Checked once after the loop, as the restarter is shared by the cases: none of them may have
  // filed a request.
  EXPECT_TRUE(restarter_->requests.empty());
}

TEST_F(RestartServerTest, AnswersAfterTheRestartSettles) {
  struct Case {
    std::vector<std::pair<State, std::string>> transitions;
    std::string want;
  } cases[] = {
      {{{State::kStarting, "restarting"}, {State::kRunning, ""}},
       "Restarted weather. Server is running."},
      {{{State::kStarting, "restarting"}, {State::kStopped, "init_timeout"}},
       "Restarted weather but server stopped: init_timeout. The server's own stderr usually "
       "names the cause \xe2\x80\x94 qov__server_logs(server=\"weather\"). State and history: "
       "qov__status(server=\"weather\")."},
      // Running again with no transition in between would not count: here the restart
      // is seen even though it finished before the tool read the state.
      {{{State::kRunning, ""}}, "Restarted weather. Server is running."},
  };
  for (const Case& c : cases) {
    // Replaced on each pass because it refers to the current case; it runs inside the CallTool
    // below, while `c` is still valid.
    restarter_->on_restart = [&] {
      for (const auto& [state, reason] : c.transitions)
        health_->RecordTransition("weather", state, reason, "");
    };
    mcp::JsonObject r = CallTool(tool(), R"({"name":"weather"})");
    // This holds for the stopped case too: the restart was carried out, so its bad outcome is told
    // in the text and not as an error.
    EXPECT_FALSE(r.GetBool("isError"));
    EXPECT_EQ(TextOf(r), c.want);
    EXPECT_EQ(MetaOf(r, "qov_server"), R"("weather")");
  }
  // One request for each of the three cases, so the tool neither repeats nor drops one.
  EXPECT_EQ(restarter_->requests.size(), 3u);
}

TEST_F(RestartServerTest, ARestartThatNeverBeginsIsReportedAsStarting) {
  // No transition will follow, so the running state from SetUp stays in place and must not be
  // taken for a finished restart.
  restarter_->on_restart = nullptr;
  // Bounds the wait; with no transition coming, it is the context running out after 100 ms that
  // lets the tool answer.
  base::CancelableContext waiting = base::WithTimeout(base::Context::Background(), 100ms);
  mcp::JsonObject r = CallTool(tool(), R"({"name":"weather"})", waiting.ctx);
  waiting.cancel();
  // Compares the beginning alone, which leaves the rest of the guidance free to change.
  EXPECT_TRUE(
      TextOf(r).starts_with("Restarted weather. Server is still starting. Check "
                            "qov__status(server=\"weather\") now"))
      << TextOf(r);
  // The metadata is raw JSON, so the expected text includes the quotes.
  EXPECT_EQ(MetaOf(r, "qov_state"), R"("starting")");
}

}  // namespace
}  // namespace qov::mgmt
