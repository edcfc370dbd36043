#include "config/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/base.h"

#include "base/files.h"

namespace qov::config {
namespace {

using base::Error;

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class DirsTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_;
  const std::string root_ = tmp_.Path();
  EnvGuard env_;
};

TEST_F(DirsTest, DirectoryResolution) {
  struct Case {
    const char *xdg_config, *xdg_data, *home;
    std::string config, data;
  };
  const Case cases[] = {
      {"/x/cfg", "/x/data", "/home/u", "/x/cfg/qov", "/x/data/qov"},
      {"", "", "/home/u", "/home/u/.config/qov", "/home/u/.local/share/qov"},
      {nullptr, nullptr, "/home/u/", "/home/u/.config/qov", "/home/u/.local/share/qov"},
      {"rel", nullptr, "", "rel/qov", ".local/share/qov"},
      {nullptr, nullptr, nullptr, ".config/qov", ".local/share/qov"},
  };
  for (const auto& c : cases) {
    EnvGuard g;
    g.Set("XDG_CONFIG_HOME", c.xdg_config);
    g.Set("XDG_DATA_HOME", c.xdg_data);
    g.Set("HOME", c.home);
    EXPECT_EQ(ConfigDir(), c.config);
    EXPECT_EQ(DataDir(), c.data);
    EXPECT_EQ(RegistriesCacheDir(), c.data + "/registries");
    EXPECT_EQ(MetricsSavingsDir(), c.data + "/metrics/savings");
  }
}

TEST_F(DirsTest, EnsureGlobalDirsCreatesAndSeedsOnce) {
  env_.Set("XDG_CONFIG_HOME", (root_ + "/cfg").c_str());
  env_.Set("XDG_DATA_HOME", (root_ + "/data").c_str());
  ASSERT_FALSE(EnsureGlobalDirs());
  std::string seed = root_ + "/cfg/qov/config.toml";
  EXPECT_EQ(base::ReadWholeFile(seed).value(), "version = 1\n");
  struct stat st;
  ASSERT_EQ(stat(seed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  mode_t um = umask(0);
  umask(um);
  for (std::string d : {"/cfg/qov", "/data/qov", "/data/qov/registries"}) {
    ASSERT_EQ(stat((root_ + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~um) << d;
  }
  EXPECT_NE(stat((root_ + "/data/qov/metrics").c_str(), &st), 0);  // savings dir is not made here
  EXPECT_EQ(base::testing::CountEntries(root_ + "/cfg/qov"), 1);   // no temporary left

  std::ofstream(seed, std::ios::trunc) << "";  // an emptied seed is the user's now
  ASSERT_FALSE(EnsureGlobalDirs());
  EXPECT_EQ(base::ReadWholeFile(seed).value(), "");
}

TEST_F(DirsTest, FailuresNameTheStep) {
  std::ofstream(root_ + "/file") << "x";
  env_.Set("XDG_CONFIG_HOME", (root_ + "/file").c_str());
  Error err = EnsureGlobalDirs();
  EXPECT_EQ(err.Message(), "creating config directory: mkdir " + root_ + "/file: not a directory");
  env_.Set("XDG_CONFIG_HOME", (root_ + "/cfg").c_str());
  env_.Set("XDG_DATA_HOME", (root_ + "/file").c_str());
  EXPECT_EQ(EnsureGlobalDirs().Message(),
            "creating data directory: mkdir " + root_ + "/file: not a directory");
}

TEST_F(DirsTest, SeedLeavesAnythingPresentAlone) {
  std::string link_path = root_ + "/dangling";
  ASSERT_EQ(symlink("/nonexistent/target", link_path.c_str()), 0);
  ASSERT_FALSE(detail::SeedFileIfAbsent(link_path, "version = 1\n"));
  char buf[64];
  ASSERT_GT(readlink(link_path.c_str(), buf, sizeof buf), 0);
  ASSERT_FALSE(base::MkdirAll(root_ + "/adir", 0750));
  ASSERT_FALSE(detail::SeedFileIfAbsent(root_ + "/adir", "x"));
  EXPECT_EQ(base::testing::CountEntries(root_), 2);
}

TEST_F(DirsTest, ConcurrentSeedersPublishOneFile) {
  std::string seed = root_ + "/config.toml";
  std::vector<std::thread> threads;
  std::vector<Error> errs(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { errs[i] = detail::SeedFileIfAbsent(seed, "version = 1\n"); });
  for (auto& t : threads) t.join();
  for (auto& e : errs) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(base::ReadWholeFile(seed).value(), "version = 1\n");
  EXPECT_EQ(base::testing::CountEntries(root_), 1);
}

int refuseLink(const char*, const char*) {
  errno = EPERM;
  return -1;
}
int brokenLink(const char*, const char*) {
  errno = EIO;
  return -1;
}

TEST_F(DirsTest, LinkRefusedFallsBackToExclusiveCreate) {
  std::string seed = root_ + "/config.toml";
  ASSERT_FALSE(detail::SeedFileIfAbsent(seed, "version = 1\n", refuseLink));
  EXPECT_EQ(base::ReadWholeFile(seed).value(), "version = 1\n");
  EXPECT_EQ(base::testing::CountEntries(root_), 1);

  Error err = detail::SeedFileIfAbsent(root_ + "/other.toml", "x", brokenLink);
  EXPECT_TRUE(err.Message().starts_with("publishing seed file: link " + root_ + "/.config-"))
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with(".toml " + root_ + "/other.toml: input/output error"))
      << err.Message();
  EXPECT_EQ(base::testing::CountEntries(root_), 1);  // the temporary is gone
}

}  // namespace
}  // namespace qov::config
