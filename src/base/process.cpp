#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/check.h"
#include "base/poller.h"
#include "base/signal.h"

namespace qov::base {

const Error kErrProcessDone = Error::New("os: process already finished");
const Error kErrCreatingPipe = Error::New("creating pipe");

namespace {

// glibc 2.36 declares these without C linkage, so its wrappers cannot be linked from C++.
int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Signal texts as Go's syscall.Signal.String gives them: the C library's descriptions
// with a lower-case first letter ("killed", "terminated", "user defined signal 1").
std::string signalText(int sig) {
  const char* text = sigdescr_np(sig);
  if (text == nullptr) return fmt::format("signal {}", sig);
  std::string s = text;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// execvp's search, done in the parent so that the PATH of the child's environment can
// be used and a miss is reported before anything is started.
Result<std::string> lookPath(const ProcessSpec& command) {
  std::optional<std::string> path_var;
  if (command.env) {
    for (const std::string& entry : *command.env)
      if (entry.starts_with("PATH=")) path_var = entry.substr(5);  // the last one wins
  }
  return LookPath(command.path, std::move(path_var));
}

// The child would fail its chdir with the same errno; checking here gives the error
// the directory's name.
Error checkDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return PathError("chdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return PathError("chdir", dir, ENOTDIR);
  return {};
}

// Moves a descriptor above 0..2, so that a dup2 onto a standard stream in the child
// never meets it (dup2 of a descriptor onto itself would keep its close-on-exec flag).
Error raiseFd(UniqueFd& fd) {
  if (fd.Get() > 2) return {};
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Wrap(FromErrno(errno), "fcntl");
  fd.Reset(moved);
  return {};
}

Error makePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Wrap(FromErrno(errno), "pipe");
  UniqueFd r(fds[0]), w(fds[1]);
  if (Error err = raiseFd(r)) return err;
  if (Error err = raiseFd(w)) return err;
  read_end = std::move(r);
  write_end = std::move(w);
  return {};
}

// A NULL-terminated char* array over owned strings.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> strings) : storage_(std::move(strings)) {
    ptrs_.reserve(storage_.size() + 1);
    for (std::string& s : storage_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char* const* Get() const { return ptrs_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> ptrs_;
};

std::vector<std::string> argvOf(const ProcessSpec& command) {
  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.path);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return argv;
}

// What a child reports through its close-on-exec status pipe when it cannot run the
// program. Nothing arrives when the exec succeeded: the pipe just closes.
enum class ChildStage : int { kFork = 1, kStdio, kChdir, kExec, kWatchdog };
struct ChildReport {
  int stage;
  int err;
};

// Everything a forked child needs, prepared before fork: after it only
// async-signal-safe calls follow.
struct ChildPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  int stdio[3];     // the descriptor to put in place, -1: inherit
  int status_fd;
  int watchdog_fd;  // read end of the owner's pipe for a group watchdog, -1: none
};

void report(int fd, ChildStage stage, int err) {
  ChildReport r{int(stage), err};
  ssize_t n = ::write(fd, &r, sizeof r);
  (void)n;
}

// Sets up the standard streams, working directory and signal state of a forked child
// and executes the program. Signals are blocked from before the fork, so no handler
// of ours can run here.
[[noreturn]] void execChild(const ChildPlan& plan) {
  // The raw system call, because the C library refuses to touch the signals it keeps
  // for itself, and posix_spawn even leaves those ignored across exec. An all-zero
  // kernel sigaction is SIG_DFL with no flags.
  unsigned long dfl[8] = {};
  for (int sig = 1; sig < NSIG; ++sig) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, NSIG / 8);
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0 && ::dup2(plan.stdio[target], target) < 0) {
      report(plan.status_fd, ChildStage::kStdio, errno);
      ::_exit(127);
    }
  }
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) {
    report(plan.status_fd, ChildStage::kChdir, errno);
    ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.exe, plan.argv, plan.envp);
  report(plan.status_fd, ChildStage::kExec, errno);
  ::_exit(127);
}

