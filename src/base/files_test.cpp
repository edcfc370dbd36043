/*
 * Checks the path and file helpers against real directories, FIFOs, sockets, links and mounts,
 * mostly inside the temporary directory held by the `TempDir` fixture, which is built anew for
 * each test. An `Error` is true when something failed, while a `Result` is true when it holds a
 * value, so `EXPECT_FALSE` asks for success from the first and failure from the second. Exact
 * messages are compared as well as error codes, which makes the wording part of the contract.
 * Helpers such as `MkdirAll` and `ReadWholeFile` also set up or inspect state for other tests, so
 * one break can show in several.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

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
  // `..` cancels the element before it and survives in a relative path when nothing is left to
  // cancel: `a/../..` gives `..`. Above the root it is dropped, so `/../a` gives `/a`.
  const Case clean[] = {{"", "."},
                        {"a/b/../c", "a/c"},
                        {"//x//y/", "/x/y"},
                        {"/../a", "/a"},
                        {"../../a", "../../a"},
                        {"a/../..", ".."},
                        {"./a/./b/.", "a/b"},
                        {"/", "/"}};
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // Empty elements are skipped, so an empty first part does not turn a relative path into an
  // absolute one. With nothing left the result is empty, not `.` as from `CleanPath`.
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
  // Members are initialised in order of declaration and `dir_` reads `tmp_`, so `tmp_` must stay
  // first.
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
};

TEST_F(TempDir, MkdirAllCreatesParentsAndRefusesFiles) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_FALSE(MkdirAll(deep, 0750));
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // mode has its bits removed: 0750 under a umask of 077 would be 0700.
  mode_t um = umask(0);
  umask(um);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~um);
  EXPECT_FALSE(MkdirAll(deep, 0750));  // existing is fine
  std::ofstream(dir_ + "/file") << "x";
  // The error names the component that blocked the way, `/file`, not the deeper path that was
  // asked for.
  Error err = MkdirAll(dir_ + "/file/sub", 0750);
  EXPECT_EQ(err.Message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(TempDir, ReadWholeFile) {
  // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
  // before the next line reads them.
  std::ofstream(dir_ + "/f") << "hello";
  EXPECT_EQ(ReadWholeFile(dir_ + "/f").value(), "hello");
  auto missing = ReadWholeFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(Errno(missing.error()), ENOENT);
}

// Where a file is expected, a FIFO (which an ordinary open waits on for good), a device,
// a socket or a directory is refused at once, with the path and what it is.
TEST_F(TempDir, ReadWholeFileRefusesAnythingButARegularFileWithoutWaiting) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_FALSE(MkdirAll(dir_ + "/dir", 0700));
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir_ + "/sock";
  // Strictly less, so that a zero byte from `addr{}` is left after the copied path to end it.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding is what creates the socket's entry in the directory; nothing has to listen on it.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path, kind;
  };
  const Case cases[] = {{dir_ + "/fifo", "a FIFO"},
                        {dir_ + "/dir", "a directory"},
                        {sock_path, "a socket"},
                        {"/dev/null", "a character device"}};
  for (const Case& c : cases) {
    auto read = ReadWholeFile(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_TRUE(Is(read.error(), kErrNotRegularFile)) << c.path;
    EXPECT_EQ(read.error().Message(), "open " + c.path + ": not a regular file (" + c.kind + ")");
    // The refusal must come from the open itself, so callers that want only a descriptor get it
    // too.
    EXPECT_FALSE(OpenRegularFile(c.path)) << c.path;
  }
  close(sock);
}

TEST_F(TempDir, OpenRegularFileGivesABlockingDescriptorAndFollowsLinksUnlessTold) {
  std::ofstream(dir_ + "/f") << "hello";
  ASSERT_EQ(symlink((dir_ + "/f").c_str(), (dir_ + "/link").c_str()), 0);
  Result<UniqueFd> fd = OpenRegularFile(dir_ + "/f");
  ASSERT_TRUE(fd) << fd.error().Message();
  // A descriptor left in non-blocking mode would change how later reads and writes behave for the
  // caller, so the flag must be clear on return.
  EXPECT_EQ(fcntl(fd->Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd->Get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(ReadWholeFile(dir_ + "/link").value_or(""), "hello");
  // `O_NOFOLLOW` makes the system refuse a link in the last path component, even one that leads to
  // a regular file. The refusal must read like that of the other file kinds.
  auto nofollow = ReadWholeFile(dir_ + "/link", kMaxReadBytes, O_NOFOLLOW);
  ASSERT_FALSE(nofollow);
  EXPECT_EQ(nofollow.error().Message(),
            "open " + dir_ + "/link: not a regular file (a symbolic link)");
  // A link to a FIFO is refused like the FIFO itself.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir_ + "/fifo").c_str(), (dir_ + "/to-fifo").c_str()), 0);
  EXPECT_TRUE(Is(ReadWholeFile(dir_ + "/to-fifo").error(), kErrNotRegularFile));
}

TEST_F(TempDir, ReadWholeFileStopsAtItsLimit) {
  const std::string path = dir_ + "/big";
  struct Case {
    size_t size, limit;
    bool ok;
  };
  // The limit is inclusive: 10 bytes pass a limit of 10 and 11 do not. A limit of 0 means no bytes
  // at all, not unlimited. The larger sizes check that the limit also holds for content well
  // beyond a few bytes.
  const Case cases[] = {{0, 0, true},         {1, 0, false},          {10, 10, true},
                        {11, 10, false},      {200000, 200000, true}, {200001, 200000, false},
                        {70000, 65536, false}};
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::trunc) << std::string(c.size, 'x');
    auto read = ReadWholeFile(path, c.limit);
    EXPECT_EQ(read.has_value(), c.ok) << c.size << " of " << c.limit;
    if (read) {
      EXPECT_EQ(read->size(), c.size);
    } else {
      EXPECT_TRUE(Is(read.error(), kErrFileTooLarge));
    }
  }
  // One byte over, 1048577 in all. The message gives the limit in a readable unit, not the size of
  // the file.
  std::ofstream(path, std::ios::trunc) << std::string((size_t{1} << 20) + 1, 'x');
  EXPECT_EQ(ReadWholeFile(path, size_t{1} << 20).error().Message(),
            "read " + path + ": larger than 1 MiB");
}

TEST_F(TempDir, SyncDirSyncsDirectoriesAndFilesAndNamesMissingPath) {
  EXPECT_FALSE(SyncDir(dir_));
  std::ofstream(dir_ + "/f") << "x";
  EXPECT_FALSE(SyncDir(dir_ + "/f"));  // a file can be opened and flushed as well
  // The path appears in the message as it was passed, trailing slash included.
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
  // Unlike the `MkdirAll` test, this leaves the umask out: the file must have the requested mode,
  // and that of the second write, not the 0600 of the file it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(testing::CountEntries(dir_), 1);
}

TEST_F(TempDir, FailedAtomicWriteKeepsTarget) {
  std::string target = dir_ + "/sub/file";
  Error err = WriteFileAtomic(target, "x", 0600);  // directory missing
  EXPECT_TRUE(err);
  // A target that is a directory cannot be replaced: the old stays, no temporary left.
  ASSERT_FALSE(MkdirAll(dir_ + "/taken", 0750));
  // A regular file cannot be renamed over a directory, so this fails at a late step, when there
  // may be a temporary to clean up.
  EXPECT_TRUE(WriteFileAtomic(dir_ + "/taken", "x", 0600));
  // The one entry is `taken`. This also shows that the first write did not create `sub`.
  EXPECT_EQ(testing::CountEntries(dir_), 1);
}

TEST_F(TempDir, TempBesideIsNamedAfterItsTargetAndLeftForTheCaller) {
  const std::string target = dir_ + "/r.json";
  Result<std::string> tmp = WriteTempBeside(target, "bytes", 0600);
  ASSERT_TRUE(tmp) << tmp.error().Message();
  EXPECT_TRUE(tmp->starts_with(target + ".tmp.")) << *tmp;
  // There must be something after the prefix, since the bare prefix would be the same name for
  // each call.
  EXPECT_GT(tmp->size(), (target + ".tmp.").size());
  EXPECT_EQ(ReadWholeFile(*tmp).value(), "bytes");
  struct stat st;
  ASSERT_EQ(stat(tmp->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each call draws its own name.
  Result<std::string> other = WriteTempBeside(target, "more", 0600);
  ASSERT_TRUE(other);
  EXPECT_NE(*tmp, *other);
  // Both temporaries are still there and the target was never created: renaming or removing them
  // is up to the caller.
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
  // The link points at a directory outside the tree. A removal that followed it would delete
  // `keep`.
  ASSERT_EQ(::symlink(outside.Path().c_str(), (root + "/a/link").c_str()), 0);
  ASSERT_FALSE(RemoveAll(root));
  struct stat st;
  // `lstat` looks at the name itself, so a leftover dangling link would also count as still
  // present.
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
  // Two separate mounts are needed because a rename within one file system cannot produce `EXDEV`.
  // They are declared after `dir`, so they are destroyed before it.
  testing::TmpfsMount a(dir.Path() + "/a"), b(dir.Path() + "/b");
  // A refused mount skips the test, while a mount that failed in another way fails it at the next
  // assertion.
  if (a.Refused() || b.Refused()) GTEST_SKIP() << a.Refusal() << b.Refusal();
  ASSERT_TRUE(a.Mounted() && b.Mounted()) << a.Refusal() << b.Refusal();
  ASSERT_FALSE(MkdirAll(a.Path() + "/staged/sub", 0750));
  std::ofstream(a.Path() + "/staged/sub/f") << "x";
  ASSERT_FALSE(MkdirAll(a.Path() + "/full", 0750));
  // The entry matters: a directory may be renamed over an empty one, so without `held` the
  // `ENOTEMPTY` case would succeed.
  std::ofstream(a.Path() + "/full/held") << "x";
  std::ofstream(a.Path() + "/file") << "x";

  struct Case {
    std::string from, to;
    int code;
  };
  // Three cases share the source `staged`, so each relies on the refusals before it having left
  // the tree in place.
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
