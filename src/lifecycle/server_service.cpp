#include "lifecycle/server_service.h"

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"
#include "base/redactor.h"
#include "base/scope_exit.h"
#include "logging/logger.h"
#include "mcp/client.h"

namespace qov::lifecycle {

namespace {

// Once the service has been told to stop, a lifecycle event still waits this long for
// room on a full channel (the health observer may have stopped reading during
// shutdown); then it is dropped, so the service can end.
constexpr std::chrono::seconds kStoppedSendBound{2};

std::chrono::nanoseconds orDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds fallback) {
  return d > std::chrono::nanoseconds::zero() ? d : fallback;
}

}  // namespace

std::string InitTimeoutError::Message() const {
  return fmt::format("init timeout after {}: {}", base::FormatDuration(timeout), err);
}

std::string SetupFailedError::Message() const {
  return fmt::format("could not restore the server's subscriptions and log level: {}", err);
}

std::string IncompatibleError::Message() const {
  if (required.empty()) return err ? err.Message() : std::string("<nil>");
  return fmt::format("server requires QOV {} or later (running {})", required, running);
}

std::string SourceUnavailableError::Message() const {
  return fmt::format("source {} not found in any registry", base::Quote(source));
}

base::Error NewInitTimeoutError(base::Error cause, std::chrono::nanoseconds timeout,
                                InitTimeoutBound bound) {
  return base::Error::Typed(InitTimeoutError{cause, timeout, bound}, cause);
}

base::Error NewSetupFailedError(base::Error cause) {
  return base::Error::Typed(SetupFailedError{cause}, cause);
}

base::Error NewIncompatibleError(base::Error cause, std::string required, std::string running) {
  return base::Error::Typed(IncompatibleError{cause, std::move(required), std::move(running)},
                            cause);
}

base::Error NewSourceUnavailableError(base::Error cause, std::string source) {
  return base::Error::Typed(SourceUnavailableError{cause, std::move(source)}, cause);
}

std::string_view TerminationReasonFromError(const base::Error& err) {
  if (!err) return kReasonCompleted;
  if (base::As<InitTimeoutError>(err)) return kReasonInitTimeout;
  if (base::As<IncompatibleError>(err)) return kReasonIncompatible;
  if (base::As<SourceUnavailableError>(err)) return kReasonSourceUnavailable;
  if (base::As<SetupFailedError>(err)) return kReasonSetupFailed;
  return kReasonError;
}

ServerService::ServerService(ServerServiceParams params) : p_(std::move(params)) {
  if (!p_.session_writer) p_.session_writer = std::make_shared<NopSessionWriter>();
  p_.init_timeout = orDefault(p_.init_timeout, kDefaultInitTimeout);
  p_.post_init_timeout = orDefault(p_.post_init_timeout, kDefaultPostInitTimeout);
  QOV_CHECK(
      p_.factory && p_.events,
      fmt::format("lifecycle: server service \"{}\" has no transport factory or events", p_.alias));
}

std::string ServerService::String() const { return "ServerService(" + p_.alias + ")"; }

base::Error ServerService::Serve(const base::Context& ctx) {
  const std::string& alias = p_.alias;
  const std::string& source = p_.config.source;
  telemetry::Span span =
      p_.tracer.Start(ctx, "server.lifecycle",
                      {.attributes = {{"qov.server.alias", alias}, {"qov.server.source", source}}});
  // Once the wait for the server's end is handed on, that wait's ending ends the span.
  bool handed_on = false;
  base::ScopeExit end_span([&] {
    if (!handed_on) span.End();
  });
  auto terminated = [&](std::string_view reason) {
    span.AddEvent("server.terminated", {{"qov.lifecycle.reason", std::string(reason)}});
  };

  span.AddEvent("server.starting", {{"qov.lifecycle.reason", p_.start_reason}});
  send(ctx, Starting{p_.start_reason});

  if (p_.pre_start_error) {
    std::string_view reason = TerminationReasonFromError(p_.pre_start_error);
    p_.session_writer->Invalidate(reason);
    terminated(reason);
    send(ctx, Terminated{p_.pre_start_error});
    return supervisor::kErrDoNotRestart;
  }

  auto started = startWithTimeout(ctx);
  if (!started) {
    const base::Error& err = started.error();
    std::string_view reason = TerminationReasonFromError(err);
    logging::Default().Warn("server init handshake failed", logging::String("server", alias),
                            logging::String("source", source), logging::String("reason", reason),
                            logging::Err(err));
    p_.session_writer->Invalidate(reason);
    terminated(reason);
    send(ctx, Terminated{err});
    return supervisor::kErrDoNotRestart;
  }
  std::shared_ptr<TransportConnection> conn = std::move(*started);
  // Closed on every way out, before the span ends (by the wait for the end once that
  // is handed on).
  base::ScopeExit close_conn([&] {
    if (!handed_on) (void)conn->Close();
  });

  span.AddEvent("server.running");
  send(ctx, Running{});
  logging::Default().Debug("server init handshake complete", logging::String("server", alias),
                           logging::String("source", source));

  ClientSessionPtr session = conn->Session();
  const uint64_t generation = p_.session_writer->Publish(session);
  if (generation != 0) {
    logging::Default().Debug("session published", logging::String("server", alias),
                             logging::Uint("generation", generation));
    if (base::Error err = runPostInit(ctx, session)) {
      p_.session_writer->Invalidate(kReasonSetupFailed);
      terminated(kReasonSetupFailed);
      send(ctx, Terminated{err});
      span.End();
      // The server keeps running, unpublished, until it is replaced or removed.
      handed_on = true;
      return afterExit(ctx, std::move(conn), span, [](const base::Error&) {});
    }
  } else {
    logging::Default().Warn("session not published after handshake (superseded or server disabled)",
                            logging::String("server", alias), logging::String("source", source));
  }

  handed_on = true;
  return afterExit(ctx, std::move(conn), span, [this, ctx, span](base::Error err) mutable {
    if (base::Is(err, base::kErrCanceled) || (ctx.Done() && base::Is(err, ctx.Err()))) err = {};
    std::string_view reason = TerminationReasonFromError(err);
    p_.session_writer->Invalidate(reason);
    span.AddEvent("server.terminated", {{"qov.lifecycle.reason", std::string(reason)}});
    send(ctx, Terminated{err});
  });
}

