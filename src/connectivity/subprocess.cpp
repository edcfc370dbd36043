#include "connectivity/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "connectivity/launch_env.h"

extern char** environ;

namespace qov::connectivity {

const base::Error kErrRuntimeNotFound = base::Error::New("runtime not found");

namespace {

base::Error runtimeNotFound(std::string_view command) {
  return base::Error::WithCause(fmt::format("{}: {}", kErrRuntimeNotFound.Message(), command),
                                kErrRuntimeNotFound);
}

base::Error lookupFailed(std::string_view command, base::Error cause) {
  return base::Wrapf(std::move(cause), "looking up command {}", base::Quote(command));
}

// The command as a shell finds it, through the gateway's own PATH (a server's
// configured PATH plays no part): a name with a slash must name an executable file; a
// bare name must be found in a directory of PATH that is not relative.
base::Result<std::string> resolveCommand(const std::string& command) {
  if (command.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(command.c_str(), &st) != 0)
      return base::Fail(lookupFailed(command, base::PathError("stat", command, errno)));
    if (S_ISDIR(st.st_mode) || ::access(command.c_str(), X_OK) != 0)
      return base::Fail(
          lookupFailed(command, base::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EACCES)));
    return command;
  }
  base::Result<std::string> found = base::LookPath(command);
  if (!found) {
    int code = base::Errno(found.error());
    if (command.empty() || code == ENOENT || code == EACCES)
      return base::Fail(runtimeNotFound(command));
    return base::Fail(lookupFailed(command, found.error()));
  }
  if (!found->starts_with('/'))
    return base::Fail(lookupFailed(
        command, base::Errorf("cannot run executable found relative to current directory")));
  return found;
}

// Releases the pipe behind `fd` (the child sees the end of its input) while keeping the
// descriptor number valid, pointing at /dev/null, for anyone who still holds it.
base::Error detachPipe(int fd) {
  base::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return base::PathError("open", "/dev/null", errno);
  if (::dup3(null.Get(), fd, O_CLOEXEC) < 0)
    return base::Wrap(base::FromErrno(errno), "closing stdin");
  return {};
}

}  // namespace

SubprocessConnection::~SubprocessConnection() {
  stop_();
  if (runner_.joinable()) runner_.join();
  if (copier_.joinable()) copier_.join();  // only when the runner never started
  // proc_ goes last: letting go of the group kills whatever the child left in it.
}

std::unique_ptr<mcp::Connection> SubprocessConnection::NewIOTransport(
    mcp::StreamOptions options) const {
  options.owns_read = false;
  options.owns_write = false;
  return mcp::NewStreamConnection(stdout_.Get(), stdin_.Get(), std::move(options));
}

base::Error SubprocessConnection::Wait(const base::Context& ctx) {
  if (base::Error err = done_.Wait(ctx)) return err;
  std::lock_guard lock(mu_);
  return exit_err_;
}

base::Error SubprocessConnection::Close() { return closeStdin(); }

base::Error SubprocessConnection::closeStdin() {
  std::lock_guard lock(mu_);
  if (!stdin_err_) stdin_err_ = detachPipe(stdin_.Get());
  return *stdin_err_;
}

void SubprocessConnection::run(base::Context lifetime, std::chrono::nanoseconds grace) {
  base::Result<base::ExitStatus> st = proc_->Wait(lifetime);
  if (!st && lifetime.Done()) {
    // Stop: end of input and SIGTERM to the whole group, then SIGKILL to the whole
    // group if the child is still there after the grace time.
    (void)closeStdin();
    (void)proc_->SignalGroup(SIGTERM);
    auto patience = base::WithTimeout(base::Context::Background(), grace);
    st = proc_->Wait(patience.ctx);
    if (!st && patience.ctx.Done()) {
      (void)proc_->SignalGroup(SIGKILL);
      st = proc_->Wait(base::Context::Background());
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!st)
      exit_err_ = st.error();
    else if (!st->Success())
      exit_err_ = base::Error::New(st->String());
  }
  exited_.Close();
  if (copier_.joinable()) {
    auto patience = base::WithTimeout(base::Context::Background(), grace);
    (void)copied_.Wait(patience.ctx);
    copy_stop_.cancel();
    copier_.join();
  }
  done_.Close();
}

