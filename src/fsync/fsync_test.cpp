#include "fsync/fsync.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing.h"

#include "base/files.h"

namespace qov::fsync {
namespace {
using base::Error;

class FsyncTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
};

TEST_F(FsyncTest, DirSyncsDirectoriesAndFilesAndNamesMissingPath) {
  EXPECT_FALSE(Dir(dir_));
  std::ofstream(dir_ + "/f") << "x";
  EXPECT_FALSE(Dir(dir_ + "/f"));  // a file can be opened and flushed as well
  Error err = Dir(dir_ + "/missing/");
  EXPECT_EQ(err.Message(), "fsync dir " + dir_ + "/missing/: open: no such file or directory");
}

TEST_F(FsyncTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  std::string target = dir_ + "/cache.json";
  ASSERT_FALSE(WriteFileAtomic(target, "old", 0600));
  ASSERT_FALSE(WriteFileAtomic(target, "new content", 0640));
  EXPECT_EQ(base::ReadWholeFile(target).value(), "new content");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(base::testing::CountEntries(dir_), 1);
}

TEST_F(FsyncTest, FailedWriteKeepsTarget) {
  std::string target = dir_ + "/sub/file";
  Error err = WriteFileAtomic(target, "x", 0600);  // directory missing
  EXPECT_TRUE(err);
  // A target that is a directory cannot be replaced: the old stays, no temporary left.
  ASSERT_FALSE(base::MkdirAll(dir_ + "/taken", 0750));
  EXPECT_TRUE(WriteFileAtomic(dir_ + "/taken", "x", 0600));
  EXPECT_EQ(base::testing::CountEntries(dir_), 1);
}

}  // namespace
}  // namespace qov::fsync
