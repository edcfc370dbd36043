#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal.h"

namespace qov::base {
namespace {

using namespace std::chrono_literals;

constexpr int kPatienceMs = 30000;  // only so that a broken child cannot hang the run

// Reads until EOF (or, with `until_newline`, through the first newline).
std::string ReadFd(int fd, bool until_newline = false) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kPatienceMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "no end of output";
      return out;
    }
    ssize_t r = ::read(fd, buf, until_newline ? 1 : sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.append(buf, size_t(r));
    if (until_newline && out.back() == '\n') return out;
  }
}

void WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(size_t(n));
  }
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status text.
std::string StatusField(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t start = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

// A /proc file read whole; "" once the process is gone, which can happen between the
// open and the read (a stream would throw there).
std::string ReadProcFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

std::string ProcStatus(int pid) { return ReadProcFile("/proc/" + std::to_string(pid) + "/status"); }

bool SignalBit(const std::string& status, const std::string& field, int sig) {
  std::string mask = StatusField(status, field);
  return !mask.empty() && (std::stoull(mask, nullptr, 16) & (1ull << (sig - 1))) != 0;
}

// Waits for a state another process reaches on its own time (a child that has not yet
// named itself or set its traps); false after the patience runs out.
bool Eventually(const std::function<bool()>& reached) {
  for (int waited = 0; waited < kPatienceMs; waited += 5) {
    if (reached()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return reached();
}

bool HasUnreapedChildren() {
  int rc = ::waitpid(-1, nullptr, WNOHANG);
  return !(rc < 0 && errno == ECHILD);
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "process_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

TEST_F(ProcessTest, PipesCarryInputAndOutput) {
  Result<Process> p = Process::Start({.path = "cat",
                                      .stdin_mode = StdioMode::kPipe,
                                      .stdout_mode = StdioMode::kPipe,
                                      .stderr_mode = StdioMode::kNull});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_GT(p->Pid(), 0);
  EXPECT_FALSE(p->Stderr().Valid());
  // A transport takes the ends over.
  UniqueFd in = std::move(p->Stdin());
  UniqueFd out = std::move(p->Stdout());
  EXPECT_FALSE(p->Stdout().Valid());
  EXPECT_TRUE(::fcntl(in.Get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(out.Get(), F_GETFD) & FD_CLOEXEC);

  WriteFd(in.Get(), "hello\nworld\n");
  in.Reset();
  EXPECT_EQ(ReadFd(out.Get()), "hello\nworld\n");
  Result<ExitStatus> st = p->Wait(Context());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(st->String(), "exit status 0");
}

TEST_F(ProcessTest, ExitStatusOfCodesAndSignals) {
  struct Case {
    std::string script;
    int code, signal;
    std::string text;
  };
  const Case cases[] = {
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -USR1 $$", -1, SIGUSR1, "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    Result<Process> p = Process::Start({.path = "/bin/sh", .args = {"-c", c.script}});
    ASSERT_TRUE(p) << p.error().Message();
    Result<ExitStatus> st = p->Wait(Context());
    ASSERT_TRUE(st) << c.script;
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signal, c.signal) << c.script;
    EXPECT_EQ(st->Exited(), c.signal == 0);
    EXPECT_EQ(st->String(), c.text);
  }
  EXPECT_EQ((ExitStatus{.code = -1, .signal = SIGABRT, .core_dumped = true}).String(),
            "signal: aborted (core dumped)");
  EXPECT_EQ((ExitStatus{.code = -1, .signal = SIGRTMIN + 2}).String(),
            "signal: signal " + std::to_string(SIGRTMIN + 2));
}

TEST_F(ProcessTest, FailuresToStartAreErrors) {
  const std::string plain = WriteFile("plain", "data\n", 0644);
  const std::string garbage = WriteFile("garbage", "\x01\x02\x03\x04not a program\n", 0755);
  struct Case {
    ProcessSpec command;
    std::string error;
    int errno_code;
  };
  const Case cases[] = {
      {{.path = "/nonexistent/qov-prog"},
       "starting /nonexistent/qov-prog: no such file or directory",
       ENOENT},
      {{.path = "qov-no-such-program"},
       "starting qov-no-such-program: executable file not found in $PATH",
       ENOENT},
      {{.path = plain}, "starting " + plain + ": permission denied", EACCES},
      // Only the exec itself finds this one: the child's failure must come back.
      {{.path = garbage}, "starting " + garbage + ": exec format error", ENOEXEC},
      {{.path = "/bin/true", .dir = dir_ + "/missing"},
       "starting /bin/true: chdir " + dir_ + "/missing: no such file or directory",
       ENOENT},
  };
  for (const Case& c : cases) {
    Result<Process> p = Process::Start(c.command);
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().Message(), c.error);
    EXPECT_EQ(Errno(p.error()), c.errno_code) << c.error;

    Error detached = StartDetached(c.command);
    EXPECT_EQ(detached.Message(), c.error);
    EXPECT_EQ(Errno(detached), c.errno_code) << c.error;
  }
  EXPECT_FALSE(HasUnreapedChildren());
  EXPECT_TRUE(StartDetached({.path = "/bin/true", .stdout_mode = StdioMode::kPipe}));
}

// Runs Start in a forked child whose descriptor limit leaves `free_fds` numbers open
// after the report pipe, so that the pipe for a chosen stream is the one that fails.
// Returns the error's text, "+" prepended when it matches kErrCreatingPipe.
std::string startWithFreeDescriptors(int free_fds) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "report pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(report[1], 3) < 0) ::_exit(2);
    ::close_range(4, ~0U, 0);
    const rlim_t limit = 4 + free_fds;
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    Result<Process> p = Process::Start({.path = "/bin/true",
                                        .stdin_mode = StdioMode::kPipe,
                                        .stdout_mode = StdioMode::kPipe,
                                        .stderr_mode = StdioMode::kPipe});
    std::string text =
        p ? "started" : (Is(p.error(), kErrCreatingPipe) ? "+" : "") + p.error().Message();
    (void)!::write(3, text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST_F(ProcessTest, APipeThatCannotBeMadeNamesItsStream) {
  // Start itself takes three descriptors (the null device and its status pipe) before
  // the streams' pipes, which it makes for output, input and errors in that order.
  struct Case {
    int free_fds;
    std::string text;
  };
  const Case cases[] = {
      {3, "+creating stdout pipe: too many open files"},
      {5, "+creating stdin pipe: too many open files"},
      {7, "+creating stderr pipe: too many open files"},
  };
  for (const Case& c : cases) EXPECT_EQ(startWithFreeDescriptors(c.free_fds), c.text);
  // With room for every pipe (and the exec), the child starts.
  EXPECT_EQ(startWithFreeDescriptors(16), "started");
}

TEST_F(ProcessTest, PathAndEnvironmentComeFromTheSpec) {
  WriteFile("qov-tool", "#!/bin/sh\necho \"$GREETING ${HOME-unset} $# $0\"\n", 0755);
  // An entry that is not executable comes first: the search goes on past it.
  std::filesystem::create_directory(dir_ + "/first");
  WriteFile("first/qov-tool", "not executable\n", 0644);
  Result<Process> p = Process::Start(
      {.path = "qov-tool",
       .args = {"a", "b c"},
       .env = std::vector<std::string>{"PATH=" + dir_ + "/first:" + dir_, "GREETING=hi"},
       .stdout_mode = StdioMode::kPipe});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(ReadFd(p->Stdout().Get()), "hi unset 2 " + dir_ + "/qov-tool\n");
  Result<ExitStatus> st = p->Wait(Context());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

TEST_F(ProcessTest, DirSetsTheWorkingDirectory) {
  Result<Process> p =
      Process::Start({.path = "pwd", .args = {"-P"}, .dir = dir_, .stdout_mode = StdioMode::kPipe});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(ReadFd(p->Stdout().Get()), dir_ + "\n");
  ASSERT_TRUE(p->Wait(Context()));
}

TEST_F(ProcessTest, WaitEndsWithItsContextAndTheChildCanBeWaitedAgain) {
  Result<Process> p = Process::Start({.path = "sleep", .args = {"30"}});
  ASSERT_TRUE(p) << p.error().Message();
  {
    auto [ctx, cancel] = WithTimeout(Context(), 30ms);
    Result<ExitStatus> st = p->Wait(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
    cancel();
  }
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::thread canceller([cancel = cancel] { cancel(); });
    Result<ExitStatus> st = p->Wait(ctx);
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrCanceled));
  }
  EXPECT_FALSE(p->TryWait());

  ASSERT_FALSE(p->Signal(SIGTERM));
  Result<ExitStatus> st = p->Wait(Context());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->signal, SIGTERM);
  // Reaped once; the status stays.
  Result<ExitStatus> again = p->Wait(Context());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGTERM);
  ASSERT_TRUE(p->TryWait());
  EXPECT_EQ(p->TryWait()->signal, SIGTERM);
  EXPECT_TRUE(Is(p->Signal(SIGTERM), kErrProcessDone));
  EXPECT_TRUE(Is(p->SignalGroup(SIGTERM), kErrProcessDone));
}

// The threads of this process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ProcessTest, OnExitReportsTheStatusOnceWithoutAThreadPerChild) {
  constexpr int kChildren = 20;
  std::vector<Process> procs;
  for (int i = 0; i < kChildren; ++i) {
    // Each child waits for its own input to close, so all are running at once.
    Result<Process> p = Process::Start({.path = "/bin/sh",
                                        .args = {"-c", "read x; exit " + std::to_string(i)},
                                        .stdin_mode = StdioMode::kPipe});
    ASSERT_TRUE(p) << p.error().Message();
    procs.push_back(std::move(*p));
  }
  struct Seen {
    std::mutex mu;
    std::vector<int> codes;  // by child, -2 until told
    int calls = 0;
  } seen;
  seen.codes.assign(kChildren, -2);
  Signal all;
  const int threads_before = ThreadCount();
  for (int i = 0; i < kChildren; ++i) {
    ASSERT_FALSE(procs[i].OnExit([&, i](Result<ExitStatus> st) {
      ASSERT_TRUE(st) << st.error().Message();
      std::lock_guard lock(seen.mu);
      seen.codes[i] = st->code;
      if (++seen.calls == kChildren) all.Close();
    }));
  }
  // At most the poller's own thread joined us, however many children are watched.
  EXPECT_LE(ThreadCount(), threads_before + 1);
  for (Process& p : procs) p.Stdin().Reset();
  ASSERT_FALSE(all.Wait(WithTimeout(Context(), std::chrono::milliseconds(kPatienceMs)).ctx));
  for (int i = 0; i < kChildren; ++i) {
    // Reaped by the watch: every later wait gives the same status at once.
    EXPECT_EQ(procs[i].TryWait().value_or(ExitStatus{}).code, i);
    Result<ExitStatus> st = procs[i].Wait(Context());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, i);
  }
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.calls, kChildren);
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(seen.codes[i], i);
}