void SubprocessConnection::copyStderr(base::UniqueFd fd, base::UniqueFd wake,
                                      std::shared_ptr<base::Writer> sink) {
  base::DoneCallback on_stop = copy_stop_.ctx.OnDone([w = wake.Get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(w, &one, sizeof one);
  });
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK);
  char chunk[16384];
  // Given up also while output keeps coming (something the child left behind may write
  // for ever).
  while (!copy_stop_.ctx.Done()) {
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n > 0) {
      sink->Write(std::string_view(chunk, size_t(n)));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd fds[2] = {{fd.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
  }
  on_stop.Stop();
  copied_.Close();
}

SubprocessLauncher::SubprocessLauncher(Options options) : o_(std::move(options)) {
  if (o_.wait_delay <= std::chrono::nanoseconds::zero()) o_.wait_delay = kDefaultWaitDelay;
}

base::Result<std::unique_ptr<SubprocessConnection>> SubprocessLauncher::StartServer(
    const base::Context& ctx, std::string_view alias, const ServerConfig& config,
    std::shared_ptr<base::Writer> stderr_sink) const {
  base::Result<std::string> path = resolveCommand(config.command);
  if (!path) return base::Fail(path.error());

  const config::TextMap injected = QOVInjectedTier(o_.project_dir, o_.version, alias, config.source,
                                                   o_.telemetry, o_.instance_id_deriver);
  const config::TextMap merged = MergeEnv({injected, config.env, config.registry_values});
  std::vector<std::string> aliases;
  if (o_.configured_aliases) aliases = o_.configured_aliases->Aliases();
  // Wakes the stderr copier when its copy is given up.
  base::UniqueFd copy_wake;
  if (stderr_sink) {
    copy_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!copy_wake)
      return base::Fail(base::Wrapf(base::Wrap(base::FromErrno(errno), "eventfd"),
                                    "starting subprocess {}", base::Quote(config.command)));
  }

  base::Result<base::Process> proc = base::Process::Start({
      .path = *path,
      .args = AssembleLaunchArgs(config, merged),
      .env = ChildEnvironment(environ, alias, aliases, merged),
      .dir = o_.project_dir,
      .stdin_mode = base::StdioMode::kPipe,
      .stdout_mode = base::StdioMode::kPipe,
      .stderr_mode = stderr_sink ? base::StdioMode::kPipe : base::StdioMode::kNull,
      .new_session = true,
      .kill_group_with_owner = true,
  });
  if (!proc) {
    if (base::Errno(proc.error()) == ENOENT && ::access(path->c_str(), F_OK) != 0)
      return base::Fail(runtimeNotFound(config.command));
    // A pipe that could not be made started nothing: its text stands alone.
    if (base::Is(proc.error(), base::kErrCreatingPipe)) return base::Fail(proc.error());
    // Process::Start says "starting <path>: <cause>"; keep the cause under our wording.
    const base::Error& err = proc.error();
    base::Error cause = err.Causes().empty() ? err : err.Causes().front();
    return base::Fail(base::Wrapf(cause, "starting subprocess {}", base::Quote(config.command)));
  }

  std::unique_ptr<SubprocessConnection> conn(new SubprocessConnection());
  conn->pid_ = proc->Pid();
  conn->stdin_ = std::move(proc->Stdin());
  conn->stdout_ = std::move(proc->Stdout());
  base::UniqueFd stderr_fd = std::move(proc->Stderr());
  conn->proc_.emplace(std::move(*proc));
  auto lifetime = base::WithCancel(ctx);
  conn->stop_ = lifetime.cancel;
  if (stderr_sink)
    conn->copier_ =
        std::thread([c = conn.get(), fd = std::move(stderr_fd), wake = std::move(copy_wake),
                     sink = std::move(stderr_sink)]() mutable {
          c->copyStderr(std::move(fd), std::move(wake), std::move(sink));
        });
  conn->runner_ = std::thread(
      [c = conn.get(), life = lifetime.ctx, grace = o_.wait_delay] { c->run(life, grace); });
  return conn;
}

}  // namespace qov::connectivity
