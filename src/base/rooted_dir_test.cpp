/*
 * Exercises the rooted directory handle against a real temporary tree. The fixture builds a root
 * with two files and two links, both leading to a sibling directory that holds a secret file.
 * Tests call the handle with hostile or ordinary paths, then look at the tree through ordinary
 * paths to confirm what changed and that the sibling did not. Each test gets a fresh tree, so
 * removing or renaming things in one does not affect another.
 */
#include "base/rooted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/base.h"

namespace qov::base {
namespace {

using ::testing::ElementsAre;

void writeFile(const std::string& path, std::string_view content) {
  // The ASSERT macros return from the enclosing function, so they need a void helper; a failure
  // here ends the helper, not the calling test.
  ASSERT_TRUE((MkdirAll(DirName(path), 0755)).Ok());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(WriteAll(fd, content), 0);
  ::close(fd);
}

// Reads from the current position until end of file or an error, and leaves the descriptor open
// for its owner.
std::string readFd(const UniqueFd& fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

class RootedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path() + "/root";
    outside_ = tmp_.Path() + "/outside";
    writeFile(root_ + "/a.txt", "a");
    writeFile(root_ + "/sub/b.txt", "b");
    writeFile(outside_ + "/secret.txt", "secret");
    // One link leads to a file and one to a directory, so tests can place a link at the end of a
    // path or in the middle.
    ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (root_ + "/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/linkdir").c_str()), 0);
    Result<RootedDir> dir = RootedDir::Open(root_);
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    dir_ = std::move(*dir);
  }

  // Members are destroyed in reverse order, so the handle goes before the temporary directory it
  // points into.
  testing::TempDir tmp_;
  std::string root_, outside_;
  RootedDir dir_;
};

TEST_F(RootedDirTest, NoPathLeavesTheRoot) {
  // The last path would end up inside the root again; it is refused all the same, because ".." is
  // rejected without being evaluated.
  for (std::string_view rel :
       {"../outside/secret.txt", "/etc/passwd", "sub/../../outside/secret.txt", "sub/../a.txt"}) {
    Result<UniqueFd> f = dir_.OpenRead(rel);
    ASSERT_FALSE(f.has_value()) << rel;
    EXPECT_TRUE(Is(f.error(), kErrPathEscapes)) << f.error().Message();
    EXPECT_FALSE(dir_.CreateExclusive(rel, 0644).has_value()) << rel;
    EXPECT_TRUE(Is(dir_.MkdirAll(rel, 0755), kErrPathEscapes)) << rel;
  }
  // Links are never followed, neither at the end nor in the middle of a path.
  Result<UniqueFd> via_link = dir_.OpenRead("link.txt");
  ASSERT_FALSE(via_link.has_value());
  // ELOOP is the system's answer to O_NOFOLLOW meeting a link as the final component.
  EXPECT_EQ(Errno(via_link.error()), ELOOP);
  EXPECT_FALSE(dir_.OpenRead("linkdir/secret.txt").has_value());
  EXPECT_FALSE(dir_.CreateExclusive("linkdir/new.txt", 0644).has_value());
  EXPECT_FALSE(dir_.CreateExclusive("link.txt", 0644).has_value());
  EXPECT_FALSE((dir_.MkdirAll("linkdir/x", 0755)).Ok());
  // A failed call could still have left something behind, so the link's target directory is
  // checked for new entries as well.
  EXPECT_NE(::access((outside_ + "/new.txt").c_str(), F_OK), 0);
  EXPECT_NE(::access((outside_ + "/x").c_str(), F_OK), 0);
  // The "." and the empty component are dropped, leaving "sub" and "b.txt".
  Result<UniqueFd> ok = dir_.OpenRead("./sub//b.txt");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(readFd(*ok), "b");
}

