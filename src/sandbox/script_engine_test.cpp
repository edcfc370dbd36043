// The program's engine when the interpreter module cannot serve: every run fails with
// the reason, and the code-mode tools answer with it. (Runs that do reach the module are
// what the sandbox's other tests and the end-to-end tests do.)
#include "sandbox/script_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sandbox/code_mode_testing.h"
#include "testing/base.h"

namespace qov::sandbox {
namespace {

using testing::Bounded;
using testing::CodeModeFixture;

// What stands in the module's place: nothing, a file that is no shared object, a shared
// object without the module's entry point.
enum class modulePlace { kMissing, kNotAnObject, kNoEntry };

void placeModule(const std::string& dir, modulePlace place) {
  const std::string path = dir + "/qov-js.so";
  switch (place) {
    case modulePlace::kMissing:
      return;
    case modulePlace::kNotAnObject:
      std::ofstream(path) << std::string(4096, 'x');
      return;
    case modulePlace::kNoEntry:
      std::filesystem::copy_file("/lib/x86_64-linux-gnu/libm.so.6", path);
      return;
  }
}

TEST(ScriptEngineTest, AModuleThatCannotServeFailsEveryRunWithTheReason) {
  struct Case {
    modulePlace place;
    std::string reason;  // found in the run's error after the module's path
  };
  const std::vector<Case> cases = {
      {modulePlace::kMissing, "not found (looked for "},
      {modulePlace::kNotAnObject, "invalid ELF header"},
      {modulePlace::kNoEntry, "undefined symbol: qov_js_module"},
  };
  for (const Case& c : cases) {
    base::testing::TempDir dir;
    placeModule(dir.Path(), c.place);
    std::shared_ptr<ScriptEngine> engine = NewScriptEngine({}, {dir.Path()});
    for (int attempt = 0; attempt < 2; ++attempt) {
      ScriptRun run = engine->Run(Bounded(), kModeExecute, "return 1", {});
      ASSERT_FALSE(run.result.has_value());
      const base::Error& err = run.result.error();
      EXPECT_TRUE(base::Is(err, kErrEngineUnavailable));
      EXPECT_TRUE(err.Message().starts_with("sandbox engine: loading module ")) << err.Message();
      EXPECT_NE(err.Message().find(dir.Path() + "/qov-js.so"), std::string::npos) << err.Message();
      EXPECT_NE(err.Message().find(c.reason), std::string::npos) << err.Message();
      EXPECT_TRUE(run.console.empty());
    }
  }
}

using ScriptEngineToolTest = CodeModeFixture;

// Without an interpreter the code-mode tools still answer, with the reason, and release
// the execute's hold: the next execute is admitted and answered the same way.
TEST_F(ScriptEngineToolTest, TheToolsAnswerWithTheReasonWhenTheModuleIsMissing) {
  base::testing::TempDir dir;
  std::shared_ptr<ScriptEngine> engine = NewScriptEngine({}, {dir.Path()});
  deps.engine = engine.get();
  const std::string expected =
      "Execution error: sandbox engine: loading module \"qov-js.so\": "
      "not found (looked for " +
      dir.Path() + "/qov-js.so)";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto execute = Execute("return 1");
    EXPECT_TRUE(execute.is_error);
    EXPECT_EQ(execute.text, expected);
  }
  auto explore = Explore("return catalog");
  EXPECT_TRUE(explore.is_error);
  EXPECT_EQ(explore.text, expected);
  EXPECT_EQ(echo_calls.load(), 0);
}

}  // namespace
}  // namespace qov::sandbox