TEST_F(ProcessTest, OnExitAfterTheChildWasReapedRunsAtOnce) {
  Result<Process> p = Process::Start({.path = "/bin/sh", .args = {"-c", "exit 4"}});
  ASSERT_TRUE(p) << p.error().Message();
  Result<ExitStatus> st = p->Wait(Context());
  ASSERT_TRUE(st);
  std::optional<int> code;
  ASSERT_FALSE(p->OnExit([&](Result<ExitStatus> got) { code = got ? got->code : -9; }));
  EXPECT_EQ(code, 4);

  // Reaped by TryWait alone, so the poller never saw this child end.
  Result<Process> q = Process::Start({.path = "/bin/sh", .args = {"-c", "exit 5"}});
  ASSERT_TRUE(q) << q.error().Message();
  std::optional<ExitStatus> tried;
  for (int i = 0; i < 3000 && !tried; ++i) {
    tried = q->TryWait();
    if (!tried) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(tried);
  std::optional<int> code_q;
  ASSERT_FALSE(q->OnExit([&](Result<ExitStatus> got) { code_q = got ? got->code : -9; }));
  EXPECT_EQ(code_q, 5);
}

TEST_F(ProcessTest, ConcurrentWaitersAndTryWaitSeeOneStatus) {
  Result<Process> p = Process::Start({.path = "sleep", .args = {"30"}});
  ASSERT_TRUE(p) << p.error().Message();
  std::vector<Result<ExitStatus>> got(4, Fail(Error::New("not returned")));
  std::vector<std::thread> waiters;
  for (auto& r : got) waiters.emplace_back([&] { r = p->Wait(Context()); });
  ASSERT_FALSE(p->Signal(SIGKILL));
  // Whoever reaps first, the others are woken with the same status.
  std::optional<ExitStatus> tried;
  for (int i = 0; i < 3000 && !tried; ++i) {
    tried = p->TryWait();
    if (!tried) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& t : waiters) t.join();
  ASSERT_TRUE(tried);
  EXPECT_EQ(tried->signal, SIGKILL);
  for (auto& r : got) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->signal, SIGKILL);
  }
}

