// One start of one downstream server, as a supervised service.
//
// `Serve` connects the server over its transport, performs the MCP handshake, publishes
// the client session through the start's session writer, runs the post-initialisation
// step, waits until the server ends or the service is told to stop, and reports each
// step on the lifecycle channel. It serves exactly once and always ends with the
// supervision tree's do-not-restart error: restarts are new services made by the
// reconciler (on a configuration change, or because a caller found the server stopped).
//
// Events of one service, in order: Starting, then Terminated (failed start), or Running
// followed by exactly one Terminated. The writer sees at most one Publish and exactly
// one Invalidate, whose reason is always TerminationReasonFromError of the error sent
// with Terminated.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/writer.h"
#include "lifecycle/server_config.h"
#include "lifecycle/session.h"
#include "lifecycle/state.h"
#include "supervisor/service.h"
#include "telemetry/trace.h"

namespace qov::mcp {
class Client;
struct ServerCapabilities;
}  // namespace qov::mcp

namespace qov::lifecycle {

// --- how a start can fail (typed payloads; each keeps its cause reachable) ---

// Which bound an init time-out hit: the whole start (`initTimeout`), or the child made
// no progress within the idle window while initialising (stdio transport).
enum class InitTimeoutBound : int { kOverall = 0, kIdle = 1 };

struct InitTimeoutError {
  base::Error err;
  std::chrono::nanoseconds timeout{};
  InitTimeoutBound bound = InitTimeoutBound::kOverall;
  // "init timeout after 5m0s: <cause>"
  std::string Message() const;
};
struct SetupFailedError {
  base::Error err;
  // "could not restore the server's subscriptions and log level: <cause>"
  std::string Message() const;
};
struct IncompatibleError {
  base::Error err;
  std::string required;
  std::string running;
  // "server requires QOV 2026.7 or later (running 2026.6)"; the cause's text when
  // `required` is empty.
  std::string Message() const;
};
struct SourceUnavailableError {
  base::Error err;
  std::string source;
  // "source \"io.example/x\" not found in any registry"
  std::string Message() const;
};

base::Error NewInitTimeoutError(base::Error cause, std::chrono::nanoseconds timeout,
                                InitTimeoutBound bound);
base::Error NewSetupFailedError(base::Error cause);
base::Error NewIncompatibleError(base::Error cause, std::string required, std::string running);
base::Error NewSourceUnavailableError(base::Error cause, std::string source);

// Sends a server service's event, waiting for room while `ctx` lives; once it has ended
// (the service was told to stop) the event waits a short bound more, then is dropped
// with a WARN, so a stopping service never hangs on a channel nobody reads.
void SendLifecycleEvent(const base::Context& ctx, LifecycleChannel& events, LifecycleEvent event);

// "completed" for no error; else by the first typed error found anywhere in the chain,
// tried in the order init time-out, incompatible, source unavailable, setup failed;
// "error" for anything else.
std::string_view TerminationReasonFromError(const base::Error& err);

// --- what a start is made of ---

// A started server and its initialised session.
class TransportConnection {
 public:
  virtual ~TransportConnection() = default;
  virtual ClientSessionPtr Session() const = 0;
  // Waits until the server's process or connection ends and returns how it ended (no
  // error for a clean end); ctx.Err() when the context ends first, and the wait can be
  // repeated.
  virtual base::Error Wait(const base::Context& ctx) = 0;
  // A signal that closes once Wait returns without waiting, so that the service can
  // learn of the end holding no thread; null where the transport cannot say (the
  // service then waits in Wait).
  virtual std::shared_ptr<const base::Signal> Ended() const { return nullptr; }
  // Ends the session and the server; it does not wait for the end (Wait does). Safe to
  // call more than once: later calls return the first result.
  virtual base::Error Close() = 0;
};

// The protocol version every downstream handshake asks for.
inline constexpr std::string_view kDownstreamProtocolVersion = "2025-11-25";

// Makes the MCP client of one start (identity, handlers, sending middleware).
using ClientFactory = std::function<std::unique_ptr<mcp::Client>()>;

// Starts a server over one transport.
class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  // `ctx` bounds only the start and the handshake: it is cancelled as soon as this
  // returns, so the connection must not depend on it. `stderr_sink` receives the
  // server's standard error (discarded when null).
  virtual base::Result<std::unique_ptr<TransportConnection>> StartServer(
      const base::Context& ctx, std::string_view alias, const ServerConfig& config,
      const ClientFactory& client_factory, std::shared_ptr<base::Writer> stderr_sink) = 0;
};

// The post-initialisation step (replaying the client's subscriptions and log level).
// `capabilities` is what the server's initialize answer advertised, or null.
using PostInitCallback =
    std::function<base::Error(const base::Context& ctx, const ClientSessionPtr& session,
                              const mcp::ServerCapabilities* capabilities)>;

struct ServerServiceParams {
  std::string alias;
  std::string start_reason;  // "initializing" or "restarting"
  ServerConfig config;
  std::shared_ptr<TransportFactory> factory;      // required
  ClientFactory client_factory;                   // required
  std::shared_ptr<LifecycleChannel> events;       // required
  std::shared_ptr<SessionWriter> session_writer;  // NopSessionWriter when null
  std::shared_ptr<base::Writer> stderr_sink;      // the alias's ring (redacted); null: discarded
  std::chrono::nanoseconds init_timeout{};        // 30 s when zero or negative
  PostInitCallback post_init;                     // none: nothing to do
  std::chrono::nanoseconds post_init_timeout{};   // 30 s when zero or negative
  base::Error pre_start_error;                    // set: report it and start nothing
  telemetry::Tracer tracer;                       // the "qov.lifecycle" tracer
  uint64_t instance_id = 0;                       // the start number
};

class ServerService final : public supervisor::Service, public supervisor::Instanced {
 public:
  static constexpr std::chrono::seconds kDefaultInitTimeout{30};
  static constexpr std::chrono::seconds kDefaultPostInitTimeout{30};

  explicit ServerService(ServerServiceParams params);

  // "ServerService(<alias>)": the name the servers supervisor logs it under and takes
  // the alias back from.
  std::string String() const override;
  // Always supervisor::kErrDoNotRestart.
  base::Error Serve(const base::Context& ctx) override;
  uint64_t InstanceID() const override { return p_.instance_id; }

 private:
  base::Result<std::unique_ptr<TransportConnection>> startWithTimeout(const base::Context& ctx);
  base::Error runPostInit(const base::Context& ctx, const ClientSessionPtr& session);
  base::Error waitForExit(const base::Context& ctx, TransportConnection& conn);
  // Waits for the server's end (see waitForExit), hands how it ended to `on_exit`, then
  // closes `conn` and ends `span`; returns kErrDoNotRestart. The wait holds no thread
  // where the transport offers a signal for the end: the service then parks.
  base::Error afterExit(const base::Context& ctx, std::shared_ptr<TransportConnection> conn,
                        telemetry::Span span, std::function<void(base::Error)> on_exit);
  void send(const base::Context& ctx, LifecycleVariant variant);

  ServerServiceParams p_;
};

}  // namespace qov::lifecycle