base::Error ServerService::afterExit(const base::Context& ctx,
                                     std::shared_ptr<TransportConnection> conn,
                                     telemetry::Span span,
                                     std::function<void(base::Error)> on_exit) {
  std::shared_ptr<const base::Signal> ended = conn->Ended();
  // The wait may be copied; the connection goes with its one run, before it returns.
  auto held = std::make_shared<std::shared_ptr<TransportConnection>>(std::move(conn));
  auto finish = [this, ctx, held, span, on_exit]() mutable -> base::Error {
    base::ScopeExit end_span([&] { span.End(); });
    std::shared_ptr<TransportConnection> conn = std::move(*held);
    base::ScopeExit close_conn([&] { (void)conn->Close(); });
    on_exit(waitForExit(ctx, *conn));
    return supervisor::kErrDoNotRestart;
  };
  // Where the transport says when the server ends, the service waits for it (and for
  // its own end) holding no thread; the wait itself then finds the end already there.
  if (!ended) return finish();
  return supervisor::ParkUntil(std::move(ended), std::move(finish));
}

base::Result<std::unique_ptr<TransportConnection>> ServerService::startWithTimeout(
    const base::Context& ctx) {
  QOV_CHECK(p_.client_factory, fmt::format("lifecycle: server service {} has no ClientFactory",
                                           base::Quote(p_.alias)));
  // The server's output is kept and shown later: no value resolved for it may be in it.
  // The redacting writer is the start's own, so what it holds back is written once the
  // transport lets go of it.
  std::shared_ptr<base::Writer> stderr_sink = p_.stderr_sink;
  if (stderr_sink && !p_.config.sensitive_values.empty())
    stderr_sink = std::make_shared<base::RedactingWriter>(
        std::make_shared<const base::Redactor>(p_.config.sensitive_values), std::move(stderr_sink));
  auto start = base::WithTimeout(ctx, p_.init_timeout);
  auto conn = p_.factory->StartServer(start.ctx, p_.alias, p_.config, p_.client_factory,
                                      std::move(stderr_sink));
  const bool expired = base::Is(start.ctx.Err(), base::kErrDeadlineExceeded) && !ctx.Done();
  start.cancel();
  if (conn) return conn;
  if (base::As<InitTimeoutError>(conn.error())) return base::Fail(conn.error());
  if (expired)
    return base::Fail(
        NewInitTimeoutError(conn.error(), p_.init_timeout, InitTimeoutBound::kOverall));
  return base::Fail(conn.error());
}

base::Error ServerService::runPostInit(const base::Context& ctx, const ClientSessionPtr& session) {
  if (!p_.post_init) return {};
  auto bounded = base::WithTimeout(ctx, p_.post_init_timeout);
  base::Error err = p_.post_init(bounded.ctx, session, &session->Initialize().capabilities);
  bounded.cancel();
  if (!err) {
    logging::Default().Debug("post-init setup complete", logging::String("server", p_.alias));
    return {};
  }
  if (ctx.Done()) {
    logging::Default().Debug("post-init callback cut short by shutdown",
                             logging::String("server", p_.alias), logging::Err(err));
    return {};
  }
  logging::Default().Warn("post-init setup failed after publication; stopping server",
                          logging::String("server", p_.alias),
                          logging::String("source", p_.config.source),
                          logging::Duration("budget", p_.post_init_timeout), logging::Err(err));
  return NewSetupFailedError(err);
}

base::Error ServerService::waitForExit(const base::Context& ctx, TransportConnection& conn) {
  base::Error err = conn.Wait(ctx);
  if (!(ctx.Done() && err.SameAs(ctx.Err()))) return err;
  // Told to stop before the server ended: stop it and wait for the end, which the
  // transport bounds (the grace time, then a kill).
  (void)conn.Close();
  (void)conn.Wait(base::Context::Background());
  return ctx.Err();
}

void ServerService::send(const base::Context& ctx, LifecycleVariant variant) {
  SendLifecycleEvent(ctx, *p_.events, {p_.alias, std::move(variant), p_.instance_id});
}

void SendLifecycleEvent(const base::Context& ctx, LifecycleChannel& events, LifecycleEvent event) {
  base::Error err = events.Send(ctx, event);  // waits for room while the service runs
  if (!err || !ctx.Done()) return;
  auto bounded = base::WithTimeout(base::Context::Background(), kStoppedSendBound);
  if (events.Send(bounded.ctx, event))
    logging::Default().Warn(
        "lifecycle event dropped: the channel stayed full after the service was stopped",
        logging::String("server", event.alias));
}

}  // namespace qov::lifecycle
