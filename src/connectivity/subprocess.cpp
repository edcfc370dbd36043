#include "connectivity/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/check.h"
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
  // Waiting here on the poller's thread would wait for that thread itself.
  QOV_CHECK(!base::Poller::Shared().OnLoopThread());
  stop_();
  on_stop_.Stop();  // a stop begun on another thread has finished its part
  if (armed_) {
    // Until done_ has closed and no callback is still on its way out (one may have
    // closed it and not yet returned).
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return finished_ && active_ == 0; });
  }
  // The exit was told, the stderr watch and the timers are gone; nothing calls us again.
  // proc_ goes last: letting go of the group kills whatever the child left in it.
}

std::unique_ptr<mcp::Connection> SubprocessConnection::NewIOTransport(
    mcp::StreamOptions options) const {
  options.owns_read = false;
  options.owns_write = false;
  return mcp::NewStreamConnection(stdout_.Get(), stdin_.Get(), std::move(options));
}

base::Error SubprocessConnection::Wait(const base::Context& ctx) {
  if (base::Error err = done_->Wait(ctx)) return err;
  std::lock_guard lock(mu_);
  return exit_err_;
}

base::Error SubprocessConnection::Close() { return closeStdin(); }

base::Error SubprocessConnection::closeStdin() {
  std::lock_guard lock(mu_);
  if (!stdin_err_) stdin_err_ = detachPipe(stdin_.Get());
  return *stdin_err_;
}

base::Error SubprocessConnection::arm(const base::Context& lifetime, std::chrono::nanoseconds grace,
                                      base::UniqueFd stderr_fd,
                                      std::shared_ptr<base::Writer> sink) {
  grace_ = grace;
  if (sink) {
    int flags = ::fcntl(stderr_fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(stderr_fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return base::Wrap(base::FromErrno(errno), "fcntl");
    stderr_ = std::move(stderr_fd);
    sink_ = std::move(sink);
    base::Result<base::Poller::WatchId> id = base::Poller::Shared().Add(
        stderr_.Get(), [this](uint32_t) { inCallback([&] { onStderr(); }); });
    if (!id) return id.error();
    stderr_watch_ = *id;
  } else {
    copy_finished_ = true;
  }
  if (base::Error err = proc_->OnExit([this](base::Result<base::ExitStatus> st) {
        inCallback([&] { onExit(std::move(st)); });
      })) {
    base::Poller::Shared().Remove(stderr_watch_);
    return err;
  }
  armed_ = true;
  // Last: it runs at once when the lifetime has already ended.
  on_stop_ = lifetime.OnDone([this] { onStop(); });
  return {};
}

void SubprocessConnection::inCallback(const std::function<void()>& fn) {
  {
    std::lock_guard lock(mu_);
    ++active_;
  }
  fn();
  std::lock_guard lock(mu_);
  --active_;
  idle_.notify_all();  // under the lock: once it is released the destructor may go on
}

void SubprocessConnection::onStop() {
  {
    std::lock_guard lock(mu_);
    if (exited_ || stopping_) return;
    stopping_ = true;
  }
  // End of input and SIGTERM to the whole group, then SIGKILL to the whole group if the
  // child is still there after the grace time.
  (void)closeStdin();
  (void)proc_->SignalGroup(SIGTERM);
  base::CancelableContext timer = base::WithTimeout(base::Context::Background(), grace_);
  base::DoneCallback on_kill = timer.ctx.OnDone([this] { (void)proc_->SignalGroup(SIGKILL); });
  {
    std::lock_guard lock(mu_);
    if (!exited_) {
      kill_timer_ = std::move(timer);
      on_kill_ = std::move(on_kill);
      return;
    }
  }
  on_kill.Stop();  // the child went in the meantime
  timer.cancel();
}

void SubprocessConnection::onExit(base::Result<base::ExitStatus> st) {
  base::DoneCallback on_kill;
  std::optional<base::CancelableContext> kill_timer;
  bool copying;
  {
    std::lock_guard lock(mu_);
    if (!st)
      exit_err_ = st.error();
    else if (!st->Success())
      exit_err_ = base::Error::New(st->String());
    exited_ = true;
    on_kill = std::move(on_kill_);
    kill_timer = std::move(kill_timer_);
    copying = !copy_finished_;
  }
  on_kill.Stop();
  if (kill_timer) kill_timer->cancel();
  if (copying) {
    // After the exit the copy gets the grace time: a grandchild that keeps the stream
    // open cannot hold the end up, also while its output keeps coming.
    base::CancelableContext timer = base::WithTimeout(base::Context::Background(), grace_);
    base::DoneCallback on_timeout = timer.ctx.OnDone([this] { inCallback([&] { finishCopy(); }); });
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      if (!copy_finished_) {  // else the copy ended (or the time ran out) meanwhile
        copy_timer_ = std::move(timer);
        on_copy_timeout_ = std::move(on_timeout);
        kept = true;
      }
    }
    if (!kept) {
      on_timeout.Stop();
      timer.cancel();
    }
  }
  finishIfDone();
}

void SubprocessConnection::onStderr() {
  char chunk[16384];
  // One chunk per call: the watch is level-triggered, so the rest comes next time, and
  // the other descriptors on the poller get their turn in between.
  ssize_t n = ::read(stderr_.Get(), chunk, sizeof chunk);
  if (n > 0) {
    sink_->Write(std::string_view(chunk, size_t(n)));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  finishCopy();
}

void SubprocessConnection::finishCopy() {
  {
    std::lock_guard lock(mu_);
    if (copy_finished_) return;
    copy_finished_ = true;
  }
  // Waits for a read in progress on the poller's thread, unless this is that read.
  base::Poller::Shared().Remove(stderr_watch_);
  stderr_.Reset();
  finishIfDone();
}

void SubprocessConnection::finishIfDone() {
  base::DoneCallback on_timeout;
  std::optional<base::CancelableContext> timer;
  {
    std::lock_guard lock(mu_);
    if (!exited_ || !copy_finished_ || finished_) return;
    finished_ = true;
    on_timeout = std::move(on_copy_timeout_);
    timer = std::move(copy_timer_);
  }
  on_timeout.Stop();  // also when this is that very callback: it does not wait on itself
  if (timer) timer->cancel();
  done_->Close();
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
  if (base::Error err =
          conn->arm(lifetime.ctx, o_.wait_delay, std::move(stderr_fd), std::move(stderr_sink)))
    return base::Fail(base::Wrapf(err, "starting subprocess {}", base::Quote(config.command)));
  return conn;
}

}  // namespace qov::connectivity
