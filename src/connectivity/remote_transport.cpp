/*
 * Starts downstream servers reached over HTTP and wraps each resulting session as a connection the
 * lifecycle code can wait on and close. A start builds its own chain of round-trippers around the
 * shared base, connects a new client through it, and lifts the start's deadline from the chain on
 * the way out. The chain stays in use by the session afterwards, so what it does must hold for
 * later requests too. The adapter and the two factory functions at the end fit this launcher to
 * the transport interface, differing only in which protocol they select.
 */
#include "connectivity/remote_transport.h"

#include "base/scope_exit.h"
#include "connectivity/error_body_redaction.h"
#include "logging/logger.h"
#include "mcp/client.h"
#include "mcp/legacy_sse.h"
#include "mcp/streamable_http.h"

namespace qov::connectivity {

HeaderInjector::HeaderInjector(std::shared_ptr<httpclient::RoundTripper> base,
                               config::TextMap headers)
    : base_(std::move(base)), headers_(std::move(headers)) {}

base::Result<httpclient::Response> HeaderInjector::RoundTrip(const base::Context& ctx,
                                                             httpclient::Request request) {
  // Canonical names make differently cased spellings meet in one entry, so a configured value
  // replaces the request's instead of standing beside it. The request is taken by value; the
  // caller's copy keeps its own headers.
  for (const auto& [name, value] : headers_)
    request.headers.Set(httpclient::CanonicalHeaderName(name), value);
  return base_->RoundTrip(ctx, std::move(request));
}

// A plain substring test that respects case. "application/json, text/event-stream", as a request
// accepting either kind of answer sends, gives false and stays bounded; "text/event-stream" alone
// gives true.
bool IsSseOnly(const httpclient::Request& request) {
  std::string accept = request.headers.Get("Accept");
  return accept.find("text/event-stream") != std::string::npos &&
         accept.find("application/json") == std::string::npos;
}

// Keeps only the deadline, not the context. If the context has none, no request is ever bounded
// here.
InitAwareRoundTripper::InitAwareRoundTripper(std::shared_ptr<httpclient::RoundTripper> base,
                                             const base::Context& init_ctx)
    : base_(std::move(base)), init_deadline_(init_ctx.Deadline()) {}

base::Result<httpclient::Response> InitAwareRoundTripper::RoundTrip(const base::Context& ctx,
                                                                    httpclient::Request request) {
  std::optional<base::Clock::time_point> deadline;
  {
    // Copied under the lock and used outside it, so DoneWithInit never waits for a transfer.
    std::lock_guard lock(mu_);
    deadline = init_deadline_;
  }
  if (deadline && !IsSseOnly(request)) {
    std::optional<base::Clock::time_point> own = ctx.Deadline();
    // The earlier deadline wins: with the start ending in 30 s, a request limited to 10 s passes
    // unchanged, while one limited to 60 s or not at all gets the 30 s.
    if (!own || *deadline < *own) {
      // The transfer keeps its context (and so the deadline) for as long as it runs.
      auto bounded = base::WithDeadline(ctx, *deadline);
      return base_->RoundTrip(bounded.ctx, std::move(request));
    }
  }
  return base_->RoundTrip(ctx, std::move(request));
}

// Affects requests sent from now on; one already passed down keeps the deadline it was given.
void InitAwareRoundTripper::DoneWithInit() {
  std::lock_guard lock(mu_);
  init_deadline_.reset();
}

RemoteHTTPConnection::RemoteHTTPConnection(lifecycle::ClientSessionPtr session)
    : session_(std::move(session)) {}

// Dropping the connection closes the session if nobody has; after an explicit Close this does
// nothing.
RemoteHTTPConnection::~RemoteHTTPConnection() { (void)Close(); }

base::Error RemoteHTTPConnection::Wait(const base::Context& ctx) { return session_->Wait(ctx); }

std::shared_ptr<const base::Signal> RemoteHTTPConnection::Ended() const {
  return session_->EndSignal();
}

base::Error RemoteHTTPConnection::Close() {
  base::Error err;
  // A second caller arriving during the first close waits for it to finish, then returns no error,
  // because `err` is set only in the call that ran the lambda.
  std::call_once(close_once_, [&] { err = session_->Close(); });
  return err;
}

RemoteHTTPLauncher::RemoteHTTPLauncher(RemoteHTTPLauncherOptions options)
    : options_(std::move(options)) {
  if (!options_.http) options_.http = httpclient::NewCurlRoundTripper();
}

// Builds the chain from the inside out, so the last wrapper made is the first a request meets.
// Both protocols share it and part only after the client is made.
base::Result<std::unique_ptr<RemoteHTTPConnection>> RemoteHTTPLauncher::StartServer(
    const base::Context& ctx, std::string_view alias, const lifecycle::ServerConfig& config,
    const lifecycle::ClientFactory& client_factory) const {
  std::shared_ptr<httpclient::RoundTripper> headed =
      std::make_shared<HeaderInjector>(options_.http, config.headers);
  if (!config.sensitive_values.empty())
    headed = std::make_shared<RedactErrorBodies>(
        std::move(headed), std::make_shared<const base::Redactor>(config.sensitive_values));
  auto init = std::make_shared<InitAwareRoundTripper>(std::move(headed), ctx);
  // Runs on every return, failed or not. Without it, the session's later requests would still be
  // sent under the start's deadline and fail once that had passed.
  base::ScopeExit done_with_init([&] { init->DoneWithInit(); });
  std::shared_ptr<httpclient::RoundTripper> http = httpclient::FollowRedirects(init);
  std::unique_ptr<mcp::Client> client = client_factory();

  if (options_.sse) {
    // The handshake (the endpoint event, then the initialize answer) ends with `ctx`;
    // the event stream itself lives on under the connection's own context.
    mcp::LegacySseTransport transport({.url = config.url, .http = http});
    auto session = client->Connect(ctx, transport, lifecycle::kDownstreamProtocolVersion);
    if (!session) return base::Fail(session.error());
    return std::make_unique<RemoteHTTPConnection>(std::move(*session));
  }

  // A copy, since the launcher's options serve every start and only this one's logger should carry
  // the alias.
  StandaloneSseOptions standalone = options_.standalone;
  standalone.logger = standalone.logger.With(logging::String("server", alias));
  StandaloneSseTransport transport(
      std::make_unique<mcp::StreamableHttpTransport>(
          mcp::StreamableHttpOptions{.url = config.url, .http = http, .standalone_stream = false}),
      std::move(standalone));
  auto session = client->Connect(ctx, transport, lifecycle::kDownstreamProtocolVersion);
  // The stream can start only after the handshake, which yields the protocol version and session
  // id it needs. Its result is dropped, so a server whose stream does not start still counts as
  // started. The session is read here and must not be moved away until afterwards.
  if (!session) return base::Fail(session.error());
  (void)transport.StartStream({.url = config.url,
                               .http = http,
                               .protocol_version = (*session)->Initialize().protocol_version,
                               .session_id = (*session)->SessionId()});
  return std::make_unique<RemoteHTTPConnection>(std::move(*session));
}

RemoteHTTPTransportAdapter::RemoteHTTPTransportAdapter(
    std::shared_ptr<const RemoteHTTPLauncher> launcher)
    : launcher_(std::move(launcher)) {}

base::Result<std::unique_ptr<lifecycle::TransportConnection>>
RemoteHTTPTransportAdapter::StartServer(const base::Context& ctx, std::string_view alias,
                                        const lifecycle::ServerConfig& config,
                                        const lifecycle::ClientFactory& client_factory,
                                        std::shared_ptr<base::Writer>) {
  auto conn = launcher_->StartServer(ctx, alias, config, client_factory);
  if (!conn) return base::Fail(conn.error());
  // Turns the concrete connection into the interface type; ownership passes to the caller.
  return std::unique_ptr<lifecycle::TransportConnection>(std::move(*conn));
}

// Leaves the standalone stream's options at their defaults.
std::shared_ptr<lifecycle::TransportFactory> NewRemoteHTTPFactory(
    std::shared_ptr<httpclient::RoundTripper> http) {
  return std::make_shared<RemoteHTTPTransportAdapter>(std::make_shared<RemoteHTTPLauncher>(
      RemoteHTTPLauncherOptions{.sse = false, .http = std::move(http)}));
}

// Uses the launcher's legacy branch, which never starts a standalone stream.
std::shared_ptr<lifecycle::TransportFactory> NewRemoteHTTPSSEFactory(
    std::shared_ptr<httpclient::RoundTripper> http) {
  return std::make_shared<RemoteHTTPTransportAdapter>(std::make_shared<RemoteHTTPLauncher>(
      RemoteHTTPLauncherOptions{.sse = true, .http = std::move(http)}));
}

}  // namespace qov::connectivity