// The system reads a name only up to a NUL byte, so "..\0" would be "..": every
// operation refuses such a path before it reaches the system, and nothing above the root
// is read, created or removed.
TEST_F(RootedDirTest, ANulBytePathIsRefusedByEveryOperation) {
  using namespace std::string_literals;
  // The s suffix keeps the full length. Built from a plain C string, the path would end at the NUL
  // and be just "..".
  const std::string climb = "..\0/outside/secret.txt"s;
  const std::string made = "..\0/made"s;
  const std::string nested = "sub/..\0/..\0/outside"s;
  auto refused = [](const Error& err) {
    // Looks for the four visible characters \x00, which shows that the message quotes the byte
    // rather than carrying it raw.
    return Is(err, kErrNulInPath) && err.Message().find("\\x00") != std::string::npos;
  };
  Result<UniqueFd> read = dir_.OpenRead(climb);
  // The streamed text is evaluated only when the assertion fails, which is when `read` holds a
  // descriptor to read from.
  ASSERT_FALSE(read.has_value()) << readFd(*read);
  EXPECT_TRUE(refused(read.error())) << read.error().Message();
  Result<UniqueFd> created = dir_.CreateExclusive(made, 0644);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(refused(created.error())) << created.error().Message();
  EXPECT_TRUE(refused(dir_.MkdirAll(made + "/x", 0755)));
  EXPECT_TRUE(refused(dir_.Mkdir(made, 0755)));
  Result<struct stat> st = dir_.Lstat(nested);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(refused(st.error())) << st.error().Message();
  Result<std::vector<RootedDir::DirEntry>> listed = dir_.List(nested);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(refused(listed.error()));
  Result<RootedDir> sub = dir_.OpenDir(nested);
  ASSERT_FALSE(sub.has_value());
  EXPECT_TRUE(refused(sub.error()));
  EXPECT_TRUE(refused(dir_.Remove(climb)));
  // RemoveAll forgives a missing item, so this shows that a refused path is not mistaken for one.
  EXPECT_TRUE(refused(dir_.RemoveAll(nested)));

  // Cut at the NUL, "..\0/made" would have become "../made", which is this location beside the
  // root.
  EXPECT_EQ(::access((tmp_.Path() + "/made").c_str(), F_OK), -1);
  EXPECT_EQ(::access((outside_ + "/secret.txt").c_str(), F_OK), 0);
  EXPECT_EQ(testing::CountEntries(tmp_.Path()), 2) << "root and outside only";
}

TEST_F(RootedDirTest, OpenReadRefusesWhatIsNotARegularFileWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  Result<UniqueFd> fifo = dir_.OpenRead("fifo");  // a blocking open would hang here
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(Is(fifo.error(), kErrNotRegularFile)) << fifo.error().Message();
  // The two refusals differ: "sub" is opened and then fails the file type check, while "" stands
  // for the root and is refused before any open.
  EXPECT_FALSE(dir_.OpenRead("sub").has_value());
  EXPECT_FALSE(dir_.OpenRead("").has_value());
  Result<UniqueFd> f = dir_.OpenRead("a.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(::fcntl(f->Get(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(RootedDirTest, CreateExclusiveNeverOverwrites) {
  Result<UniqueFd> f = dir_.CreateExclusive("sub/new.txt", 0640);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_EQ(WriteAll(f->Get(), "n"), 0);
  Result<UniqueFd> again = dir_.CreateExclusive("sub/new.txt", 0640);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(Errno(again.error()), EEXIST);
  // The first content must survive the refused second creation.
  EXPECT_EQ(ReadWholeFile(root_ + "/sub/new.txt").value_or(""), "n");
  Result<struct stat> st = dir_.Lstat("sub/new.txt");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_mode & 0777 & ~0022, 0640u & ~0022u);
  EXPECT_TRUE(S_ISLNK(dir_.Lstat("link.txt")->st_mode));
}