// Closes every descriptor but `keep`.
void closeAllExcept(int keep) {
  bool done = (keep == 0 || ::syscall(SYS_close_range, 0u, unsigned(keep - 1), 0u) == 0) &&
              ::syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) == 0;
  if (done) return;
  for (int fd = 0; fd < 65536; ++fd)  // a kernel without close_range
    if (fd != keep) ::close(fd);
}

// The group watchdog: it waits for the owner's pipe to close (the owner let go of the
// child, or died) and then kills its own process group, itself included. Only
// async-signal-safe calls: it is a fork of a multi-threaded process. Every signal is
// still blocked from the fork, which leaves it to SIGKILL alone.
[[noreturn]] void runWatchdog(int fd) {
  closeAllExcept(fd);  // no other child's pipe end, no status pipe, nothing of ours
  if (::chdir("/") != 0) {
    // Only keeps a directory busy; the watchdog works all the same.
  }
  ::prctl(PR_SET_NAME, "group-watchdog", 0, 0, 0);
  char byte;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

// Called in the forked child after setsid, before the program is executed, so that the
// watchdog is a member of the child's new group from before the program can start
// anything. It is forked twice: the middle process exits at once and is reaped here,
// so the watchdog is nobody's child the program knows of (a shell's `wait` must not
// wait for it).
void startWatchdog(const ChildPlan& plan) {
  pid_t middle = ::fork();
  if (middle < 0) {
    report(plan.status_fd, ChildStage::kWatchdog, errno);
    ::_exit(127);
  }
  if (middle == 0) {
    pid_t watchdog = ::fork();
    if (watchdog < 0) ::_exit(1);
    if (watchdog > 0) ::_exit(0);
    runWatchdog(plan.watchdog_fd);
  }
  int wstatus = 0;
  while (::waitpid(middle, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      report(plan.status_fd, ChildStage::kWatchdog, errno);
      ::_exit(127);
    }
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    report(plan.status_fd, ChildStage::kWatchdog, EAGAIN);
    ::_exit(127);
  }
}

// Reads the child's report: nullopt when the pipe closed without one.
Result<std::optional<ChildReport>> readReport(int fd) {
  ChildReport r{};
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrap(FromErrno(errno), "reading the child's status"));
    if (n == 0) break;
    got += size_t(n);
  }
  if (got == 0) return std::nullopt;
  if (got < sizeof r) return Fail(Error::New("truncated status from the child"));
  return r;
}

Error reportError(const ChildReport& r, const ProcessSpec& command) {
  switch (ChildStage(r.stage)) {
    case ChildStage::kFork:
      return Wrap(FromErrno(r.err), "fork");
    case ChildStage::kStdio:
      return Wrap(FromErrno(r.err), "setting up standard streams");
    case ChildStage::kChdir:
      return PathError("chdir", command.dir, r.err);
    case ChildStage::kWatchdog:
      return Wrap(FromErrno(r.err), "starting the group watchdog");
    case ChildStage::kExec:
      break;
  }
  return FromErrno(r.err);
}

// The parts of a start shared by Start and StartDetached: the resolved program, its
// argument and environment arrays, /dev/null and the status pipe.
struct Launch {
  std::string exe;
  std::optional<CStrings> argv;
  std::optional<CStrings> envp;
  UniqueFd null_fd;
  UniqueFd status_r, status_w;
  ChildPlan plan{};

  Error Prepare(const ProcessSpec& command) {
    Result<std::string> found = lookPath(command);
    if (!found) return found.error();
    exe = std::move(*found);
    if (Error err = checkDir(command.dir)) return err;
    null_fd.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return PathError("open", "/dev/null", errno);
    if (Error err = raiseFd(null_fd)) return err;
    if (Error err = makePipe(status_r, status_w)) return err;
    argv.emplace(argvOf(command));
    if (command.env) envp.emplace(*command.env);
    plan.exe = exe.c_str();
    plan.argv = argv->Get();
    plan.envp = envp ? envp->Get() : environ;
    plan.dir = command.dir.empty() ? nullptr : command.dir.c_str();
    plan.status_fd = status_w.Get();
    plan.watchdog_fd = -1;
    for (int& fd : plan.stdio) fd = -1;
    return {};
  }
};

