// The local web server: the listener on 127.0.0.1, the guards every request passes
// before a route sees it, and the supervised service that serves the router.
//
// Guards, from the outside in:
//   1. a handler that throws gets the JSON refusal 500 {"error":"internal error",
//      "code":"internal_error","details":{}} (logged; the next request is served as usual);
//   2. the peer must be a process of this user: the owner of the connecting socket is
//      looked up, and anyone else gets 403 "forbidden" (any local user can reach the port).
//      HTTPServer makes this check when it accepts a connection, and closes one from
//      another user before reading anything from it;
//   3. the Host must name the loopback with our port (or no port), else 421
//      "misdirected request";
//   4. an Origin, when sent, must be one of our own origins, else 421;
//   5. a method other than GET, HEAD and OPTIONS must carry a non-empty X-QOV-Request
//      header (a page of another site cannot set it without asking), else 403 "forbidden";
//   6. the Content-Security-Policy of the route the request will match is set, and the
//      request goes to the router.
// Refusals of 2 to 5 are plain text and carry no Content-Security-Policy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/http.h"
#include "httpserver/router.h"
#include "logging/logger.h"
#include "supervisor/service.h"

namespace qov::base {
class WorkerPool;
}

namespace qov::httpserver {

// A listening TCP socket on a loopback address, served by the HTTP server.
class Listener;

// The port a listener listens on.
int ListenerPort(const Listener& listener);

struct ListenerResult {
  std::shared_ptr<Listener> listener;
  std::function<void()> close;  // stops listening; harmless when repeated
};

// A ready listener to use instead of opening one (tests).
inline const base::ContextKey<std::shared_ptr<Listener>> kListenerKey{"http-listener"};
// Called once the server is about to serve.
using HTTPReady = std::function<void()>;
inline const base::ContextKey<HTTPReady> kHTTPReadyKey{"http-ready"};

// Opens `address` ("127.0.0.1:<port>"); when that fails for any reason, an ephemeral
// port of 127.0.0.1. Error: "httpserver: listen on ephemeral port: %w".
base::Result<ListenerResult> ProvideHTTPListener(const base::Context& ctx,
                                                 std::string_view address);

// The owner of the peer's socket of one request.
using PeerOwnerFunc = std::function<base::Result<uid_t>(const Request&)>;
// The owner lookup through the kernel (LoopbackPeerOwner).
base::Result<uid_t> RequestPeerOwner(const Request& req);

inline constexpr std::string_view kDefaultCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'";
inline constexpr std::string_view kSandboxCSP = "sandbox";

struct SecurityOptions {
  int port = 0;
  // Null: every peer is admitted (only for tests that cannot make one).
  PeerOwnerFunc peer_owner = RequestPeerOwner;
  uid_t own_uid = 0;  // compared with the peer's owner
  logging::Logger logger;
  // The policy of every route that is not sandboxed; empty: kDefaultCSP. Each listener
  // has its own (the web app's pages may frame the dashboards' origin).
  std::string csp;
};

// The guarded handler: the guards above around `next`; `mux` says which pattern a
// request will match, for the policy.
Handler SecurityStack(SecurityOptions options, std::shared_ptr<const Router> mux, Handler next);

// The cap on a request's body for the route pattern it will be served by (nullopt: the
// router answers itself): 33 MiB for the dashboard import upload (its archive may be
// 32 MiB), 5 MiB for a thumbnail, 4 MiB for the dashboards' MCP endpoint, 1 MiB for
// every other route.
size_t BodyLimitFor(const std::optional<std::string>& pattern);

// How long each part of a connection's life may take, and how many connections may be
// open at once.
struct HTTPServerLimits {
  // A request's head, from its first byte (a new connection's from the accept).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // The whole request, head and body, from its first byte.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // How long running requests may finish once the context ended.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(5)};
  int max_connections = 256;
};

class HTTPServer final : public supervisor::Service {
 public:
  // `csp`: SecurityOptions::csp of this listener.
  HTTPServer(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> mux,
             HTTPReady on_ready, logging::Logger logger, std::string csp = {});
  HTTPServer(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> mux,
             HTTPReady on_ready, logging::Logger logger, HTTPServerLimits limits,
             std::string csp = {});
  ~HTTPServer() override;
  std::string String() const override { return "HTTPServer"; }
  // Serves until `ctx` ends, then shuts down gracefully: no new connections, idle ones
  // closed, running requests given 5 s (their contexts end with `ctx`, and each one's
  // also when its client goes away). Returns no error after a clean shutdown, the
  // deadline error when requests still ran after 5 s, or why serving failed.
  base::Error Serve(const base::Context& ctx) override;
  // The guarded entry point of every request.
  Handler GuardedHandler() const;

 private:
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<const Router> mux_;
  HTTPReady on_ready_;
  logging::Logger logger_;
  const HTTPServerLimits limits_;
  std::string csp_;
  // Runs the handlers of every serving run; joined when the server goes.
  std::unique_ptr<base::WorkerPool> pool_;
};

}  // namespace qov::httpserver
