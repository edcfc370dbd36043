// The remote transports: a downstream server reached at a URL, over streamable HTTP
// (the gateway keeping the server's standalone event stream itself) or the legacy SSE
// transport.
//
// Every request of a start goes through one HTTP chain, top to bottom:
//   FollowRedirects   same-origin redirects only, so the configured headers (credentials
//                     among them) never reach another origin;
//   InitAwareRoundTripper   while the start runs, bounds each request by the start's
//                     deadline, except the long-lived event-stream GETs;
//   RedactErrorBodies the bodies of error answers without the values resolved for the
//                     server (its secrets, its expanded headers), when it has any;
//   HeaderInjector    the server's configured headers (secrets already resolved) on
//                     every request, replacing what the MCP layer set under those names;
//   the shared base round-tripper (libcurl).
//
// The start (handshake included) is bounded by the context StartServer is given (the
// server service gives it the remote init time-out of 30 s and ends it when the service
// stops); the legacy SSE event stream and the standalone stream outlive it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/model.h"
#include "connectivity/standalone_sse.h"
#include "httpclient/client.h"
#include "lifecycle/server_service.h"

namespace qov::connectivity {

// Sets each configured header (its name in canonical form) to its single configured
// value on every request, replacing any value the request had under that name.
class HeaderInjector final : public httpclient::RoundTripper {
 public:
  HeaderInjector(std::shared_ptr<httpclient::RoundTripper> base, config::TextMap headers);
  base::Result<httpclient::Response> RoundTrip(const base::Context& ctx,
                                               httpclient::Request request) override;

 private:
  const std::shared_ptr<httpclient::RoundTripper> base_;
  const config::TextMap headers_;
};

// True when the request asks for an event stream only: its Accept names
// "text/event-stream" and not "application/json".
bool IsSseOnly(const httpclient::Request& request);

// Bounds the requests of a start by the start's deadline until DoneWithInit: a request
// that is not SSE-only and whose own context ends later (or never) is sent under the
// start's deadline. Only the deadline is taken from the start's context, not its
// cancellation, and an event-stream GET is never bounded, so streams opened during the
// start outlive it.
class InitAwareRoundTripper final : public httpclient::RoundTripper {
 public:
  InitAwareRoundTripper(std::shared_ptr<httpclient::RoundTripper> base,
                        const base::Context& init_ctx);
  base::Result<httpclient::Response> RoundTrip(const base::Context& ctx,
                                               httpclient::Request request) override;
  // Ends the start: from now on every request passes unchanged.
  void DoneWithInit();

 private:
  const std::shared_ptr<httpclient::RoundTripper> base_;
  std::mutex mu_;
  std::optional<base::Clock::time_point> init_deadline_;  // guarded by mu_
};

// A started remote server: its initialised session.
class RemoteHTTPConnection final : public lifecycle::TransportConnection {
 public:
  explicit RemoteHTTPConnection(lifecycle::ClientSessionPtr session);
  ~RemoteHTTPConnection() override;

  lifecycle::ClientSessionPtr Session() const override { return session_; }
  // Until the session's connection has ended: why it ended (no error after Close).
  base::Error Wait(const base::Context& ctx) override;
  std::shared_ptr<const base::Signal> Ended() const override;
  // Closes the session the first time and returns that close's error; later calls
  // return no error.
  base::Error Close() override;

 private:
  lifecycle::ClientSessionPtr session_;
  std::once_flag close_once_;
};

struct RemoteHTTPLauncherOptions {
  bool sse = false;  // the legacy SSE transport instead of streamable HTTP
  // Under every start's chain; null: one libcurl round-tripper for this launcher.
  std::shared_ptr<httpclient::RoundTripper> http{};
  // For the standalone stream of streamable-HTTP servers; its logger gets the alias.
  StandaloneSseOptions standalone{};
};

class RemoteHTTPLauncher {
 public:
  explicit RemoteHTTPLauncher(RemoteHTTPLauncherOptions options);

  // Connects the server at `config.url` with `config.headers`, performs the handshake
  // (requesting kDownstreamProtocolVersion) and, for streamable HTTP, starts the
  // standalone stream with the negotiated version and session id. Failures come back
  // unchanged for the server service to classify; nothing is retried. The stderr sink
  // is not used.
  base::Result<std::unique_ptr<RemoteHTTPConnection>> StartServer(
      const base::Context& ctx, std::string_view alias, const lifecycle::ServerConfig& config,
      const lifecycle::ClientFactory& client_factory) const;

 private:
  RemoteHTTPLauncherOptions options_;
};

// The transport factory over a launcher, as the session-provider factory sees it.
class RemoteHTTPTransportAdapter final : public lifecycle::TransportFactory {
 public:
  explicit RemoteHTTPTransportAdapter(std::shared_ptr<const RemoteHTTPLauncher> launcher);
  base::Result<std::unique_ptr<lifecycle::TransportConnection>> StartServer(
      const base::Context& ctx, std::string_view alias, const lifecycle::ServerConfig& config,
      const lifecycle::ClientFactory& client_factory,
      std::shared_ptr<base::Writer> stderr_sink) override;

 private:
  std::shared_ptr<const RemoteHTTPLauncher> launcher_;
};

// The `remote_http` and `remote_sse` slots of the session-provider factory; both may
// share one base round-tripper (null: each makes its own).
std::shared_ptr<lifecycle::TransportFactory> NewRemoteHTTPFactory(
    std::shared_ptr<httpclient::RoundTripper> http = nullptr);
std::shared_ptr<lifecycle::TransportFactory> NewRemoteHTTPSSEFactory(
    std::shared_ptr<httpclient::RoundTripper> http = nullptr);

}  // namespace qov::connectivity