// Blocks every signal of the calling thread while a child is forked from it, so that
// no handler of ours runs in the child before its dispositions are reset.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

void reapBlocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

ExitStatus statusOf(const siginfo_t& info) {
  ExitStatus st;
  switch (info.si_code) {
    case CLD_EXITED:
      st.code = info.si_status;
      break;
    case CLD_DUMPED:
      st.core_dumped = true;
      [[fallthrough]];
    default:  // CLD_KILLED
      st.signal = info.si_status;
      break;
  }
  return st;
}

}  // namespace

std::string ExitStatus::String() const {
  std::string text =
      Exited() ? fmt::format("exit status {}", code) : "signal: " + signalText(signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

struct Process::State {
  int pid = -1;
  UniqueFd pidfd;
  bool group = false;
  // The write end of the group watchdog's pipe; closing it (last, after the body of the
  // destructor) makes the watchdog kill what is left of the group.
  UniqueFd watchdog;
  std::mutex mu;
  // Set once the child is reaped, guarded by mu: signals are sent under mu, so none
  // can reach a pid the kernel has already given to another process.
  std::optional<ExitStatus> status;
  // The child's end as the poller saw it, guarded by mu: its status, or why it could
  // not be reaped. Set once; `ended` closes after it.
  std::optional<Result<ExitStatus>> outcome;
  base::Signal ended;  // "Signal" alone names Process::Signal here
  // The pidfd's watch on the shared poller, guarded by mu; 0 until someone waits.
  Poller::WatchId watch = 0;
  ExitCallback on_exit;  // guarded by mu; taken when it is called

  ~State() {
    // From here on no callback of ours runs (also when this runs inside one).
    if (watch != 0) Poller::Shared().Remove(watch);
    if (pid <= 0 || status) return;
    if (group) ::kill(-pid, SIGKILL);  // the group id stays ours while the leader is unreaped
    pidfdSendSignal(pidfd.Get(), SIGKILL);
    siginfo_t info;
    while (::waitid(P_PID, id_t(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }

  // Reaps the child if it has ended; true when a status is known. Called with mu held.
  Result<bool> ReapLocked() {
    if (status) return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG) != 0) {
      if (errno != EINTR) return Fail(Wrap(FromErrno(errno), "waitid"));
    }
    if (info.si_pid == 0) return false;
    status = statusOf(info);
    return true;
  }

  Result<std::optional<ExitStatus>> Poll() {
    std::lock_guard lock(mu);
    Result<bool> done = ReapLocked();
    if (!done) return Fail(done.error());
    return *done ? status : std::nullopt;
  }

  // Watches the pidfd, once; the poller then reaps the child as soon as it ends.
  Error WatchLocked() {
    if (watch != 0 || outcome) return {};
    Result<Poller::WatchId> id = Poller::Shared().Add(pidfd.Get(), [this](uint32_t) { OnPidfd(); });
    if (!id) return Wrap(id.error(), "watching the child");
    watch = *id;
    return {};
  }

  // On the poller's thread: the pidfd is readable, so the child has ended.
  void OnPidfd() {
    ExitCallback fn;
    Result<ExitStatus> result = ExitStatus{};
    Poller::WatchId id;
    {
      std::lock_guard lock(mu);
      if (outcome) return;  // already told; the watch is going
      Result<bool> done = ReapLocked();
      if (done && !*done) return;  // not yet (a readable pidfd should mean it has)
      outcome = done ? Result<ExitStatus>(*status) : Fail(done.error());
      result = *outcome;
      fn = std::move(on_exit);
      id = watch;
    }
    // The status is kept; the watch has done its work. Level-triggered, it would
    // otherwise report the ended child again and again.
    Poller::Shared().Remove(id);
    ended.Close();
    // Last: the callback may destroy the Process, and with it this state.
    if (fn) fn(std::move(result));
  }
};

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

int Process::Pid() const { return state_ ? state_->pid : -1; }

Result<Process> Process::Start(const ProcessSpec& command) {
  auto fail = [&](Error err) { return Fail(Wrapf(std::move(err), "starting {}", command.path)); };
  if (command.kill_group_with_owner && !command.new_session)
    return fail(Error::New("a group watchdog needs a session of the child's own"));
  Launch launch;
  if (Error err = launch.Prepare(command)) return fail(err);
  UniqueFd watchdog_r, watchdog_w;
  if (command.kill_group_with_owner) {
    if (Error err = makePipe(watchdog_r, watchdog_w)) return fail(err);
    launch.plan.watchdog_fd = watchdog_r.Get();
  }
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];
  const StdioMode modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  static constexpr const char* kStreamNames[3] = {"stdin", "stdout", "stderr"};
  // Output first, then input, then errors: the order in which launchers report them.
  for (int target : {1, 0, 2}) {
    switch (modes[target]) {
      case StdioMode::kPipe: {
        UniqueFd r, w;
        if (Error err = makePipe(r, w)) {
          const Error cause = err.Causes().empty() ? err : err.Causes().front();
          return Fail(Error::WithCauses(
              fmt::format("creating {} pipe: {}", kStreamNames[target], cause.Message()),
              {kErrCreatingPipe, cause}));
        }
        child_ends[target] = std::move(target == 0 ? r : w);
        parent_ends[target] = std::move(target == 0 ? w : r);
        launch.plan.stdio[target] = child_ends[target].Get();
        break;
      }
      case StdioMode::kNull:
        launch.plan.stdio[target] = launch.null_fd.Get();
        break;
      case StdioMode::kDefault:
      case StdioMode::kInherit:
        break;
    }
  }

  pid_t pid;
  int fork_err;
  {
    SignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) {
      if (command.new_session) ::setsid();
      if (launch.plan.watchdog_fd >= 0) startWatchdog(launch.plan);
      execChild(launch.plan);
    }
    fork_err = errno;
  }
  if (pid < 0) return fail(Wrap(FromErrno(fork_err), "fork"));
  launch.status_w.Reset();
  watchdog_r.Reset();  // the watchdog has its own copy
  for (UniqueFd& fd : child_ends) fd.Reset();

  // Returns once the child has executed the program (the pipe closes) or failed to.
  Result<std::optional<ChildReport>> report = readReport(launch.status_r.Get());
  if (!report) {
    ::kill(pid, SIGKILL);
    reapBlocking(pid);
    return fail(report.error());
  }
  if (*report) {
    reapBlocking(pid);  // it exits right after reporting
    return fail(reportError(**report, command));
  }

  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int err = errno;
    if (command.new_session) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reapBlocking(pid);
    return fail(Wrap(FromErrno(err), "pidfd_open"));
  }
  Process p;
  p.state_ = std::make_unique<State>();
  p.state_->pid = pid;
  p.state_->pidfd.Reset(pidfd);
  p.state_->group = command.new_session;
  p.state_->watchdog = std::move(watchdog_w);
  p.stdin_ = std::move(parent_ends[0]);
  p.stdout_ = std::move(parent_ends[1]);
  p.stderr_ = std::move(parent_ends[2]);
  return p;
}

