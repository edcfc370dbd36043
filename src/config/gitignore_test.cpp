/*
 * Checks how the ignore lines of a project's .qov directory are worked out and written. The table
 * test gives GitignoreAppend a file's content and compares the text it would add; the fixture
 * tests run ReconcileGitignore on a temporary project directory and then look at the file, its
 * lock file or the returned error. Tests that need an existing .qov or .gitignore put it there
 * before the call.
 */
#include "config/gitignore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/base.h"

#include "base/files.h"

namespace qov::config {
namespace {

using base::Error;

constexpr std::string_view kAll = "config.local.toml\ncache/\nexports/\n/*.lock\n";

TEST(GitignoreAppendTest, Cases) {
  struct Case {
    std::string content, want;
  };
  // Content without a final newline makes the added text begin with one: after
  // "node_modules\ncache/" the leading "\n" ends the cache/ line, which counts as present, so the
  // three other lines follow. Content "\n" already ends its line and gets no extra one.
  const Case cases[] = {
      {"", std::string(kAll)},
      {"node_modules\ncache/", "\nconfig.local.toml\nexports/\n/*.lock\n"},
      // CRLF endings and trailing blanks still count as present lines.
      {"config.local.toml\r\ncache/  \nexports/\t\n/*.lock\r\n", ""},
      // An indented line does not count.
      {" cache/\nconfig.local.toml\nexports/\n/*.lock\n", "cache/\n"},
      {"/*.lock", "\nconfig.local.toml\ncache/\nexports/\n"},
      {"\n", "config.local.toml\ncache/\nexports/\n/*.lock\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(GitignoreAppend(c.content), c.want) << c.content;
}

class GitignoreTest : public ::testing::Test {
 protected:
  std::string ignore() const { return dir_ + "/.qov/.gitignore"; }
  base::testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  const std::string dir_ = tmp_.Path();
};

TEST_F(GitignoreTest, CreatesDirectoryFileAndLock) {
  ASSERT_FALSE(ReconcileGitignore(base::Context(), dir_));
  EXPECT_EQ(base::ReadWholeFile(ignore()).value(), kAll);
  struct stat st;
  ASSERT_EQ(stat(ignore().c_str(), &st), 0);
  // The mask can be read only by setting it, so it is put back at once. The wanted modes follow
  // it: under 077 the file's 0644 becomes 0600 and the directory's 0750 becomes 0700.
  mode_t um = umask(0);
  umask(um);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~um);
  ASSERT_EQ(stat((dir_ + "/.qov").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~um);
  EXPECT_EQ(stat((ignore() + ".lock").c_str(), &st), 0);
  // Idempotent: a second call appends nothing.
  ASSERT_FALSE(ReconcileGitignore(base::Context(), dir_));
  EXPECT_EQ(base::ReadWholeFile(ignore()).value(), kAll);
}

TEST_F(GitignoreTest, CompleteFileIsOnlyRead) {
  ASSERT_FALSE(base::MkdirAll(dir_ + "/.qov", 0750));
  std::ofstream(ignore()) << "# mine\n" << kAll;
  // A write would move the modification time to the present, so finding this old second afterwards
  // shows the file was left alone.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ignore().c_str(), old_times, 0), 0);
  ASSERT_FALSE(ReconcileGitignore(base::Context(), dir_));
  struct stat st;
  ASSERT_EQ(stat(ignore().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST_F(GitignoreTest, KeepsExistingLinesAndAppends) {
  ASSERT_FALSE(base::MkdirAll(dir_ + "/.qov", 0750));
  std::ofstream(ignore()) << "node_modules\ncache/";
  ASSERT_FALSE(ReconcileGitignore(base::Context(), dir_));
  EXPECT_EQ(base::ReadWholeFile(ignore()).value(),
            "node_modules\ncache/\nconfig.local.toml\nexports/\n/*.lock\n");
}

TEST_F(GitignoreTest, ConcurrentProcessesWriteEachLineOnce) {
  ASSERT_FALSE(base::MkdirAll(dir_ + "/.qov", 0750));
  std::ofstream(ignore()) << "node_modules\n";
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves at once without running the parent's exit handlers.
      Error err = ReconcileGitignore(base::Context(), dir_);
      _exit(err ? 1 : 0);
    }
    children.push_back(pid);
  }
  // Every child is waited for before the file is read, so the content checked is the final one.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(base::ReadWholeFile(ignore()).value(), "node_modules\n" + std::string(kAll));
}

TEST_F(GitignoreTest, HeldLockEndsWithDeadline) {
  ASSERT_FALSE(base::MkdirAll(dir_ + "/.qov", 0750));
  // flock locks belong to the open file, so a second open in this process contends
  // exactly as another process would.
  int fd = open((ignore() + ".lock").c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Held until close(fd) after the call, so the call can return only by giving up on the lock.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Error err = ReconcileGitignore(base::Context(), dir_);
  close(fd);
  EXPECT_TRUE(base::Is(err, base::kErrDeadlineExceeded));
  EXPECT_EQ(err.Message(), "acquiring gitignore lock: context deadline exceeded");
  EXPECT_FALSE(base::ReadWholeFile(ignore()));  // nothing written
}

TEST_F(GitignoreTest, CancelledCallerAndBadProjectDirectory) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  Error err = ReconcileGitignore(ctx, dir_);
  EXPECT_EQ(err.Message(), "acquiring in-process gitignore lock: context canceled");
  // A regular file in the directory's place makes mkdir fail. This needs the cancelled call to
  // have created no .qov, or the stream could not open the path for writing.
  std::ofstream(dir_ + "/.qov") << "a file";
  err = ReconcileGitignore(base::Context(), dir_);
  EXPECT_EQ(err.Message(),
            "bootstrapping project directory: mkdir " + dir_ + "/.qov: not a directory");
}

}  // namespace
}  // namespace qov::config
