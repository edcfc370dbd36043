#include "base/sigpipe.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "base/writer.h"

namespace qov::base {
namespace {

// How `body` ends in a child of its own, with SIGPIPE at its default action (what qov
// runs with, whatever the test runner's is): its exit code, or 128 + the signal that
// ended it.
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The write end of a pipe whose reader is closed already.
int readerlessPipe() {
  int fds[2];
  if (pipe(fds) != 0) _exit(10);
  close(fds[0]);
  return fds[1];
}

bool sigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// 0 is a clean exit after the write failed with EPIPE, and nothing left pending.
int writeToAGoneReader(bool guarded) {
  int fd = readerlessPipe();
  int code = 0;
  {
    std::optional<SigpipeGuard> guard;
    if (guarded) guard.emplace();
    ssize_t n = write(fd, "x", 1);
    if (n != -1 || errno != EPIPE) code = 11;
    if (guard) guard->Raised();
  }
  if (sigpipePending()) code = 12;
  return code;
}

TEST(SigpipeGuardTest, AWriteToAGoneReaderFailsWithEpipeInsteadOfEndingTheProcess) {
  EXPECT_EQ(inChild([] { return writeToAGoneReader(false); }), 128 + SIGPIPE);
  EXPECT_EQ(inChild([] { return writeToAGoneReader(true); }), 0);
}

TEST(SigpipeGuardTest, ASignalPendingFromBeforeStaysPending) {
  EXPECT_EQ(inChild([] {
              sigset_t pipe_set;
              sigemptyset(&pipe_set);
              sigaddset(&pipe_set, SIGPIPE);
              pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
              raise(SIGPIPE);  // pending, blocked
              {
                SigpipeGuard guard;
                guard.Raised();
              }
              return sigpipePending() ? 0 : 1;
            }),
            0);
}

// The process's own messages go to a writer: one whose reader has gone drops them.
TEST(SigpipeGuardTest, AnFdWriterWhoseReaderHasGoneDropsTheText) {
  EXPECT_EQ(inChild([] {
              FdWriter(readerlessPipe()).Write("a log line\n");
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace qov::base