Error Process::Signal(int sig) {
  if (!state_) return kErrProcessDone;
  std::lock_guard lock(state_->mu);
  if (state_->status) return kErrProcessDone;
  if (pidfdSendSignal(state_->pidfd.Get(), sig) == 0) return {};
  if (errno == ESRCH) return kErrProcessDone;
  return Wrapf(FromErrno(errno), "signalling process {}", state_->pid);
}

Error Process::SignalGroup(int sig) {
  if (!state_) return kErrProcessDone;
  if (!state_->group)
    return Errorf("process {} was not started with a process group of its own", state_->pid);
  std::lock_guard lock(state_->mu);
  if (state_->status) return kErrProcessDone;
  if (::kill(-state_->pid, sig) == 0) return {};
  if (errno == ESRCH) return kErrProcessDone;
  return Wrapf(FromErrno(errno), "signalling process group {}", state_->pid);
}

std::optional<ExitStatus> Process::TryWait() {
  if (!state_) return std::nullopt;
  Result<std::optional<ExitStatus>> st = state_->Poll();
  return st ? *st : std::nullopt;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (!state_) return Fail(kErrProcessDone);
  Result<std::optional<ExitStatus>> st = state_->Poll();
  if (!st) return Fail(st.error());
  if (*st) return **st;
  if (Error err = ctx.Err()) return Fail(err);
  {
    std::lock_guard lock(state_->mu);
    if (Error err = state_->WatchLocked()) return Fail(err);
  }
  // The poller reaps the child and closes `ended`; no thread of ours waits on the pidfd.
  if (Error err = state_->ended.Wait(ctx)) return Fail(err);
  std::lock_guard lock(state_->mu);
  if (state_->status) return *state_->status;  // also when TryWait reaped it meanwhile
  return *state_->outcome;
}

