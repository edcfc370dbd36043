// The program's engine over the real interpreter module: this binary, like the program,
// links the sandbox without the interpreter, so every run goes through qov-js.so, which
// binds to this binary's symbols.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "sandbox/script_engine.h"

namespace qov::sandbox {
namespace {

bool mapped(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find(name) != std::string::npos;
}

base::Context bounded() { return base::WithTimeout(base::Context(), std::chrono::seconds(60)).ctx; }

TEST(JsModuleTest, TheFirstRunOpensTheModuleAndRunsOnIt) {
  std::shared_ptr<ScriptEngine> engine = NewScriptEngine({.loop_threads = 2});
  EXPECT_FALSE(mapped("qov-js.so"));
  EXPECT_FALSE(mapped("libmozjs"));

  Invocation invocation;
  invocation.call_tool = [](const base::Context&, const AsyncArgs& args) {
    return base::Result<AsyncValue>(
        AsyncValue{"[" + args.Value(1).value_or("null") + "]", {{"structuredContent", "7"}}});
  };
  ScriptRun run = engine->Run(bounded(), kModeExecute, R"(
    console.log('called', 1);
    const r = await callTool('srv__t', {n: 2});
    return [r[0].n, r.structuredContent];)",
                              invocation);
  ASSERT_TRUE(run.result) << run.result.error().Message();
  EXPECT_EQ(*run.result, "[2,7]");
  EXPECT_EQ(run.console, std::vector<std::string>{"called 1"});
  EXPECT_TRUE(mapped("qov-js.so"));

  // Errors made in the module compare equal to the program's own.
  ScriptRun thrown = engine->Run(bounded(), kModeExecute, "throw new Error('no')", {});
  ASSERT_FALSE(thrown.result);
  EXPECT_TRUE(base::Is(thrown.result.error(), kErrUncaughtException))
      << thrown.result.error().Message();
  Invocation quick;
  quick.timeout = std::chrono::milliseconds(50);
  ScriptRun slow = engine->Run(bounded(), kModeExecute, "for (;;) {}", quick);
  ASSERT_FALSE(slow.result);
  EXPECT_TRUE(slow.result.error().SameAs(kErrExecutionTimedOut)) << slow.result.error().Message();

  Invocation catalog;
  catalog.catalog = R"({"srv": {"tools": [{"name": "get_issues"}]}})";
  ScriptRun explore = engine->Run(bounded(), kModeExplore,
                                  "return fuzzy('gi', catalog.srv.tools, 'name').length", catalog);
  ASSERT_TRUE(explore.result) << explore.result.error().Message();
  EXPECT_EQ(*explore.result, "1");
}

}  // namespace
}  // namespace qov::sandbox
