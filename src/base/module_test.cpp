#include "base/module.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/base.h"

namespace qov::base {
namespace {

TEST(ModuleTest, AMissingModuleNamesEveryPlaceLookedIn) {
  testing::TempDir a, b;
  std::vector<std::string> dirs = {a.Path(), b.Path()};
  Result<Module> module = LoadModule("qov-nothing.so", dirs);
  ASSERT_FALSE(module);
  EXPECT_EQ(
      module.error().Message(),
      fmt::format("loading module \"qov-nothing.so\": not found (looked for {}/qov-nothing.so, "
                  "{}/qov-nothing.so)",
                  a.Path(), b.Path()));
}

TEST(ModuleTest, TheFirstDirectoryHoldingTheModuleWinsAndItsLoadErrorIsReported) {
  testing::TempDir empty, bad, never;
  std::ofstream(bad.Path() + "/qov-x.so") << "not a shared object\n";
  std::ofstream(never.Path() + "/qov-x.so") << "not reached\n";
  std::vector<std::string> dirs = {empty.Path(), bad.Path(), never.Path()};
  Result<Module> module = LoadModule("qov-x.so", dirs);
  ASSERT_FALSE(module);
  const std::string& text = module.error().Message();
  std::string prefix = "loading module " + bad.Path() + "/qov-x.so: ";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  // The loader's own reason follows, naming the file it refused.
  EXPECT_NE(text.find(bad.Path() + "/qov-x.so", prefix.size()), std::string::npos) << text;
}

TEST(ModuleTest, SymbolsAreFoundOrNamedWithTheModule) {
  Result<Module> libc = OpenModule("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().Message();
  EXPECT_TRUE(libc->Symbol("getpid"));
  Result<void*> missing = libc->Symbol("qov_no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("loading module libc.so.6: "), std::string::npos)
      << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("qov_no_such_symbol"), std::string::npos)
      << missing.error().Message();
}

TEST(ModuleTest, TheSearchPathStartsBesideTheProgram) {
  std::vector<std::string> dirs = ModuleSearchPath();
  ASSERT_FALSE(dirs.empty());
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string exe(self, size_t(n));
  EXPECT_EQ(dirs.front(), exe.substr(0, exe.rfind('/')));
  // Then the build tree's output directory, above this test binary's own.
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(exe.substr(0, dirs.back().size() + 1), dirs.back() + "/");
}

}  // namespace
}  // namespace qov::base
