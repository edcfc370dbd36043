// Downstream servers that run in a container.
//
// A server whose launch description names an image is run by the container runtime
// found on the gateway's PATH at start-up (docker, else podman): every start pulls the
// image, then runs it with standard input and output attached (`run --rm -i`) and
// speaks MCP over those pipes. The runtime process is a child like any other: it runs
// in a process group of its own in the project directory, and stopping it closes its
// input and sends SIGTERM to its group (SIGKILL after the grace time).
//
// Variable values never appear on the runtime's command line: the container is given
// `-e NAME` for each merged variable, and the values travel in the runtime process's
// own environment. The container receives only the merged variables, none of the
// gateway's own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "config/model.h"
#include "connectivity/subprocess.h"
#include "lifecycle/server_config.h"
#include "lifecycle/server_service.h"
#include "mcp/transport.h"
#include "telemetry/settings.h"

namespace qov::connectivity {

using lifecycle::ServerConfig;

// "image pull failed: <image>: <cause>"
extern const base::Error kErrImagePullFailed;
// "image pull timed out: <image> (timeout after 5m0s)"
extern const base::Error kErrImagePullTimedOut;
// A command line without the runtime and its subcommand.
extern const base::Error kErrContainerRunArgs;

// How long a pull may take. It is not bounded by the start's init time-out: a pull
// that outlasts that is followed by a handshake that fails as an init time-out.
inline constexpr std::chrono::minutes kImagePullTimeout{5};

// The running runtime process, as the transport sees it.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // A line transport over the process's standard output and input; it closes neither.
  virtual std::unique_ptr<mcp::Connection> NewIOTransport() const = 0;
  // Waits until the process has exited: the exit error ("exit status 1"), none for
  // status 0, or ctx.Err() when the context ends first.
  virtual base::Error Wait(const base::Context& ctx) = 0;
  // Closes once Wait returns without waiting; null when the process cannot say.
  virtual std::shared_ptr<const base::Signal> Ended() const { return nullptr; }
  // Closes the process's standard input; later calls return the first result.
  virtual base::Error Close() = 0;
};

// Runs the container runtime. The real one starts child processes; tests may stand in.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // `<runtime> pull <image>` with its standard output and error both in `output`
  // (discarded when null); waits for it. The end of `ctx` stops it.
  virtual base::Error Pull(const base::Context& ctx, std::string_view runtime,
                           std::string_view image, std::shared_ptr<base::Writer> output) = 0;
  // Starts `command_line` (runtime first) with the gateway's environment followed by
  // `env` (NAME=value; a later entry for a name wins). The process lives until `ctx`
  // ends. Errors: kErrContainerRunArgs for fewer than two entries; "starting
  // container: <cause>".
  virtual base::Result<std::unique_ptr<ServerConnection>> Run(
      const base::Context& ctx, const std::vector<std::string>& command_line,
      const std::vector<std::string>& env, std::shared_ptr<base::Writer> stderr_sink) = 0;
};

class RealProcessLauncher final : public ProcessLauncher {
 public:
  // `wait_delay`: the grace time between SIGTERM and the kill (5 s when zero).
  explicit RealProcessLauncher(std::string project_dir,
                               std::chrono::nanoseconds wait_delay = kDefaultWaitDelay);

  base::Error Pull(const base::Context& ctx, std::string_view runtime, std::string_view image,
                   std::shared_ptr<base::Writer> output) override;
  base::Result<std::unique_ptr<ServerConnection>> Run(
      const base::Context& ctx, const std::vector<std::string>& command_line,
      const std::vector<std::string>& env, std::shared_ptr<base::Writer> stderr_sink) override;

 private:
  SubprocessLauncher processes_;
};

// The runtime command line of a container server and the environment list that goes
// with it: runtime, "run", "--rm", "-i", "--init", "--pull", "never", "--security-opt",
// "no-new-privileges", "-e NAME" per variable in ascending byte order of the names,
// "-v <volume>" per volume and the runtime arguments (both with $NAME and ${NAME}
// expanded from `env` only), "--entrypoint <command>" when there is a command, the
// image, then the arguments unchanged. The list holds NAME=value in the same order.
std::pair<std::vector<std::string>, std::vector<std::string>> BuildDockerRunArgs(
    std::string_view runtime, const ServerConfig& config, const config::TextMap& env);

// The path of "docker", else "podman", on `path_var` (this process's PATH when
// nullopt); empty when neither is there.
std::string FindContainerRuntime(std::optional<std::string> path_var = std::nullopt);

class ContainerLauncher {
 public:
  struct Options {
    std::string project_dir{};      // the runtime's working directory and QOV_PROJECT_DIR
    std::string version{};          // QOV_VERSION
    std::string runtime_command{};  // the runtime's path; empty when none was found
    std::shared_ptr<ProcessLauncher> launcher{};    // a RealProcessLauncher when null
    telemetry::DownstreamExportConfig telemetry{};  // what first-party servers are told
    telemetry::DownstreamInstanceIDDeriver instance_id_deriver{telemetry::Uuid{}};
    std::chrono::nanoseconds pull_timeout{};  // kImagePullTimeout when zero or negative
  };
  explicit ContainerLauncher(Options options);

  const std::string& RuntimeCommand() const { return o_.runtime_command; }

  // Pulls the image and runs it; the runtime process lives until `ctx` ends. Errors:
  // kErrImagePullTimedOut when the pull outlasted its limit while `ctx` went on;
  // kErrImagePullFailed for any other failed pull (also when there is no runtime);
  // "container run failed: <image>: <cause>".
  base::Result<std::unique_ptr<ServerConnection>> StartContainerServer(
      const base::Context& ctx, std::string_view alias, const ServerConfig& config,
      std::shared_ptr<base::Writer> stderr_sink) const;

 private:
  Options o_;
};

// The launcher the wiring builds once: the runtime found on PATH now, a real process
// launcher in `project_dir`.
std::shared_ptr<ContainerLauncher> ProvideContainerLauncher(
    std::string project_dir, std::string version, telemetry::DownstreamExportConfig telemetry,
    telemetry::DownstreamInstanceIDDeriver instance_id_deriver);

// The transport of container servers. The runtime process outlives the start's
// context (only a failed start or Close stops it); the handshake runs under it.
class ContainerTransportAdapter final : public lifecycle::TransportFactory {
 public:
  explicit ContainerTransportAdapter(std::shared_ptr<const ContainerLauncher> launcher);

  // Errors: "starting container server: <launcher error>"; "MCP initialize handshake
  // (container): <cause>", after the runtime process was stopped and waited for.
  base::Result<std::unique_ptr<lifecycle::TransportConnection>> StartServer(
      const base::Context& ctx, std::string_view alias, const ServerConfig& config,
      const lifecycle::ClientFactory& client_factory,
      std::shared_ptr<base::Writer> stderr_sink) override;

 private:
  std::shared_ptr<const ContainerLauncher> launcher_;
};

}  // namespace qov::connectivity
