// Starting a downstream server as a child process.
//
// The child runs in a session and process group of its own with the project directory
// as working directory, its standard input and output on pipes, and its standard error
// copied into the server's stderr sink. Nothing of its process group outlives the
// gateway: the group is stopped when the child's context ends (SIGTERM to the group,
// SIGKILL to the group after the grace time), killed when the connection is dropped,
// and killed by a watchdog in the group when the gateway dies in any way, SIGKILL
// included (base::ProcessSpec::kill_group_with_owner).
//
// No thread is kept per child: the child's exit and its standard error are watched on
// the shared base::Poller, and the grace times run as context deadlines, whose
// callbacks only send a signal or let go of the stderr copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/poller.h"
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
  // Closes once Wait returns without waiting, for a caller that would rather not hold a
  // thread in Wait. Its callbacks may run on the process's poller thread.
  std::shared_ptr<const base::Signal> Ended() const { return done_; }
  // Closes the child's standard input; later calls return the first result.
  base::Error Close();

 private:
  friend class SubprocessLauncher;
  SubprocessConnection() = default;
  // Sets the child's life going: the stderr copy and the exit on the poller, the stop
  // on the end of `lifetime`. Called once, before anyone else sees the connection.
  base::Error arm(const base::Context& lifetime, std::chrono::nanoseconds grace,
                  base::UniqueFd stderr_fd, std::shared_ptr<base::Writer> sink);
  // Each of these runs from a callback and never blocks for long.
  void onStop();                                   // the lifetime ended
  void onExit(base::Result<base::ExitStatus> st);  // the child was reaped (poller thread)
  void onStderr();                                 // stderr is readable (poller thread)
  void finishCopy();  // the stderr copy reached its end or was given up
  void finishIfDone();
  // Runs `fn` counted in active_, so that the destructor waits until it has returned.
  void inCallback(const std::function<void()>& fn);
  base::Error closeStdin();

  std::optional<base::Process> proc_;
  int pid_ = -1;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
  std::chrono::nanoseconds grace_{};
  base::CancelFunc stop_;  // ends the child's lifetime
  // Reaped, and the stderr copy has finished or was given up.
  const std::shared_ptr<base::Signal> done_ = std::make_shared<base::Signal>();
  bool armed_ = false;  // done_ will close
  // Read on the poller until the copy finishes; only the copy's callbacks touch them.
  base::UniqueFd stderr_;
  std::shared_ptr<base::Writer> sink_;
  base::Poller::WatchId stderr_watch_ = 0;
  base::DoneCallback on_stop_;
  std::mutex mu_;
  base::Error exit_err_;                  // guarded by mu_; set when exited_ is
  std::optional<base::Error> stdin_err_;  // guarded by mu_; the first close's result
  bool exited_ = false;                   // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  bool copy_finished_ = false;            // guarded by mu_
  bool finished_ = false;                 // guarded by mu_; done_ is closing
  int active_ = 0;                        // guarded by mu_: callbacks under way
  std::condition_variable idle_;          // active_ fell, or finished_ was set
  // The grace times (guarded by mu_): SIGKILL to the group after the stop signal, and
  // the end of the stderr copy after the exit.
  std::optional<base::CancelableContext> kill_timer_;
  base::DoneCallback on_kill_;
  std::optional<base::CancelableContext> copy_timer_;
  base::DoneCallback on_copy_timeout_;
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
