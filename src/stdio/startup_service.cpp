#include "stdio/startup_service.h"

#include <utility>
#include <vector>

#include "base/check.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "logging/record.h"
#include "wiretrace/wiretrace.h"

namespace qov::stdio {

namespace {

// The client session as a receiver of forwarded log records.
class SessionLogNotifier final : public logging::LogNotifier {
 public:
  explicit SessionLogNotifier(std::shared_ptr<mcp::ServerSession> session)
      : session_(std::move(session)) {}
  base::Error SendLog(const base::Context& ctx, std::string_view mcp_level, std::string_view logger,
                      std::string_view data) override {
    mcp::LogLevel level = mcp::ParseLogLevel(mcp_level).value_or(mcp::LogLevel::kInfo);
    auto sent = session_->Log(ctx, level, logger, base::json::String(data));
    return sent;
  }

 private:
  std::shared_ptr<mcp::ServerSession> session_;
};

// How the session's connection ended: the read error unless it was the end of input
// (or output: a broken pipe reads the same), else the error of closing the session.
// How the session that ended with `waited` went: its read error, else its close's.
base::Error sessionOutcome(mcp::ServerSession& session, base::Error waited) {
  base::Error closed = session.Close();
  if (waited && !base::Is(waited, mcp::kErrConnectionClosed)) return waited;
  return closed;
}

}  // namespace

StdioStreams StreamsFromContext(const base::Context& ctx) {
  StdioStreams streams;
  if (const int* fd = ctx.Value(kReaderKey)) streams.read_fd = *fd;
  if (const int* fd = ctx.Value(kWriterKey)) streams.write_fd = *fd;
  return streams;
}

StdioStartupService::StdioStartupService(StdioStartupDeps deps) : deps_(std::move(deps)) {
  if (!deps_.server) base::Fatal("stdio: StdioStartupService needs a server");
}

base::Error StdioStartupService::Serve(const base::Context& ctx) {
  const logging::Logger& log = deps_.logger;
  // Once the wait for the session's end is handed on, its ending runs the clean-ups
  // below instead of this scope, in the same order.
  bool handed_on = false;

  // The session span covers the whole session; on every way out it ends.
  std::vector<std::string> aliases =
      deps_.enabled_aliases ? deps_.enabled_aliases() : std::vector<std::string>{};
  std::shared_ptr<telemetry::SessionSpan> span;
  if (deps_.session_span_holder)
    span = deps_.session_span_holder->Start(deps_.tracer_provider.get(), std::move(aliases));
  auto endSpan = [this] {
    if (deps_.session_span_holder) deps_.session_span_holder->EndAndClear();
  };
  base::ScopeExit end_span([&] {
    if (!handed_on) endSpan();
  });

  mcp::StreamOptions options;
  options.owns_read = deps_.streams.owns_read;
  options.owns_write = deps_.streams.owns_write;
  std::shared_ptr<wiretrace::Tap> trace = wiretrace::FromEnv(wiretrace::ClientLabels());
  auto closeTrace = [trace] {
    if (trace) trace->Close();
  };
  base::ScopeExit close_trace([&] {
    if (!handed_on) closeTrace();
  });
  wiretrace::Install(trace, options);

  base::Result<std::unique_ptr<mcp::Connection>> conn =
      deps_.new_connection
          ? deps_.new_connection(deps_.streams.read_fd, deps_.streams.write_fd, std::move(options))
          : mcp::NewStreamConnection(deps_.streams.read_fd, deps_.streams.write_fd,
                                     std::move(options));
  if (!conn) {
    log.Warn("server connect failed during startup", logging::Err(conn.error()));
    return conn.error();
  }
  std::shared_ptr<mcp::ServerSession> session = deps_.server->Connect(std::move(*conn));
  if (span && !session->Id().empty()) span->SetSessionID(session->Id());

  // Until the session is served, every way out closes it (and with it the reader).
  bool armed = true;
  base::ScopeExit early_exit([&] {
    if (armed) (void)session->Close();
  });

  if (deps_.notifier) deps_.notifier->Add(session);
  auto unbindNotifier = [this, raw = session.get()] {
    if (deps_.notifier) deps_.notifier->Remove(raw);
  };
  base::ScopeExit unbind_notifier([&] {
    if (!handed_on) unbindNotifier();
  });

  std::shared_ptr<logging::LogNotifier> log_target;
  if (deps_.mcp_handler) {
    log_target = std::make_shared<SessionLogNotifier>(session);
    deps_.mcp_handler->Add(log_target);
  }
  auto unbindLogs = [this, log_target] {
    if (log_target) deps_.mcp_handler->Remove(log_target);
  };
  base::ScopeExit unbind_logs([&] {
    if (!handed_on) unbindLogs();
  });

  if (deps_.session_handle) deps_.session_handle->SetSession(session);
  auto unbindHandle = [this] {
    if (deps_.session_handle) deps_.session_handle->SetSession(nullptr);
  };
  base::ScopeExit unbind_handle([&] {
    if (!handed_on) unbindHandle();
  });

  if (deps_.on_session_bound) deps_.on_session_bound();

  if (deps_.discovery_ready && !deps_.discovery_ready->Closed())
    if (base::Error err = deps_.discovery_ready->Wait(ctx)) return err;

  if (deps_.register_from_side_index) deps_.register_from_side_index();
  log.Info("stdio startup: capabilities registered from shared side index");
  armed = false;

  // The rest waits for the session's end, or the supervisor's stop, holding no thread.
  handed_on = true;
  std::shared_ptr<const base::Signal> ended = session->EndSignal();
  // The wait may be copied; this service's hold on the session goes with its one run.
  auto held = std::make_shared<std::shared_ptr<mcp::ServerSession>>(session);
  return supervisor::ParkUntil(
      std::move(ended),
      [this, ctx, held, endSpan, closeTrace, unbindNotifier, unbindLogs,
       unbindHandle]() -> base::Error {
        base::ScopeExit end_span([&] { endSpan(); });
        base::ScopeExit close_trace([&] { closeTrace(); });
        std::shared_ptr<mcp::ServerSession> session = std::move(*held);
        base::ScopeExit unbind_notifier([&] { unbindNotifier(); });
        base::ScopeExit unbind_logs([&] { unbindLogs(); });
        base::ScopeExit unbind_handle([&] { unbindHandle(); });
        base::Error waited = session->Wait(ctx);
        if (ctx.Done() && base::Is(waited, ctx.Err())) {
          // The supervisor is stopping: end the session.
          (void)session->Close();
          return {};
        }
        if (base::Error ended = sessionOutcome(*session, std::move(waited)))
          deps_.logger.Warn("stdio session closed with error", logging::Err(ended));
        return supervisor::kErrDoNotRestart;
      });
}

}  // namespace qov::stdio
