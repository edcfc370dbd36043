/*
 * Starts a child process and runs the MCP initialize handshake over its pipes, handing back a
 * connection that owns both child and session. StartServer uses two contexts: one for the child,
 * which lasts until Close or a failed start, and one for the handshake, which an idle monitor can
 * cancel. Data read from the child bumps the monitor. When the handshake fails, the child is
 * stopped and waited for before the error is returned; on success its cancel function passes to
 * StdioTransportConnection, whose Close calls it.
 */
#include "connectivity/stdio_transport.h"

#include <mutex>
#include <optional>

#include "base/scope_exit.h"
#include "logging/logger.h"
#include "mcp/client.h"
#include "wiretrace/wiretrace.h"

namespace qov::connectivity {

namespace {

using logging::String;

class StdioTransportConnection final : public TransportConnection {
 public:
  StdioTransportConnection(std::unique_ptr<SubprocessConnection> subprocess,
                           ClientSessionPtr session, base::CancelFunc stop,
                           std::shared_ptr<InitActivityMonitor> monitor,
                           std::shared_ptr<wiretrace::Tap> trace)
      : subprocess_(std::move(subprocess)),
        session_(std::move(session)),
        stop_(std::move(stop)),
        monitor_(std::move(monitor)),
        trace_(std::move(trace)) {}
  ~StdioTransportConnection() override {
    (void)Close();
    session_.reset();  // before the pipes it reads and writes go
    subprocess_.reset();
  }

  ClientSessionPtr Session() const override { return session_; }
  base::Error Wait(const base::Context& ctx) override { return subprocess_->Wait(ctx); }
  std::shared_ptr<const base::Signal> Ended() const override { return subprocess_->Ended(); }

  // Closes the session (its transport leaves both pipes open), the child's input, then
  // stops the child (SIGTERM to its group; SIGKILL to the group after the grace time).
  base::Error Close() override {
    // Held for the whole close, so a second caller waits for the first and gets the same stored
    // result, and the steps below run once.
    std::lock_guard lock(close_mu_);
    if (close_err_) return *close_err_;
    base::Error err = session_->Close();
    base::Error stdin_err = subprocess_->Close();
    stop_();
    if (trace_) trace_->Close();
    // The session's error wins; the one from closing the child's input is returned only if the
    // session closed without error.
    close_err_ = err ? err : stdin_err;
    return *close_err_;
  }

 private:
  std::unique_ptr<SubprocessConnection> subprocess_;
  ClientSessionPtr session_;
  base::CancelFunc stop_;
  std::shared_ptr<InitActivityMonitor> monitor_;  // its wrappers stay in place
  std::shared_ptr<wiretrace::Tap> trace_;         // null when not tracing
  std::mutex close_mu_;
  std::optional<base::Error> close_err_;  // guarded by close_mu_
};

}  // namespace

StdioTransportFactory::StdioTransportFactory(std::shared_ptr<const SubprocessLauncher> launcher,
                                             std::chrono::nanoseconds idle_window)
    : launcher_(std::move(launcher)), idle_window_(idle_window) {}

base::Result<std::unique_ptr<TransportConnection>> StdioTransportFactory::StartServer(
    const base::Context& ctx, std::string_view alias, const ServerConfig& config,
    const ClientFactory& client_factory, std::shared_ptr<base::Writer> stderr_sink) {
  // The child's lifetime keeps the values of `ctx` but not its end: neither the init
  // deadline nor the service's stop ends the child by itself.
  auto child = base::WithCancel(base::WithoutCancel(ctx));
  // Derived from ctx, so the caller's deadline ends it too. It is also cancelled when StartServer
  // returns, even on success, so the session must not depend on it afterwards.
  auto handshake = base::WithCancel(ctx);
  base::ScopeExit end_handshake([&] { handshake.cancel(); });

  auto monitor = std::make_shared<InitActivityMonitor>(idle_window_, handshake.cancel);
  if (stderr_sink) stderr_sink = std::make_shared<MonitorWriter>(monitor, std::move(stderr_sink));

  auto subprocess = launcher_->StartServer(child.ctx, alias, config, std::move(stderr_sink));
  if (!subprocess) {
    child.cancel();
    return base::Fail(base::Wrap(subprocess.error(), "starting stdio subprocess"));
  }
  // The callback holds the monitor by shared pointer, as it can be called long after this function
  // has returned.
  mcp::StreamOptions io{.on_read = [monitor] { monitor->Bump(); }};
  auto trace = wiretrace::FromEnv(wiretrace::ServerLabels(alias));
  wiretrace::Install(trace, io);
  mcp::ConnectionTransport transport((*subprocess)->NewIOTransport(std::move(io)));
  std::unique_ptr<mcp::Client> client = client_factory();

  // Armed only after the child has been launched, so launching does not count towards the idle
  // window.
  monitor->Arm();
  base::ScopeExit disarm([&] { monitor->Disarm(); });  // runs before end_handshake
  logging::Default().Debug("stdio initialize handshake starting", String("server", alias));
  const auto started = base::Clock::now();
  auto session = client->Connect(handshake.ctx, transport, lifecycle::kDownstreamProtocolVersion);
  // Taken before the child is stopped, so the logged duration covers the handshake alone.
  const auto took = base::Clock::now() - started;
  if (!session) {
    // The client has closed its connection; stop the child and wait for it.
    child.cancel();
    (void)(*subprocess)->Close();
    (void)(*subprocess)->Wait(base::Context::Background());
    // The scope guard calls Disarm again on return, so it must allow two calls.
    monitor->Disarm();
    if (trace) trace->Close();
    // An idle trip reaches the client as a cancelled handshake; asking the monitor tells it from
    // other failures, and just this case becomes an init timeout error.
    if (monitor->DidTrip()) {
      logging::Default().Warn("stdio initialize handshake failed (idle: no progress within window)",
                              String("server", alias),
                              logging::Duration("idle_timeout", idle_window_),
                              logging::Duration("duration", took), logging::Err(session.error()));
      return base::Fail(lifecycle::NewInitTimeoutError(session.error(), idle_window_,
                                                       lifecycle::InitTimeoutBound::kIdle));
    }
    logging::Default().Warn("stdio initialize handshake failed", String("server", alias),
                            logging::Duration("duration", took), logging::Err(session.error()));
    return base::Fail(base::Wrap(session.error(), "MCP initialize handshake"));
  }
  logging::Default().Debug("stdio initialize handshake succeeded", String("server", alias),
                           logging::Duration("duration", took));
  // child.cancel is handed over uncalled: from here the connection's Close is what stops the
  // child.
  return std::make_unique<StdioTransportConnection>(std::move(*subprocess), std::move(*session),
                                                    child.cancel, monitor, std::move(trace));
}

}  // namespace qov::connectivity
