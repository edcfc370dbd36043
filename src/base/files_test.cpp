#include "base/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/base.h"
#include "testing/tmpfs.h"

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

TEST_F(TempDir, SyncDirSyncsDirectoriesAndFilesAndNamesMissingPath) {
  EXPECT_FALSE(SyncDir(dir_));
  std::ofstream(dir_ + "/f") << "x";
  EXPECT_FALSE(SyncDir(dir_ + "/f"));  // a file can be opened and flushed as well
  Error err = SyncDir(dir_ + "/missing/");
  EXPECT_EQ(err.Message(), "fsync dir " + dir_ + "/missing/: open: no such file or directory");
}

TEST_F(TempDir, AtomicWriteReplacesAndLeavesNoTemporary) {
  std::string target = dir_ + "/cache.json";
  ASSERT_FALSE(WriteFileAtomic(target, "old", 0600));
  ASSERT_FALSE(WriteFileAtomic(target, "new content", 0640));
  EXPECT_EQ(ReadWholeFile(target).value(), "new content");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(testing::CountEntries(dir_), 1);
}

TEST_F(TempDir, FailedAtomicWriteKeepsTarget) {
  std::string target = dir_ + "/sub/file";
  Error err = WriteFileAtomic(target, "x", 0600);  // directory missing
  EXPECT_TRUE(err);
  // A target that is a directory cannot be replaced: the old stays, no temporary left.
  ASSERT_FALSE(MkdirAll(dir_ + "/taken", 0750));
  EXPECT_TRUE(WriteFileAtomic(dir_ + "/taken", "x", 0600));
  EXPECT_EQ(testing::CountEntries(dir_), 1);
}

TEST_F(TempDir, TempBesideIsNamedAfterItsTargetAndLeftForTheCaller) {
  const std::string target = dir_ + "/r.json";
  Result<std::string> tmp = WriteTempBeside(target, "bytes", 0600);
  ASSERT_TRUE(tmp) << tmp.error().Message();
  EXPECT_TRUE(tmp->starts_with(target + ".tmp.")) << *tmp;
  EXPECT_GT(tmp->size(), (target + ".tmp.").size());
  EXPECT_EQ(ReadWholeFile(*tmp).value(), "bytes");
  struct stat st;
  ASSERT_EQ(stat(tmp->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each call draws its own name.
  Result<std::string> other = WriteTempBeside(target, "more", 0600);
  ASSERT_TRUE(other);
  EXPECT_NE(*tmp, *other);
  EXPECT_EQ(testing::CountEntries(dir_), 2);

  EXPECT_FALSE(WriteTempBeside(dir_ + "/missing/r.json", "x", 0600));
  EXPECT_EQ(testing::CountEntries(dir_), 2);
}

TEST(RemoveAllTest, RemovesATreeWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::TempDir outside;
  const std::string root = dir.Path() + "/tree";
  ASSERT_FALSE(MkdirAll(root + "/a/b", 0750));
  std::ofstream(root + "/a/b/f") << "x";
  std::ofstream(outside.Path() + "/keep") << "x";
  ASSERT_EQ(::symlink(outside.Path().c_str(), (root + "/a/link").c_str()), 0);
  ASSERT_FALSE(RemoveAll(root));
  struct stat st;
  EXPECT_NE(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(::lstat((outside.Path() + "/keep").c_str(), &st), 0) << "the link's target stays";
  EXPECT_FALSE(RemoveAll(root)) << "a missing path is fine";
  std::ofstream(dir.Path() + "/file") << "x";
  EXPECT_FALSE(RemoveAll(dir.Path() + "/file"));
  EXPECT_NE(::lstat((dir.Path() + "/file").c_str(), &st), 0);
}

// The failures callers must tell apart are read from the error itself, not its text:
// renames across two real file systems and onto occupied names.
TEST(RenameTest, KeepsTheSystemErrorOfEachRefusal) {
  testing::TempDir dir;
  testing::TmpfsMount a(dir.Path() + "/a"), b(dir.Path() + "/b");
  if (a.Refused() || b.Refused()) GTEST_SKIP() << a.Refusal() << b.Refusal();
  ASSERT_TRUE(a.Mounted() && b.Mounted()) << a.Refusal() << b.Refusal();
  ASSERT_FALSE(MkdirAll(a.Path() + "/staged/sub", 0750));
  std::ofstream(a.Path() + "/staged/sub/f") << "x";
  ASSERT_FALSE(MkdirAll(a.Path() + "/full", 0750));
  std::ofstream(a.Path() + "/full/held") << "x";
  std::ofstream(a.Path() + "/file") << "x";

  struct Case {
    std::string from, to;
    int code;
  };
  const Case cases[] = {
      {a.Path() + "/staged", b.Path() + "/staged", EXDEV},
      {a.Path() + "/staged", a.Path() + "/full", ENOTEMPTY},
      {a.Path() + "/staged", a.Path() + "/file", ENOTDIR},
      {a.Path() + "/missing", a.Path() + "/x", ENOENT},
  };
  for (const Case& c : cases) {
    Error err = Rename(c.from, c.to);
    ASSERT_TRUE(err) << c.to;
    EXPECT_EQ(Errno(err), c.code) << err.Message();
    EXPECT_EQ(err.Message(), "rename " + c.from + " " + c.to + ": " + FromErrno(c.code).Message());
  }
  struct stat st;
  EXPECT_EQ(::lstat((a.Path() + "/staged/sub/f").c_str(), &st), 0) << "nothing moved";
  EXPECT_NE(::lstat((b.Path() + "/staged").c_str(), &st), 0);
  EXPECT_FALSE(Rename(a.Path() + "/staged", a.Path() + "/moved"));
  EXPECT_EQ(::lstat((a.Path() + "/moved/sub/f").c_str(), &st), 0);
}

}  // namespace
}  // namespace qov::base