Error Process::OnExit(ExitCallback fn) {
  if (!state_) return kErrProcessDone;
  {
    std::lock_guard lock(state_->mu);
    QOV_CHECK(!state_->on_exit);
    // Reaped by Wait or TryWait without the poller (`status` but no `outcome`) counts as
    // ended too: the callback runs now, not whenever the pidfd's watch gets to it.
    if (!state_->outcome && !state_->status) {
      if (Error err = state_->WatchLocked()) return err;
      state_->on_exit = std::move(fn);
      return {};
    }
  }
  fn(state_->status ? Result<ExitStatus>(*state_->status) : *state_->outcome);
  return {};
}

Result<std::string> LookPath(std::string_view file, std::optional<std::string> path_var) {
  if (file.empty()) return Fail(FromErrno(ENOENT));
  if (file.find('/') != std::string_view::npos) return std::string(file);
  if (!path_var) {
    if (const char* p = std::getenv("PATH")) path_var = p;
  }
  const std::string dirs = path_var.value_or("/bin:/usr/bin");
  bool denied = false;
  for (size_t start = 0;;) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(file);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
        return candidate;
      denied = true;  // found, but not something we may execute: keep looking, as execvp does
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (denied) return Fail(FromErrno(EACCES));
  return Fail(Error::WithCause("executable file not found in $PATH", FromErrno(ENOENT)));
}

Error StartDetached(const ProcessSpec& command) {
  auto fail = [&](Error err) { return Wrapf(std::move(err), "starting {}", command.path); };
  if (command.kill_group_with_owner)
    return fail(Error::New("a detached process cannot be tied to its owner"));
  Launch launch;
  if (Error err = launch.Prepare(command)) return fail(err);
  const StdioMode modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case StdioMode::kPipe:
        return fail(Error::New("a detached process cannot have pipes"));
      case StdioMode::kInherit:
        break;
      case StdioMode::kDefault:
      case StdioMode::kNull:
        launch.plan.stdio[target] = launch.null_fd.Get();
        break;
    }
  }

  pid_t middle;
  int fork_err;
  {
    SignalsBlocked blocked;
    middle = ::fork();
    if (middle == 0) {
      // The middle process: it only forks the program's process and exits, so that
      // the program is re-parented away from us.
      if (command.new_session) ::setsid();
      pid_t pid = ::fork();
      if (pid < 0) {
        report(launch.plan.status_fd, ChildStage::kFork, errno);
        ::_exit(1);
      }
      if (pid > 0) ::_exit(0);
      execChild(launch.plan);
    }
    fork_err = errno;
  }
  if (middle < 0) return fail(Wrap(FromErrno(fork_err), "fork"));
  launch.status_w.Reset();
  int wstatus = 0;
  while (::waitpid(middle, &wstatus, 0) < 0) {
    if (errno != EINTR) return fail(Wrap(FromErrno(errno), "waitpid"));
  }
  Result<std::optional<ChildReport>> report = readReport(launch.status_r.Get());
  if (!report) return fail(report.error());
  if (*report) return fail(reportError(**report, command));
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
    return fail(Error::New("the intermediate process failed"));
  return {};
}

std::optional<std::string> ReadUntilEof(const Context& ctx, int fd) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::nullopt;
  DoneCallback on_done = ctx.OnDone([fd = wake.Get()] {
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  });
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents != 0) return std::nullopt;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

}  // namespace qov::base