TEST_F(RootedDirTest, ListWalkAndRemoveAllStayInside) {
  ASSERT_TRUE((dir_.MkdirAll("deep/er/est", 0755)).Ok());
  ASSERT_TRUE((dir_.MkdirAll("deep/er", 0755)).Ok());  // existing is fine
  // Unlike MkdirAll, Mkdir reports a name that already exists.
  EXPECT_EQ(Errno(dir_.Mkdir("deep", 0755)), EEXIST);
  Result<std::vector<RootedDir::DirEntry>> top = dir_.List("");
  ASSERT_TRUE(top.has_value());
  std::vector<std::string> names;
  for (const auto& e : *top) names.push_back(e.name);
  // Byte order puts "link.txt" before "linkdir", because '.' (0x2e) sorts below 'd' (0x64).
  EXPECT_THAT(names, ElementsAre("a.txt", "deep", "link.txt", "linkdir", "sub"));
  // Index 3 is "linkdir". It points to a directory but must be listed as a link, since removal and
  // walking decide by type whether to descend.
  EXPECT_TRUE(S_ISLNK((*top)[3].type));

  std::vector<std::string> walked;
  Error walk = dir_.Walk([&](const std::string& rel, const struct stat&) {
    walked.push_back(rel);
    return Error{};
  });
  ASSERT_TRUE(walk.Ok()) << walk.Message();
  // Each directory comes just before its content, and nothing appears below "linkdir".
  EXPECT_THAT(walked, ElementsAre("a.txt", "deep", "deep/er", "deep/er/est", "link.txt", "linkdir",
                                  "sub", "sub/b.txt"));
  Error stop = Error::New("stop");
  // The very first item returns the error, and Walk must hand that same error back.
  EXPECT_TRUE(Is(dir_.Walk([&](const std::string&, const struct stat&) { return stop; }), stop));

  // A sub-directory holding a link to the outside: removing it removes the link only.
  ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/sub/out").c_str()), 0);
  ASSERT_TRUE((dir_.RemoveAll("sub")).Ok());
  EXPECT_FALSE(dir_.Lstat("sub").has_value());
  EXPECT_EQ(ReadWholeFile(outside_ + "/secret.txt").value_or(""), "secret");
  EXPECT_TRUE((dir_.RemoveAll("missing")).Ok());
  EXPECT_TRUE((dir_.RemoveAll("linkdir")).Ok());
  EXPECT_EQ(ReadWholeFile(outside_ + "/secret.txt").value_or(""), "secret");
  // The empty path names the root, which must be refused rather than emptied.
  EXPECT_FALSE((dir_.RemoveAll("")).Ok());
  EXPECT_TRUE((dir_.Remove("a.txt")).Ok());
  // An empty directory, so this covers the second, directory-removing attempt in Remove.
  EXPECT_TRUE((dir_.Remove("deep/er/est")).Ok());
}

TEST_F(RootedDirTest, HandleKeepsSeeingTheDirectoryItOpened) {
  Result<RootedDir> sub = dir_.OpenDir("sub");
  ASSERT_TRUE(sub.has_value());
  EXPECT_FALSE(dir_.OpenDir("linkdir").has_value());
  // The open handle stays with the directory itself, now called "moved", while the next line puts
  // a different one under the old name.
  ASSERT_EQ(::rename((root_ + "/sub").c_str(), (tmp_.Path() + "/moved").c_str()), 0);
  writeFile(root_ + "/sub/b.txt", "impostor");
  Result<UniqueFd> f = sub->OpenRead("b.txt");
  ASSERT_TRUE(f.has_value());
  // Reading "impostor" here would mean that the handle had looked its path up again.
  EXPECT_EQ(readFd(*f), "b");
  EXPECT_TRUE((sub->Close()).Ok());
  // The first call gave up the descriptor, so this one finds nothing to close and still succeeds.
  EXPECT_TRUE((sub->Close()).Ok());
}

}  // namespace
}  // namespace qov::base
