#include "connectivity/container_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "base/expand.h"
#include "base/format.h"
#include "base/process.h"
#include "connectivity/launch_env.h"
#include "logging/logger.h"
#include "mcp/client.h"

namespace qov::connectivity {

const base::Error kErrImagePullFailed = base::Error::New("image pull failed");
const base::Error kErrImagePullTimedOut = base::Error::New("image pull timed out");
const base::Error kErrContainerRunArgs =
    base::Error::New("container run args must include runtime and subcommand");

namespace {

// No runtime was found on PATH when the launcher was built.
base::Error noRuntime() {
  return base::Error::WithCause(
      fmt::format("{}: neither docker nor podman is on PATH", kErrRuntimeNotFound.Message()),
      kErrRuntimeNotFound);
}

// What the process layer says when the runtime cannot be started, without the
// subprocess wording around it.
base::Error startCause(const base::Error& err) {
  if (base::Is(err, kErrRuntimeNotFound)) return err;
  return err.Causes().empty() ? err : err.Causes().front();
}

// The runtime process as a ServerConnection.
class RuntimeProcess final : public ServerConnection {
 public:
  explicit RuntimeProcess(std::unique_ptr<SubprocessConnection> proc) : proc_(std::move(proc)) {}
  std::unique_ptr<mcp::Connection> NewIOTransport() const override {
    return proc_->NewIOTransport();
  }
  base::Error Wait(const base::Context& ctx) override { return proc_->Wait(ctx); }
  std::shared_ptr<const base::Signal> Ended() const override { return proc_->Ended(); }
  base::Error Close() override { return proc_->Close(); }

 private:
  std::unique_ptr<SubprocessConnection> proc_;
};

// Copies what `fd` (which it owns) delivers into `sink` until the end of the stream.
void copyToEnd(base::UniqueFd fd, const std::shared_ptr<base::Writer>& sink) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n > 0) {
      if (sink) sink->Write(std::string_view(chunk, size_t(n)));
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
  }
}

class ContainerTransportConnection final : public lifecycle::TransportConnection {
 public:
  ContainerTransportConnection(std::unique_ptr<ServerConnection> process,
                               lifecycle::ClientSessionPtr session, base::CancelFunc stop)
      : process_(std::move(process)), session_(std::move(session)), stop_(std::move(stop)) {}
  ~ContainerTransportConnection() override {
    (void)Close();
    session_.reset();  // before the pipes it reads and writes go
    process_.reset();
  }

  lifecycle::ClientSessionPtr Session() const override { return session_; }
  base::Error Wait(const base::Context& ctx) override { return process_->Wait(ctx); }
  std::shared_ptr<const base::Signal> Ended() const override { return process_->Ended(); }

  // The session, the runtime's input, then its context: SIGTERM to the runtime's group.
  base::Error Close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return {};
    closed_ = true;
    base::Error err = session_->Close();
    base::Error stdin_err = process_->Close();
    stop_();
    return err ? err : stdin_err;
  }

 private:
  std::unique_ptr<ServerConnection> process_;
  lifecycle::ClientSessionPtr session_;
  base::CancelFunc stop_;
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
};

}  // namespace

// --- RealProcessLauncher ---

RealProcessLauncher::RealProcessLauncher(std::string project_dir,
                                         std::chrono::nanoseconds wait_delay)
    : processes_(SubprocessLauncher::Options{.project_dir = std::move(project_dir),
                                             .wait_delay = wait_delay}) {}

base::Error RealProcessLauncher::Pull(const base::Context& ctx, std::string_view runtime,
                                      std::string_view image,
                                      std::shared_ptr<base::Writer> output) {
  if (runtime.empty()) return noRuntime();
  ServerConfig pull;
  pull.command = std::string(runtime);
  pull.args = {"pull", std::string(image)};
  auto proc = processes_.StartServer(ctx, "", pull, output);
  if (!proc) return startCause(proc.error());
  // Standard output goes to the same sink. The copy reads its own descriptor of the
  // pipe, so that it can finish after the process's own ends are gone.
  base::UniqueFd out(::fcntl((*proc)->ReaderFd(), F_DUPFD_CLOEXEC, 0));
  if (!out) return base::Wrap(base::FromErrno(errno), "copying the pull's output");
  (void)(*proc)->Close();  // a pull reads nothing
  std::thread copier([fd = std::move(out), output]() mutable { copyToEnd(std::move(fd), output); });
  base::Error err = (*proc)->Wait(base::Context::Background());
  // Letting go of the process also ends whatever it left holding the pipe.
  proc->reset();
  copier.join();
  return err;
}

base::Result<std::unique_ptr<ServerConnection>> RealProcessLauncher::Run(
    const base::Context& ctx, const std::vector<std::string>& command_line,
    const std::vector<std::string>& env, std::shared_ptr<base::Writer> stderr_sink) {
  if (command_line.size() < 2) return base::Fail(kErrContainerRunArgs);
  if (command_line.front().empty())
    return base::Fail(base::Wrap(noRuntime(), "starting container"));
  ServerConfig run;
  run.command = command_line.front();
  run.args.assign(command_line.begin() + 1, command_line.end());
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    run.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  auto proc = processes_.StartServer(ctx, "", run, std::move(stderr_sink));
  if (!proc) {
    // A pipe that could not be made started nothing: its text stands alone.
    if (base::Is(proc.error(), base::kErrCreatingPipe)) return base::Fail(proc.error());
    return base::Fail(base::Wrap(startCause(proc.error()), "starting container"));
  }
  return std::make_unique<RuntimeProcess>(std::move(*proc));
}