TEST_F(ProcessTest, AnExitCallbackMayDropItsProcess) {
  auto owned = std::make_unique<std::optional<Process>>();
  Result<Process> p = Process::Start({.path = "/bin/sh", .args = {"-c", "exit 0"}});
  ASSERT_TRUE(p) << p.error().Message();
  owned->emplace(std::move(*p));
  Signal dropped;
  ASSERT_FALSE((*owned)->OnExit([&](Result<ExitStatus>) {
    owned->reset();
    dropped.Close();
  }));
  ASSERT_FALSE(dropped.Wait(WithTimeout(Context(), std::chrono::milliseconds(kPatienceMs)).ctx));
  EXPECT_FALSE(HasUnreapedChildren());
}

TEST_F(ProcessTest, DroppingAProcessBeforeItEndsDropsItsExitCallback) {
  std::atomic<int> calls{0};
  {
    Result<Process> p = Process::Start({.path = "sleep", .args = {"30"}});
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_FALSE(p->OnExit([&](Result<ExitStatus>) { ++calls; }));
  }
  // The drop killed and reaped the child; give a stray callback the time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(HasUnreapedChildren());
}

TEST_F(ProcessTest, NewSessionGivesTheChildItsOwnGroup) {
  Result<Process> own = Process::Start({.path = "sleep", .args = {"30"}});
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(::getsid(own->Pid()), own->Pid());
  EXPECT_EQ(::getpgid(own->Pid()), own->Pid());
  ASSERT_FALSE(own->SignalGroup(SIGKILL));
  Result<ExitStatus> st = own->Wait(Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);

  Result<Process> shared = Process::Start({.path = "sleep", .args = {"30"}, .new_session = false});
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ(::getpgid(shared->Pid()), ::getpgrp());
  // No group of its own: refused, and nothing (our own group included) is signalled.
  Error err = shared->SignalGroup(SIGKILL);
  EXPECT_TRUE(err);
  EXPECT_FALSE(Is(err, kErrProcessDone));
  EXPECT_FALSE(shared->TryWait());
  ASSERT_FALSE(shared->Signal(SIGKILL));
  ASSERT_TRUE(shared->Wait(Context()));
}

