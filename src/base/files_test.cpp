#include "base/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing.h"

namespace qov::base {
namespace {

TEST(PathTest, CleanJoinSplit) {
  struct Case {
    std::string in, want;
  };
  const Case clean[] = {{"", "."},
                        {"a/b/../c", "a/c"},
                        {"//x//y/", "/x/y"},
                        {"/../a", "/a"},
                        {"../../a", "../../a"},
                        {"a/../..", ".."},
                        {"./a/./b/.", "a/b"},
                        {"/", "/"}};
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"", "rel", "qov"}), "rel/qov");
  EXPECT_EQ(JoinPath({"/home/u", ".config", "qov"}), "/home/u/.config/qov");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirName("/a/b/c.toml"), "/a/b");
  EXPECT_EQ(DirName("c.toml"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(AbsPath("/x/../y").value(), "/y");
}

class TempDir : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
};

TEST_F(TempDir, MkdirAllCreatesParentsAndRefusesFiles) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_FALSE(MkdirAll(deep, 0750));
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  mode_t um = umask(0);
  umask(um);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~um);
  EXPECT_FALSE(MkdirAll(deep, 0750));  // existing is fine
  std::ofstream(dir_ + "/file") << "x";
  Error err = MkdirAll(dir_ + "/file/sub", 0750);
  EXPECT_EQ(err.Message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(TempDir, ReadWholeFile) {
  std::ofstream(dir_ + "/f") << "hello";
  EXPECT_EQ(ReadWholeFile(dir_ + "/f").value(), "hello");
  auto missing = ReadWholeFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(Errno(missing.error()), ENOENT);
}

}  // namespace
}  // namespace qov::base