// --- command line ---

std::pair<std::vector<std::string>, std::vector<std::string>> BuildDockerRunArgs(
    std::string_view runtime, const ServerConfig& config, const config::TextMap& env) {
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> args = {
      std::string(runtime), "run", "--rm", "-i", "--init", "--pull", "never", "--security-opt",
      "no-new-privileges"};
  std::vector<std::string> list;
  list.reserve(env.size());
  for (const auto& [name, value] : env) {  // the map keeps ascending byte order
    args.push_back("-e");
    args.push_back(name);
    list.push_back(name + "=" + value);
  }
  for (const std::string& volume : config.volumes) {
    args.push_back("-v");
    args.push_back(base::ExpandVariables(volume, lookup));
  }
  for (const std::string& arg : config.runtime_args)
    args.push_back(base::ExpandVariables(arg, lookup));
  if (!config.command.empty()) {
    args.push_back("--entrypoint");
    args.push_back(config.command);
  }
  args.push_back(config.image);
  args.insert(args.end(), config.args.begin(), config.args.end());
  return {std::move(args), std::move(list)};
}

std::string FindContainerRuntime(std::optional<std::string> path_var) {
  for (std::string_view name : {"docker", "podman"}) {
    base::Result<std::string> found = base::LookPath(name, path_var);
    if (found) return *found;
  }
  return {};
}

// --- ContainerLauncher ---

ContainerLauncher::ContainerLauncher(Options options) : o_(std::move(options)) {
  if (!o_.launcher) o_.launcher = std::make_shared<RealProcessLauncher>(o_.project_dir);
  if (o_.pull_timeout <= std::chrono::nanoseconds::zero()) o_.pull_timeout = kImagePullTimeout;
}

base::Result<std::unique_ptr<ServerConnection>> ContainerLauncher::StartContainerServer(
    const base::Context& ctx, std::string_view alias, const ServerConfig& config,
    std::shared_ptr<base::Writer> stderr_sink) const {
  {
    auto pull = base::WithTimeout(ctx, o_.pull_timeout);
    base::Error err = o_.launcher->Pull(pull.ctx, o_.runtime_command, config.image, stderr_sink);
    const bool timed_out = base::Is(pull.ctx.Err(), base::kErrDeadlineExceeded) && !ctx.Done();
    pull.cancel();
    if (err && timed_out)
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: {} (timeout after {})", kErrImagePullTimedOut.Message(), config.image,
                      base::FormatDuration(o_.pull_timeout)),
          kErrImagePullTimedOut));
    if (err)
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: {}: {}", kErrImagePullFailed.Message(), config.image, err),
          kErrImagePullFailed));
  }

  const config::TextMap injected = QOVInjectedTier(o_.project_dir, o_.version, alias, config.source,
                                                   o_.telemetry, o_.instance_id_deriver);
  const config::TextMap merged = MergeEnv({injected, config.env, config.registry_values});
  auto [command_line, env] = BuildDockerRunArgs(o_.runtime_command, config, merged);

  auto proc = o_.launcher->Run(ctx, command_line, env, std::move(stderr_sink));
  if (!proc) return base::Fail(base::Wrapf(proc.error(), "container run failed: {}", config.image));
  return proc;
}

std::shared_ptr<ContainerLauncher> ProvideContainerLauncher(
    std::string project_dir, std::string version, telemetry::DownstreamExportConfig telemetry,
    telemetry::DownstreamInstanceIDDeriver instance_id_deriver) {
  return std::make_shared<ContainerLauncher>(ContainerLauncher::Options{
      .project_dir = project_dir,
      .version = std::move(version),
      .runtime_command = FindContainerRuntime(),
      .launcher = std::make_shared<RealProcessLauncher>(project_dir),
      .telemetry = std::move(telemetry),
      .instance_id_deriver = std::move(instance_id_deriver),
  });
}

// --- ContainerTransportAdapter ---

ContainerTransportAdapter::ContainerTransportAdapter(
    std::shared_ptr<const ContainerLauncher> launcher)
    : launcher_(std::move(launcher)) {}

base::Result<std::unique_ptr<lifecycle::TransportConnection>>
ContainerTransportAdapter::StartServer(const base::Context& ctx, std::string_view alias,
                                       const ServerConfig& config,
                                       const lifecycle::ClientFactory& client_factory,
                                       std::shared_ptr<base::Writer> stderr_sink) {
  // The runtime keeps the values of `ctx` but not its end: the init deadline bounds only
  // the handshake, and the runtime lives until the connection is closed.
  auto run = base::WithCancel(base::WithoutCancel(ctx));
  auto proc = launcher_->StartContainerServer(run.ctx, alias, config, std::move(stderr_sink));
  if (!proc) {
    run.cancel();
    return base::Fail(base::Wrap(proc.error(), "starting container server"));
  }
  mcp::ConnectionTransport transport((*proc)->NewIOTransport());
  std::unique_ptr<mcp::Client> client = client_factory();
  auto session = client->Connect(ctx, transport, lifecycle::kDownstreamProtocolVersion);
  if (!session) {
    run.cancel();
    (void)(*proc)->Close();
    (void)(*proc)->Wait(base::Context::Background());
    logging::Default().Debug("container initialize handshake failed",
                             logging::String("server", alias), logging::Err(session.error()));
    return base::Fail(base::Wrap(session.error(), "MCP initialize handshake (container)"));
  }
  return std::make_unique<ContainerTransportConnection>(std::move(*proc), std::move(*session),
                                                        run.cancel);
}

}  // namespace qov::connectivity