// Run a program that reports its own signal state, with this process ignoring SIGTERM
// and this thread blocking SIGUSR1; the child must have neither.
class SignalStateTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old_term_), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask_), 0);
  }
  void TearDown() override {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ProcessTest::TearDown();
  }

  static void ExpectCleanSignals(const std::string& status) {
    EXPECT_EQ(StatusField(status, "SigBlk"), "0000000000000000") << status;
    EXPECT_EQ(StatusField(status, "SigIgn"), "0000000000000000") << status;
  }

  struct sigaction old_term_ {};
  sigset_t old_mask_;
};

TEST_F(SignalStateTest, StartedChildHasDefaultSignals) {
  Result<Process> p = Process::Start(
      {.path = "cat", .args = {"/proc/self/status"}, .stdout_mode = StdioMode::kPipe});
  ASSERT_TRUE(p) << p.error().Message();
  ExpectCleanSignals(ReadFd(p->Stdout().Get()));
  ASSERT_TRUE(p->Wait(Context()));
}

TEST_F(SignalStateTest, DetachedChildHasDefaultSignalsAndAnotherParent) {
  // The detached child writes to our stdout (kInherit), pointed at a pipe meanwhile.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::fflush(stdout);
  UniqueFd saved(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved);
  ASSERT_EQ(::dup2(write_end.Get(), 1), 1);
  Error err = StartDetached(
      {.path = "cat", .args = {"/proc/self/status"}, .stdout_mode = StdioMode::kInherit});
  ::dup2(saved.Get(), 1);
  write_end.Reset();
  ASSERT_FALSE(err) << err.Message();
  // The middle process was reaped at once; the program is not our child.
  EXPECT_FALSE(HasUnreapedChildren());
  std::string status = ReadFd(read_end.Get());
  ExpectCleanSignals(status);
  EXPECT_NE(StatusField(status, "PPid"), std::to_string(::getpid()));
  EXPECT_NE(StatusField(status, "PPid"), "");
}

TEST_F(ProcessTest, DroppingAProcessKillsItsGroupAndReapsIt) {
  std::optional<Result<Process>> p = Process::Start({.path = "/bin/sh",
                                                     .args = {"-c", "sleep 30 & echo $!; wait"},
                                                     .stdout_mode = StdioMode::kPipe});
  ASSERT_TRUE(*p) << (*p).error().Message();
  const int pid = (**p).Pid();
  const std::string line = ReadFd((**p).Stdout().Get(), /*until_newline=*/true);
  const int grandchild = std::atoi(line.c_str());
  ASSERT_GT(grandchild, 0) << line;
  UniqueFd grandchild_fd(int(::syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(grandchild_fd);

  p.reset();
  // Reaped: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The background job in its group was killed too.
  pollfd pfd{grandchild_fd.Get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, kPatienceMs), 1);
}

// The processes whose process group is `pgid`, zombies left out.
std::vector<int> LiveMembersOf(int pgid) {
  std::vector<int> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = ReadProcFile(entry.path() / "stat");
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') members.push_back(std::atoi(name.c_str()));
  }
  return members;
}

