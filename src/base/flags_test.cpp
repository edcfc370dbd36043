/*
 * Runs the flag parser on argument lists and compares the stored values, positional arguments,
 * messages and usage text. The helper `parse` declares the same four flags for each test, binds
 * them to a `Parsed` and counts usage calls there. Because the flag set keeps pointers and a
 * reference into that `Parsed`, each test creates it before the `FlagSet`, so it is destroyed
 * later.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace qov::base {
namespace {

// The initial values of the two booleans do not decide any result, since declaring the flags
// overwrites them with the defaults.
struct Parsed {
  std::string file, level;
  bool stderr_on = true, version = false;
  int usage_calls = 0;
};

// The two kinds of flag the program declares, with one default of each kind.
Error parse(const std::vector<std::string>& args, Parsed& p, FlagSet& fs) {
  fs.String("log-file", &p.file, "", "Log file path");
  fs.String("log-level", &p.level, "info", "Minimum log level");
  fs.Bool("log-stderr", &p.stderr_on, true, "Write log output to stderr");
  fs.Bool("version", &p.version, false, "Print version information and exit");
  fs.SetUsage([&p] { ++p.usage_calls; });
  return fs.Parse(args);
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string file, level;
    bool stderr_on, version;
    std::vector<std::string> positional;
  };
  // The last two rows fix how far a flag reaches. After `--`, `--version` is only a positional
  // argument, and `--log-file=` is a valid empty value. A string flag without `=` takes the next
  // argument even when it looks like a flag, so `--version` becomes the log level.
  const Case cases[] = {
      {{}, "", "info", true, false, {}},
      {{"--log-file", "/tmp/a", "--log-level=debug"}, "/tmp/a", "debug", true, false, {}},
      {{"--log-stderr=false"}, "", "info", false, false, {}},
      // A bool takes a value only with '=': "false" here is positional.
      {{"--log-stderr", "false"}, "", "info", true, false, {"false"}},
      {{"view", "--version", "x"}, "", "info", true, true, {"view", "x"}},
      {{"--log-file=", "--", "--version"}, "", "info", true, false, {"--version"}},
      {{"-", "--log-level", "--version"}, "", "--version", true, false, {"-"}},
  };
  for (const auto& c : cases) {
    Parsed p;
    FlagSet fs("qov");
    ASSERT_FALSE(parse(c.args, p, fs)) << c.args.size();
    EXPECT_EQ(p.file, c.file);
    EXPECT_EQ(p.level, c.level);
    EXPECT_EQ(p.stderr_on, c.stderr_on);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(fs.Args(), c.positional);
  }
}

TEST(FlagsTest, ChangedEvenWithDefaultValue) {
  Parsed p;
  FlagSet fs("qov");
  ASSERT_FALSE(parse({"--log-level", "info"}, p, fs));
  // The value equals the default, so only the record of its being given can tell the two cases
  // apart.
  EXPECT_TRUE(fs.Changed("log-level"));
  EXPECT_FALSE(fs.Changed("log-file"));
}

TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A single dash never introduces a long name: `-version` is reported by its first letter, `v`.
  const Case cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-version"}, "unknown shorthand flag: 'v' in -version"},
      {{"--log-file"}, "flag needs an argument: --log-file"},
      {{"--log-stderr=maybe"},
       "invalid argument \"maybe\" for \"--log-stderr\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Parsed p;
    FlagSet fs("qov");
    Error err = parse(c.args, p, fs);
    EXPECT_EQ(err.Message(), c.want);
    // Errors do not print the usage text; that is kept for help requests.
    EXPECT_EQ(p.usage_calls, 0);
  }
}

TEST(FlagsTest, HelpRequests) {
  // The first list spells out its type, from which the element type of the whole range is deduced.
  // The last one puts valid flags first, to show that help is recognised after them.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--log-level", "debug", "--help"}}) {
    Parsed p;
    FlagSet fs("qov");
    // Compared by identity rather than by text, which is how callers can tell a help request from
    // a real error.
    EXPECT_TRUE(parse(args, p, fs).SameAs(kErrHelp));
    EXPECT_EQ(p.usage_calls, 1);
  }
}

TEST(FlagsTest, UsageLayout) {
  Parsed p;
  FlagSet fs("qov");
  ASSERT_FALSE(parse({}, p, fs));
  // Flags appear in name order. `--log-file` shows no default because it is empty, nor does
  // `--version` because it is false.
  EXPECT_EQ(fs.FlagUsages(),
            "      --log-file string    Log file path\n"
            "      --log-level string   Minimum log level (default \"info\")\n"
            "      --log-stderr         Write log output to stderr (default true)\n"
            "      --version            Print version information and exit\n");
}

}  // namespace
}  // namespace qov::base
