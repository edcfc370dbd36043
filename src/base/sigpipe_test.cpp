#include "base/sigpipe.h"

#include "base/writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qov::base {
namespace {

// Writes to a pipe whose reader is closed, in a child of its own: how the child ends
// tells whether the write ended the process. 0 is a clean exit after an EPIPE failure.
int childWritingToAClosedPipe(bool guarded) {
  pid_t pid = fork();
  if (pid == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(10);
    close(fds[0]);
    // The test runner's disposition may be anything; the default is what qov runs with.
    signal(SIGPIPE, SIG_DFL);
    int code = 0;
    {
      SigpipeGuard* guard = guarded ? new SigpipeGuard : nullptr;
      ssize_t n = write(fds[1], "x", 1);
      if (n != -1 || errno != EPIPE) code = 11;
      if (guard) guard->Raised();
      delete guard;
    }
    // The guard took its signal back: nothing is pending once it has gone.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) code = 12;
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(SigpipeGuardTest, AWriteToAGoneReaderFailsWithEpipeInsteadOfEndingTheProcess) {
  EXPECT_EQ(childWritingToAClosedPipe(false), 128 + SIGPIPE);
  EXPECT_EQ(childWritingToAClosedPipe(true), 0);
}

TEST(SigpipeGuardTest, ASignalPendingFromBeforeStaysPending) {
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    raise(SIGPIPE);  // pending, blocked
    {
      SigpipeGuard guard;
      guard.Raised();
    }
    sigset_t pending;
    sigpending(&pending);
    _exit(sigismember(&pending, SIGPIPE) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The process's own messages go to a writer: one whose reader has gone drops them.
TEST(SigpipeGuardTest, AnFdWriterWhoseReaderHasGoneDropsTheText) {
  pid_t pid = fork();
  if (pid == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(10);
    close(fds[0]);
    signal(SIGPIPE, SIG_DFL);
    FdWriter(fds[1]).Write("a log line\n");
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace qov::base
