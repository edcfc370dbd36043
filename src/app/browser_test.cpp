#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/run.h"
#include "base/files.h"

namespace qov::app {
namespace {

// openBrowser starts `xdg-open <url>` and returns at once; a stand-in xdg-open on PATH
// records what it was given.
TEST(OpenBrowserTest, StartsXdgOpenWithTheUrlAlone) {
  char tmpl[] = "/tmp/qov-browser-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string script = dir + "/xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" << dir << "/seen.tmp\"\n"
                        << "mv \"" << dir << "/seen.tmp\" \"" << dir << "/seen\"\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir + ":" + old_path).c_str(), 1);

  base::Error err = openBrowser("http://localhost:49200/?a=1&b=2");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(err) << err.Message();
  // The command runs detached; give it a bounded while to leave its record.
  std::string seen;
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    if (auto r = base::ReadWholeFile(dir + "/seen"))
      seen = *r;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen, "1|http://localhost:49200/?a=1&b=2");
  std::system(("rm -rf " + dir).c_str());
}

TEST(OpenBrowserTest, MissingCommandIsAnError) {
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "/nonexistent-qov-bin", 1);
  base::Error err = openBrowser("http://localhost:1/");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("xdg-open"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace qov::app