TEST_F(ProcessTest, GroupTiedToItsOwnerDiesWithTheProcessEvenAfterTheLeaderWasReaped) {
  std::optional<Result<Process>> p = Process::Start({.path = "/bin/sh",
                                                     .args = {"-c", "sleep 30 & echo $!"},
                                                     .stdout_mode = StdioMode::kPipe,
                                                     .kill_group_with_owner = true});
  ASSERT_TRUE(*p) << (*p).error().Message();
  const int pgid = (**p).Pid();
  const int grandchild = std::atoi(ReadFd((**p).Stdout().Get(), true).c_str());
  ASSERT_GT(grandchild, 0);
  UniqueFd grandchild_fd(int(::syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(grandchild_fd);
  Result<ExitStatus> st = (**p).Wait(Context());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  // The leader is gone; what it left behind and the watchdog still hold the group.
  pollfd pfd{grandchild_fd.Get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  EXPECT_EQ(LiveMembersOf(pgid).size(), 2u);

  p.reset();
  EXPECT_EQ(::poll(&pfd, 1, kPatienceMs), 1);
}

TEST_F(ProcessTest, GroupWatchdogIgnoresGroupSignalsAndHoldsNoDescriptorOfOurs) {
  // Pipes to another child are open while the tied child (and its watchdog) is forked.
  Result<Process> cat = Process::Start(
      {.path = "cat", .stdin_mode = StdioMode::kPipe, .stdout_mode = StdioMode::kPipe});
  ASSERT_TRUE(cat) << cat.error().Message();
  std::optional<Result<Process>> tied = Process::Start(
      {.path = "/bin/sh", .args = {"-c", "trap '' TERM; sleep 30"}, .kill_group_with_owner = true});
  ASSERT_TRUE(*tied) << (*tied).error().Message();
  const int pgid = (**tied).Pid();

  // Our end of cat's input is the only one: closing it ends cat.
  cat->Stdin().Reset();
  EXPECT_EQ(ReadFd(cat->Stdout().Get()), "");
  ASSERT_TRUE(cat->Wait(Context()));

  // The watchdog is a member of the group. A SIGTERM to the group reaches it and stays
  // pending there: it is blocked. The watchdog names itself, and the shell sets its trap,
  // after the start has returned: wait for both, and for the watchdog to sit in its read.
  int watchdog = -1;
  ASSERT_TRUE(Eventually([&] {
    for (int pid : LiveMembersOf(pgid)) {
      std::string status = ProcStatus(pid);
      if (status.starts_with("Name:\tgroup-watchdog\n") &&
          StatusField(status, "State").starts_with("S"))
        watchdog = pid;
    }
    return watchdog > 0;
  }));
  ASSERT_TRUE(Eventually([&] { return SignalBit(ProcStatus(pgid), "SigIgn", SIGTERM); }))
      << ProcStatus(pgid);
  std::vector<UniqueFd> member_fds;
  for (int pid : LiveMembersOf(pgid))
    member_fds.emplace_back(int(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_FALSE((**tied).SignalGroup(SIGTERM));
  std::string status = ProcStatus(watchdog);
  EXPECT_TRUE(SignalBit(status, "ShdPnd", SIGTERM)) << status;
  EXPECT_EQ(StatusField(status, "State").substr(0, 1), "S") << status;
  EXPECT_FALSE((**tied).TryWait());  // the shell traps it

  tied.reset();
  for (UniqueFd& fd : member_fds) {
    if (!fd) continue;  // already gone
    pollfd pfd{fd.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, kPatienceMs), 1);
  }
  EXPECT_TRUE(LiveMembersOf(pgid).empty());
}

TEST_F(ProcessTest, GroupWatchdogNeedsASessionOfItsOwn) {
  Result<Process> p =
      Process::Start({.path = "true", .new_session = false, .kill_group_with_owner = true});
  EXPECT_FALSE(p);
  EXPECT_TRUE(StartDetached({.path = "true", .kill_group_with_owner = true}));
}

TEST(LookPathTest, FindsBareNamesInTheGivenPath) {
  Result<std::string> sh = LookPath("sh", "/nonexistent:/bin");
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_EQ(*sh, "/bin/sh");
  EXPECT_EQ(Errno(LookPath("sh", "/nonexistent").error()), ENOENT);
  EXPECT_EQ(*LookPath("./anything", "/nonexistent"), "./anything");  // a path is not searched
}

}  // namespace
}  // namespace qov::base
