#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"

#include "testing/base.h"

namespace qov::base {
namespace {

using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "file_lock_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

// Another process that takes the lock and keeps it until told to let go.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    const char* p = path.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here.
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(p, O_RDONLY | O_CREAT, 0600);
      char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 0;
    while (::read(ready[0], &ok, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    held_ = ok == 'y';
  }
  ~LockHolder() { Release(); }

  bool Held() const { return held_; }
  // Ends the holder (closing its release pipe) and reaps it.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(FileLockTest, SecondOpenInSameProcessIsBusy) {
  Result<FileLock> first = FileLock::TryLock(path_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Held());
  EXPECT_EQ(first->Path(), path_);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<FileLock> second = FileLock::TryLock(path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrLockBusy));
  EXPECT_EQ(second.error().Message(), "lock held by another process");

  first->Unlock();
  EXPECT_FALSE(first->Held());
  first->Unlock();  // again: nothing
  EXPECT_TRUE(FileLock::TryLock(path_));
}

TEST_F(FileLockTest, OwnershipMovesAndDestructionReleases) {
  {
    FileLock kept;
    {
      Result<FileLock> taken = FileLock::TryLock(path_);
      ASSERT_TRUE(taken);
      kept = std::move(*taken);
    }  // the moved-from lock is gone; the lock must not be
    EXPECT_TRUE(kept.Held());
    EXPECT_TRUE(Is(FileLock::TryLock(path_).error(), kErrLockBusy));

    // Assigning over a held lock releases the old one.
    Result<FileLock> other = FileLock::TryLock(dir_ + "/other.lock");
    ASSERT_TRUE(other);
    kept = std::move(*other);
    EXPECT_TRUE(FileLock::TryLock(path_));
    EXPECT_TRUE(Is(FileLock::TryLock(dir_ + "/other.lock").error(), kErrLockBusy));
  }
  EXPECT_TRUE(FileLock::TryLock(dir_ + "/other.lock"));
}

TEST_F(FileLockTest, OtherFailuresEndAtOnceWithThePath) {
  const std::string missing = dir_ + "/no/such/dir/x.lock";
  Result<FileLock> lock = FileLock::TryLock(missing);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(Is(lock.error(), kErrLockBusy));
  EXPECT_EQ(Errno(lock.error()), ENOENT);
  EXPECT_EQ(lock.error().Message(), "open " + missing + ": no such file or directory");

  // Not retried until the deadline: the first failure is the answer.
  auto [ctx, cancel] = WithTimeout(Context(), 60s);
  Result<FileLock> waited = FileLock::Acquire(ctx, missing, 10ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(Errno(waited.error()), ENOENT);
  EXPECT_FALSE(ctx.Done());
  cancel();
}

TEST_F(FileLockTest, HeldByAnotherProcess) {
  LockHolder holder(path_);
  ASSERT_TRUE(holder.Held());

  Result<FileLock> busy = FileLock::TryLock(path_);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), kErrLockBusy));

  {
    auto [ctx, cancel] = WithTimeout(Context(), 50ms);
    Result<FileLock> timed_out = FileLock::Acquire(ctx, path_, 10ms);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(Is(timed_out.error(), kErrDeadlineExceeded));
    EXPECT_EQ(timed_out.error().Message(), "context deadline exceeded");
    cancel();
  }
  {
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    Result<FileLock> canceled = FileLock::Acquire(ctx, path_, 10ms);
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(Is(canceled.error(), kErrCanceled));
  }

  // A waiter gets the lock once the holder lets go.
  auto [ctx, cancel] = WithTimeout(Context(), 60s);
  std::optional<Result<FileLock>> acquired;
  std::thread waiter([&, &ctx = ctx] { acquired = FileLock::Acquire(ctx, path_, 5ms); });
  holder.Release();
  waiter.join();
  ASSERT_TRUE(acquired.has_value());
  ASSERT_TRUE(*acquired) << acquired->error().Message();
  EXPECT_TRUE((*acquired)->Held());
  cancel();
}

// A FIFO in place of the lock file would hold an ordinary open, and the caller, for good.
TEST_F(FileLockTest, ALockFileThatIsNotARegularFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  for (bool existing : {false, true}) {
    Result<FileLock> lock = existing ? FileLock::TryLockExisting(path_) : FileLock::TryLock(path_);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(Is(lock.error(), kErrNotRegularFile));
    EXPECT_EQ(lock.error().Message(), "open " + path_ + ": not a regular file");
  }
  Result<FileLock> waited = FileLock::Acquire(Context::Background(), path_, 1ms);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), kErrNotRegularFile));
}

TEST_F(FileLockTest, ExistingLockFileIsNeverCreated) {
  Result<FileLock> missing = FileLock::TryLockExisting(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Errno(missing.error()), ENOENT);
  EXPECT_NE(::access(path_.c_str(), F_OK), 0) << "the lock file was created";

  {
    LockHolder holder(path_);
    ASSERT_TRUE(holder.Held());
    Result<FileLock> busy = FileLock::TryLockExisting(path_);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(Is(busy.error(), kErrLockBusy));
  }
  Result<FileLock> lock = FileLock::TryLockExisting(path_);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_TRUE(Is(FileLock::TryLock(path_).error(), kErrLockBusy));
  EXPECT_FALSE(lock->Release());
  EXPECT_FALSE(lock->Held());
  EXPECT_FALSE(lock->Release());  // again: nothing to let go
  EXPECT_TRUE(FileLock::TryLock(path_));
}

}  // namespace
}  // namespace qov::base

namespace qov::base {
namespace {

TEST(FileLockReleaseTest, AFailureToLetGoIsReturnedAndTheLockIsGone) {
  qov::base::testing::TempDir tmp;
  const std::string path = tmp.Path() + "/x.lock";
  Result<FileLock> lock = FileLock::TryLock(path);
  ASSERT_TRUE(lock);
  // Someone closed the descriptor under the lock: unlocking it fails.
  for (int fd = 3; fd < 1024; ++fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, n) == path) ::close(fd);
  }
  Error err = lock->Release();
  EXPECT_EQ(err.Message(), "flock " + path + ": bad file descriptor");
  EXPECT_FALSE(lock->Held());
  EXPECT_FALSE(lock->Release());  // nothing held any more
}

TEST(FileLockReleaseTest, NotAcquiredIsASentinel) {
  // Callers wrap it with what they were locking and still recognise it.
  Error wrapped = Wrap(kErrLockNotAcquired, "acquiring config lock");
  EXPECT_TRUE(Is(wrapped, kErrLockNotAcquired));
  EXPECT_FALSE(Is(wrapped, kErrLockBusy));
  EXPECT_EQ(wrapped.Message(), "acquiring config lock: lock not acquired");
}

}  // namespace
}  // namespace qov::base
