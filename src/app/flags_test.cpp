/*
 * Pins down the command line's visible behaviour: which source wins for the log settings, the
 * exact help text, and the messages for bad flags and bad directories. The flag tests share a
 * fixture that removes the two variables they may set, since the environment belongs to the whole
 * test process. The directory test works in a temporary directory holding one plain file.
 */
#include "app/flags.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/base.h"

#include "base/flags.h"

namespace qov::app {
namespace {

class FlagsEnv : public ::testing::Test {
 protected:
  // Runs even when an assertion ends the test early, so a variable set there cannot leak into the
  // next test.
  void TearDown() override {
    unsetenv("QOV_LOG_LEVEL");
    unsetenv("QOV_LOG_FORMAT");
  }
};

TEST_F(FlagsEnv, EnvironmentFillsOnlyFlagsNotGiven) {
  struct Case {
    const char* env_level;
    std::vector<std::string> args;
    std::string want_level;
  };
  const Case cases[] = {
      {"error", {"--log-level", "debug"}, "debug"},
      {"error", {}, "error"},
      {"", {}, "info"},                         // empty counts as unset
      {"debug", {"--log-level=info"}, "info"},  // given with its default value: still wins
      {nullptr, {}, "info"},
  };
  // Each round sets or clears the variable itself, so no case sees the value of the one before.
  for (const auto& c : cases) {
    if (c.env_level)
      setenv("QOV_LOG_LEVEL", c.env_level, 1);
    else
      unsetenv("QOV_LOG_LEVEL");
    base::StringWriter out;
    auto f = parseFlags(c.args, out);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->log_level, c.want_level);
  }
  setenv("QOV_LOG_FORMAT", "json", 1);
  base::StringWriter out;
  EXPECT_EQ(parseFlags({}, out)->log_format, "json");
  // The variable is still json here: the flag wins although text is also its default.
  EXPECT_EQ(parseFlags({"--log-format", "text"}, out)->log_format, "text");
}

TEST_F(FlagsEnv, HelpPrintsBannerAndFlagList) {
  base::StringWriter out;
  auto f = parseFlags({"-h"}, out);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), base::kErrHelp));
  EXPECT_EQ(f.error().Message(), "parsing flags: help requested");
  // The flags are listed by name, not in the order parseFlags declares them. A default is shown
  // for the two string flags with a non-empty one and for log-stderr, but not where it is false or
  // empty.
  const std::string want_flags =
      "      --log-file string            Log file path (tees output alongside other "
      "destinations)\n"
      "      --log-format string          Log output format: text, json (default \"text\")\n"
      "      --log-level string           Minimum log level: debug, info, warn, error (default "
      "\"info\")\n"
      "      --log-mcp                    Send WARN+ log messages to MCP client as notifications\n"
      "      --log-stderr                 Write log output to stderr (default true)\n"
      "      --version                    Print version information and exit\n"
      "      --working-directory string   Project root directory for config resolution\n";
  EXPECT_EQ(out.Text(), std::string(kUsageBanner) + want_flags);
  // 19 banner lines, the 5th, 15th and 18th empty.
  std::string banner = kUsageBanner;
  std::vector<std::string> lines;
  // A line counts only once its newline is found, so the expected 19 also shows that the banner
  // ends with one.
  for (size_t pos = 0, nl; (nl = banner.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(banner.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[17], "");
  EXPECT_EQ(lines[18], "Flags:");
}

TEST_F(FlagsEnv, BadFlagsPrintNoUsage) {
  base::StringWriter out;
  auto f = parseFlags({"--bogus"}, out);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "parsing flags: unknown flag: --bogus");
  EXPECT_EQ(out.Text(), "");
}

class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ + "/file") << "x"; }
  // Must stay declared before dir_, whose initialiser reads it: members are initialised in
  // declaration order.
  base::testing::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
};

TEST_F(WorkDirTest, Resolution) {
  EXPECT_EQ(resolveWorkingDir(dir_ + "/./").value(), dir_);
  auto missing = resolveWorkingDir(dir_ + "/sub");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "working directory \"" + dir_ + "/sub\": stat " + dir_ +
                                           "/sub: no such file or directory");
  auto file = resolveWorkingDir(dir_ + "/file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "working directory \"" + dir_ + "/file\": not a directory");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(resolveWorkingDir("").value(), cwd);
}

}  // namespace
}  // namespace qov::app
