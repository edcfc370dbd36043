#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/worker_pool.h"
#include "httpserver/conn.h"
#include "httpserver/peer_owner.h"

namespace qov::httpserver {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kInternalErrorBody =
    "{\"error\":\"internal error\",\"code\":\"internal_error\",\"details\":{}}\n";
// Room for a browser's parallel requests and a few long tool calls at once; requests
// beyond it wait for a worker.
constexpr int kWorkers = 32;
// As many pending connections as the kernel allows: 50 clients connecting at once must
// not lose SYNs.
constexpr int kBacklog = SOMAXCONN;

base::Result<std::pair<std::string, int>> splitAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::Fail(base::Errorf("httpserver: address {} has no port", base::Quote(address)));
  int port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535)
      return base::Fail(base::Errorf("httpserver: bad port in {}", base::Quote(address)));
    port = port * 10 + (c - '0');
  }
  return std::pair{std::string(address.substr(0, colon)), port};
}

// A listening socket on host:port (port 0: one the system picks), non-blocking. Only
// SO_REUSEADDR is set, so that a port left in TIME_WAIT by our last run can be taken
// again; it never lets a second socket bind a port on which one listens (SO_REUSEPORT
// would, and the kernel would split our connections with another process).
base::Result<base::UniqueFd> listenOn(const std::string& host, int port, int* bound_port) {
  auto fail = [&](std::string_view what) {
    return base::Fail(
        base::Errorf("listen tcp {}:{}: {}: {}", host, port, what, std::strerror(errno)));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string ip = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return fail("address");
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket");
  int one = 1;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("setsockopt");
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(fd.Get(), kBacklog) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("getsockname");
  *bound_port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

class Listener {
 public:
  Listener(base::UniqueFd fd, std::string host, int port)
      : fd_(std::make_shared<base::UniqueFd>(std::move(fd))), host_(std::move(host)), port_(port) {}

  int Port() const { return port_; }

  // The socket for one serving run; after a run ended, a new one on the same port.
  base::Result<std::shared_ptr<base::UniqueFd>> Take() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error::New("httpserver: listener is closed"));
    if (!fd_) {
      int got = 0;
      auto fresh = listenOn(host_, port_, &got);
      if (!fresh) return base::Fail(fresh.error());
      fd_ = std::make_shared<base::UniqueFd>(std::move(*fresh));
    }
    return fd_;
  }

  // A serving run ended: the socket closes once the run lets go of it, and the next run
  // listens anew.
  void Release() {
    std::lock_guard lock(mu_);
    fd_.reset();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    fd_.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<base::UniqueFd> fd_;  // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  const std::string host_;
  const int port_;
};

int ListenerPort(const Listener& listener) { return listener.Port(); }

base::Result<ListenerResult> ProvideHTTPListener(const base::Context& ctx,
                                                 std::string_view address) {
  if (const auto* given = ctx.Value(kListenerKey); given && *given)
    return ListenerResult{*given, [] {}};
  auto parts = splitAddress(address);
  if (!parts) return base::Fail(parts.error());
  int port = 0;
  auto fd = listenOn(parts->first, parts->second, &port);
  if (!fd) {
    // The project's port is taken (or refused): any free port will do, and every URL
    // names the one in use.
    fd = listenOn("127.0.0.1", 0, &port);
    if (!fd) return base::Fail(base::Wrap(fd.error(), "httpserver: listen on ephemeral port"));
    parts->first = "127.0.0.1";
  }
  auto listener = std::make_shared<Listener>(std::move(*fd), parts->first, port);
  return ListenerResult{listener, [listener] { listener->Close(); }};
}

base::Result<uid_t> RequestPeerOwner(const Request& req) {
  return LoopbackPeerOwner(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
}

namespace {

class securityStack {
 public:
  securityStack(SecurityOptions options, std::shared_ptr<const Router> mux, Handler next)
      : options_(std::move(options)), mux_(std::move(mux)), next_(std::move(next)) {
    int port = options_.port;
    for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
      hosts_.insert(host);
      hosts_.insert(fmt::format("{}:{}", host, port));
      origins_.insert(fmt::format("http://{}:{}", host, port));
    }
  }

  void operator()(Request& req, Response& res) const {
    try {
      guarded(req, res);
    } catch (...) {
      recovered(req, res, base::CurrentExceptionText());
    }
  }

  // The guards that need only the head of a request: false with the refusal in `res`.
  bool Admit(const Request& req, Response& res) const {
    if (options_.peer_owner) {
      auto owner = options_.peer_owner(req);
      if (!owner || *owner != options_.own_uid) {
        if (!owner)
          options_.logger.Warn("peer owner unknown, request refused", logging::Err(owner.error()));
        else
          options_.logger.Warn("request from another user refused",
                               logging::Int("uid", static_cast<int64_t>(*owner)));
        WritePlainError(res, 403, "forbidden");
        return false;
      }
    }
    if (!hosts_.contains(req.Header("Host"))) {
      WritePlainError(res, 421, "misdirected request");
      return false;
    }
    if (std::string origin = req.Header("Origin"); !origin.empty() && !origins_.contains(origin)) {
      WritePlainError(res, 421, "misdirected request");
      return false;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS" &&
        req.Header("X-QOV-Request").empty()) {
      WritePlainError(res, 403, "forbidden");
      return false;
    }
    return true;
  }

 private:
  void guarded(Request& req, Response& res) const {
    if (!Admit(req, res)) return;
    auto pattern = mux_->PatternFor(req);
    bool sandboxed = pattern && (*pattern == "GET /api/servers/{alias}/resources" ||
                                 *pattern == "HEAD /api/servers/{alias}/resources");
    res.SetHeader("Content-Security-Policy", std::string(sandboxed ? kSandboxCSP : policy()));
    if (sandboxed) res.SetHeader("X-Content-Type-Options", "nosniff");
    next_(req, res);
    // A document asks for an agent cluster keyed by its origin. The dashboards' origin is
    // the web app's site (one loopback name, another port), so without it a browser that
    // isolates sites runs a dashboard's frame in the web app's renderer process; with
    // it Chromium gives the origin a process of its own: a dashboard's script shares no
    // memory with the page around it, and the two documents of a dashboard page no
    // longer take turns on one main thread.
    if (res.Header("Content-Type").starts_with("text/html"))
      res.SetHeader("Origin-Agent-Cluster", "?1");
  }

  std::string_view policy() const {
    return options_.csp.empty() ? kDefaultCSP : std::string_view(options_.csp);
  }

  // Answers are written whole when the handler returns, so nothing of this one has gone
  // out yet: the refusal replaces whatever the handler had set.
  void recovered(const Request& req, Response& res, const std::string& what) const {
    options_.logger.Error(
        "panic recovered on the HTTP request path", logging::String("method", req.method),
        logging::String("path", req.raw_path), logging::String("panic", what),
        logging::Bool("response_committed", false), logging::String("stack", base::StackTrace()));
    std::string csp = res.Header("Content-Security-Policy");
    std::string nosniff = res.Header("X-Content-Type-Options");
    res.headers.clear();
    res.SetHeader("Content-Security-Policy", csp.empty() ? std::string(policy()) : csp);
    if (!nosniff.empty()) res.SetHeader("X-Content-Type-Options", nosniff);
    res.SetHeader("Content-Type", "application/json; charset=utf-8");
    res.status = 500;
    res.body = std::string(kInternalErrorBody);
  }

  const SecurityOptions options_;
  const std::shared_ptr<const Router> mux_;
  const Handler next_;
  std::set<std::string, std::less<>> hosts_;
  std::set<std::string, std::less<>> origins_;
};

std::shared_ptr<securityStack> makeStack(SecurityOptions options, std::shared_ptr<const Router> mux,
                                         Handler next) {
  return std::make_shared<securityStack>(std::move(options), std::move(mux), std::move(next));
}

}  // namespace

size_t BodyLimitFor(const std::optional<std::string>& pattern) {
  constexpr size_t kMiB = 1 << 20;
  if (pattern) {
    // The upload's archive may be 32 MiB; the form around it needs a little more.
    if (*pattern == "POST /api/dashboards/import") return 33 * kMiB;
    if (*pattern == "PUT /dashboards/{name}/thumbnail") return 5 * kMiB;
    // The MCP endpoint's own limit, which it reports itself below this.
    if (*pattern == "POST /api/mcp") return 4 * kMiB;
  }
  return kMiB;
}

Handler SecurityStack(SecurityOptions options, std::shared_ptr<const Router> mux, Handler next) {
  auto stack = makeStack(std::move(options), std::move(mux), std::move(next));
  return [stack](Request& req, Response& res) { (*stack)(req, res); };
}

HTTPServer::HTTPServer(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> mux,
                       HTTPReady on_ready, logging::Logger logger, std::string csp)
    : HTTPServer(std::move(listener), std::move(mux), std::move(on_ready), std::move(logger),
                 HTTPServerLimits{}, std::move(csp)) {}

HTTPServer::HTTPServer(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> mux,
                       HTTPReady on_ready, logging::Logger logger, HTTPServerLimits limits,
                       std::string csp)
    : listener_(std::move(listener)),
      mux_(std::move(mux)),
      on_ready_(std::move(on_ready)),
      logger_(std::move(logger)),
      limits_(limits),
      csp_(std::move(csp)),
      pool_(std::make_unique<base::WorkerPool>(base::WorkerPoolOptions{.max_threads = kWorkers})) {}

// Handlers that outlived a shutdown's grace finish here at the latest.
HTTPServer::~HTTPServer() { pool_->Shutdown(); }

Handler HTTPServer::GuardedHandler() const {
  SecurityOptions options;
  options.port = listener_->Port();
  options.own_uid = ::geteuid();
  options.logger = logger_.Component("httpserver");
  options.csp = csp_;
  auto mux = mux_;
  return SecurityStack(std::move(options), mux,
                       [mux](Request& req, Response& res) { mux->Serve(req, res); });
}

base::Error HTTPServer::Serve(const base::Context& ctx) {
  auto fd = listener_->Take();
  if (!fd) return fd.error();
  std::shared_ptr<base::UniqueFd> listen_fd = *fd;
  logging::Logger log = logger_.Component("httpserver");

  // The peer is checked once, when its connection is accepted; the stack then needs no
  // lookup of its own per request.
  SecurityOptions options;
  options.port = listener_->Port();
  options.own_uid = ::geteuid();
  options.peer_owner = nullptr;
  options.logger = log;
  options.csp = csp_;
  auto mux = mux_;
  auto stack =
      makeStack(options, mux, [mux](Request& req, Response& res) { mux->Serve(req, res); });

  ConnHooks hooks;
  hooks.logger = log;
  auto refused = std::make_shared<std::mutex>();
  auto last_warned = std::make_shared<std::chrono::steady_clock::time_point>();
  auto left_out = std::make_shared<int64_t>(0);
  const uid_t own = options.own_uid;
  hooks.admit_peer = [own, log, refused, last_warned, left_out](const ConnEnds& ends) {
    auto owner =
        LoopbackPeerOwner(ends.remote_addr, ends.remote_port, ends.local_addr, ends.local_port);
    if (owner && *owner == own) return true;
    // Another user can open connections as fast as it likes: one line per 10 s says so.
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(*refused);
    if (now < *last_warned + 10s && *last_warned != std::chrono::steady_clock::time_point{}) {
      ++*left_out;
      return false;
    }
    *last_warned = now;
    int64_t suppressed = std::exchange(*left_out, 0);
    if (!owner)
      log.Warn("peer owner unknown, connection refused", logging::Err(owner.error()),
               logging::Int("suppressed", suppressed));
    else
      log.Warn("connection from another user refused",
               logging::Int("uid", static_cast<int64_t>(*owner)),
               logging::Int("suppressed", suppressed));
    return false;
  };
  hooks.before_body = [stack, mux](const Request& head, Response& res, size_t& body_limit) {
    if (!stack->Admit(head, res)) return false;
    body_limit = BodyLimitFor(mux->PatternFor(head));
    return true;
  };
  hooks.handler = [stack](Request& req, Response& res) { (*stack)(req, res); };

  ConnLimits conn_limits;
  conn_limits.header_timeout = limits_.header_timeout;
  conn_limits.read_timeout = limits_.read_timeout;
  conn_limits.write_timeout = limits_.write_timeout;
  conn_limits.idle_timeout = limits_.idle_timeout;
  conn_limits.max_connections = limits_.max_connections;
  auto started = ConnServer::Start(listen_fd->Get(), *pool_, conn_limits, hooks, ctx);
  if (!started) return started.error();
  std::shared_ptr<ConnServer> server = *started;

  if (on_ready_) on_ready_();
  auto grace = limits_.shutdown_grace;
  // The I/O thread is the server's; this one is given back until serving fails or the
  // context ends.
  return supervisor::ParkUntil(
      server->Failed(), [this, ctx, server, listen_fd, grace]() -> base::Error {
        if (!ctx.Done()) {
          base::Error why = server->FailureError();
          server->Stop();
          return base::Wrap(why,
                            fmt::format("httpserver: serving on port {} ended", listener_->Port()));
        }
        // No new connections, idle ones closed at once, running requests given the grace.
        server->BeginShutdown();
        auto wait = base::WithTimeout(base::Context::Background(), grace);
        base::Error late = server->Drained()->Wait(wait.ctx);
        server->Stop();
        listener_->Release();
        if (late) return base::Error::New("httpserver: shutdown: context deadline exceeded");
        return {};
      });
}

}  // namespace qov::httpserver
