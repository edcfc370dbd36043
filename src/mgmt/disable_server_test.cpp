/*
 * Runs the disable tool against a real server manager and a project file in a temporary directory.
 * No reconciler runs here, so a thread polls the file and records the state a reconciler would
 * reach, which ends the tool's wait. The tests check the answer's text and metadata and what is
 * left in the file.
 */
#include "mgmt/disable_server.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "logging/logger.h"
#include "mgmt/testing.h"
#include "mgmt/tool_test_support.h"
#include "testing/base.h"

namespace qov::mgmt {
namespace {

using lifecycle::State;
using testing::CallTool;
using testing::MetaOf;
using testing::TextOf;

class DisableServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base::MkdirAll(project_ + "/.qov", 0750));
    testing::WriteFile(path_, kSeed);
    // "global" is known and enabled here but missing from the seeded file, so it passes the state
    // check and is refused by the manager.
    states_->enabled = {{"weather", true}, {"off", false}, {"global", true}};
  }
  mcp::ToolEntry tool(bool with_states = true) {
    return NewDisableServerTool(with_states ? states_ : nullptr, manager_, health_);
  }
  // Plays the reconciler: once the file says disabled, the server goes `state`.
  std::thread reconcile(State state, std::string reason = "") {
    return std::thread([this, state, reason] {
      // The loop ends only when the file holds this exact text, so a test calls the tool before it
      // joins the thread.
      while (testing::ReadFile(path_).find("enabled = false") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      health_->RecordTransition("weather", state, reason, "");
    });
  }

  static constexpr std::string_view kSeed =
      "version = 1\n[servers.weather]\ncommand = \"run\"\nenabled = true\n";
  base::testing::TempDir tmp_;
  // Members are initialized in the order of declaration: the directory first, then the paths built
  // from it, then the manager that takes the path.
  const std::string project_ = tmp_.Path() + "/project";
  const std::string path_ = project_ + "/.qov/config.toml";
  std::shared_ptr<testing::MapStates> states_ = std::make_shared<testing::MapStates>();
  std::shared_ptr<ServerManager> manager_ = std::make_shared<ServerManager>(
      path_, logging::Default(), nullptr, nullptr, nullptr, config::ProjectIDFromIdentity("p"));
  std::shared_ptr<lifecycle::HealthRegistry> health_ =
      std::make_shared<lifecycle::HealthRegistry>();
};

TEST_F(DisableServerTest, RefusalsAndTheAlreadyDisabledAnswerWriteNothing) {
  struct Case {
    std::string arguments;
    bool error;
    std::string want;
  } cases[] = {
      {R"({})", true, "name is required"},
      {R"({"name":7})", true, "invalid parameters: name: expected a string, got number"},
      {R"({"name":"nobody"})", true, R"(server "nobody" not found in config)"},
      {R"({"name":"global"})", true, R"(server "global" not found in config)"},  // other layer
      {R"({"name":"off"})", false, "off is already disabled."},
  };
  for (const Case& c : cases) {
    mcp::JsonObject r = CallTool(tool(), c.arguments);
    EXPECT_EQ(r.GetBool("isError"), c.error) << c.arguments;
    EXPECT_EQ(TextOf(r), c.want) << c.arguments;
    // Only a successful answer carries metadata; a refusal has none.
    EXPECT_EQ(r.Has("_meta"), !c.error) << c.arguments;
  }
  EXPECT_EQ(MetaOf(CallTool(tool(), R"({"name":"off"})"), "qov_state"), R"("disabled")");
  // The file must equal the seed byte for byte after all the calls.
  EXPECT_EQ(testing::ReadFile(path_), kSeed);
}

TEST_F(DisableServerTest, AnswersOnceTheServerHasStopped) {
  // The registry must know the server before the call; for an unseen one the tool answers without
  // waiting.
  health_->RecordTransition("weather", State::kRunning, "", "");
  std::thread reconciler = reconcile(State::kDisabled);
  mcp::JsonObject r = CallTool(tool(), R"({"name":"weather"})");
  reconciler.join();
  EXPECT_FALSE(r.GetBool("isError"));
  EXPECT_EQ(TextOf(r), "Disabled weather. Server stopped and configuration retained.");
  EXPECT_EQ(MetaOf(r, "qov_state"), R"("disabled")");
  EXPECT_EQ(MetaOf(r, "qov_server"), R"("weather")");
  // Disabling changes the flag and keeps the rest of the entry, here its command.
  EXPECT_NE(testing::ReadFile(path_).find("command = \"run\""), std::string::npos);
}

TEST_F(DisableServerTest, StoppedAndUnknownStates) {
  health_->RecordTransition("weather", State::kRunning, "", "");
  std::thread reconciler = reconcile(State::kStopped, "completed");
  // Built without the state checker, the tool leaves it to the manager to find the alias.
  EXPECT_EQ(TextOf(CallTool(tool(false), R"({"name":"weather"})")),
            "Disabled weather. Server stopped: completed.");
  reconciler.join();

  // A server the health registry never saw: the answer comes at once.
  testing::WriteFile(path_, "version = 1\n[servers.fresh]\ncommand = \"run\"\nenabled = true\n");
  // "fresh" is not in the state map, so with the checker this call would be refused as not found.
  mcp::JsonObject r = CallTool(tool(false), R"({"name":"fresh"})");
  EXPECT_EQ(TextOf(r),
            "Disabled fresh. Server is still transitioning \xe2\x80\x94 use qov__status to check "
            "later.");
  // An unseen server is reported as starting, although the file already disables it.
  EXPECT_EQ(MetaOf(r, "qov_state"), R"("starting")");
}

}  // namespace
}  // namespace qov::mgmt
