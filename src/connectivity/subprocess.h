// Starting a downstream server as a child process.
//
// The child runs in a session and process group of its own with the project directory
// as working directory, its standard input and output on pipes, and its standard error
// copied into the server's stderr sink. Nothing of its process group outlives the
// gateway: the group is stopped when the child's context ends (SIGTERM to the group,
// SIGKILL to the group after the grace time), killed when the connection is dropped,
// and killed by a watchdog in the group when the gateway dies in any way, SIGKILL
// included (base::ProcessSpec::kill_group_with_owner).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/signal.h"
#include "base/writer.h"
#include "lifecycle/server_config.h"
#include "mcp/transport.h"
#include "telemetry/settings.h"

namespace qov::connectivity {

using lifecycle::ServerConfig;

// A bare command name that is on no directory of the gateway's PATH ("runtime not
// found: npx").
extern const base::Error kErrRuntimeNotFound;

// The grace time between the stop signal and the kill.
inline constexpr std::chrono::seconds kDefaultWaitDelay{5};

// The aliases of the current configuration; the launcher keeps their fallback secrets
// ("<ALIAS>__<name>" variables of the gateway's environment) from every other server.
class ConfiguredAliases {
 public:
  virtual ~ConfiguredAliases() = default;
  virtual std::vector<std::string> Aliases() const = 0;
};

// One started child.
class SubprocessConnection {
 public:
  // Stops the child as its context's end would, waits for it, and lets go of its group
  // (which kills whatever the child left behind).
  ~SubprocessConnection();
  SubprocessConnection(const SubprocessConnection&) = delete;
  SubprocessConnection& operator=(const SubprocessConnection&) = delete;

  int Pid() const { return pid_; }
  // The parent ends of the child's standard output and input. They stay valid until
  // the connection is destroyed, also after Close (the input then reads as closed).
  int ReaderFd() const { return stdout_.Get(); }
  int WriterFd() const { return stdin_.Get(); }
  // A line transport over the child's pipes; it closes neither descriptor.
  std::unique_ptr<mcp::Connection> NewIOTransport(mcp::StreamOptions options = {}) const;
  // Waits until the child has exited and the copy of its standard error has finished
  // (after the exit the copy is waited for at most the grace time: a grandchild that
  // keeps the stream open cannot hold this up). Returns the exit error ("exit status
  // 1", "signal: killed"; none for status 0), or ctx.Err() when the context ends first.
  base::Error Wait(const base::Context& ctx);
  // Closes the child's standard input; later calls return the first result.
  base::Error Close();

 private:
  friend class SubprocessLauncher;
  SubprocessConnection() = default;
  void run(base::Context lifetime, std::chrono::nanoseconds grace);
  void copyStderr(base::UniqueFd fd, base::UniqueFd wake, std::shared_ptr<base::Writer> sink);
  base::Error closeStdin();

  std::optional<base::Process> proc_;
  int pid_ = -1;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
  base::CancelFunc stop_;  // ends the child's lifetime
  base::Signal exited_;    // the child was reaped
  base::Signal done_;      // ... and the stderr copy has finished or was given up
  base::Signal copied_;    // the stderr copy reached its end
  base::CancelableContext copy_stop_ = base::WithCancel(base::Context::Background());
  std::mutex mu_;
  base::Error exit_err_;                  // guarded by mu_; set before exited_ closes
  std::optional<base::Error> stdin_err_;  // guarded by mu_; the first close's result
  std::thread copier_;
  std::thread runner_;
};

class SubprocessLauncher {
 public:
  struct Options {
    std::string project_dir{};  // the child's working directory and QOV_PROJECT_DIR
    std::string version{};      // QOV_VERSION
    telemetry::DownstreamExportConfig telemetry{};  // what first-party servers are told
    telemetry::DownstreamInstanceIDDeriver instance_id_deriver{telemetry::Uuid{}};
    std::shared_ptr<const ConfiguredAliases> configured_aliases{};  // none: nothing dropped
    std::chrono::nanoseconds wait_delay{};  // the grace time; 5 s when zero or negative
  };
  explicit SubprocessLauncher(Options options);

  // Starts the server the launch description names. The child lives until `ctx` ends
  // (or the connection is destroyed). `stderr_sink` null: standard error is discarded.
  // Errors: kErrRuntimeNotFound wrapped as "runtime not found: <command>"; "looking up
  // command %q: ..."; "starting subprocess %q: ...".
  base::Result<std::unique_ptr<SubprocessConnection>> StartServer(
      const base::Context& ctx, std::string_view alias, const ServerConfig& config,
      std::shared_ptr<base::Writer> stderr_sink) const;

 private:
  Options o_;
};

}  // namespace qov::connectivity
