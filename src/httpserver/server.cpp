#include "httpserver/server.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include <httplib.h>

#include "base/format.h"
#include "base/panic.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/worker_pool.h"
#include "httpserver/peer_owner.h"

namespace qov::httpserver {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kInternalErrorBody =
    "{\"error\":\"internal error\",\"code\":\"internal_error\",\"details\":{}}\n";
// How long running requests may finish after the context ended.
constexpr auto kShutdownGrace = 5s;
constexpr std::chrono::seconds kIdleTimeout{3};

// The HTTP library's task queue on a WorkerPool: a connection holds a thread only while
// it is open, so an idle server holds none. The library enqueues while it listens and
// shuts the queue down once listening ends, expecting every connection served by then:
// the pool's Shutdown finishes what runs and what is queued, and joins.
class PooledTaskQueue final : public httplib::TaskQueue {
 public:
  explicit PooledTaskQueue(int max_threads) : pool_({.max_threads = max_threads}) {}

  void enqueue(std::function<void()> fn) override {
    // The task serves and closes the accepted socket, so it must run: when no thread
    // can be made for it, it runs here, holding up the next accept rather than leaking
    // the connection.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    if (pool_.Submit([task] { (*task)(); })) (*task)();
  }

  void shutdown() override { pool_.Shutdown(); }

 private:
  base::WorkerPool pool_;
};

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

// A bound httplib server: the socket listens from here on.
base::Result<std::unique_ptr<httplib::Server>> bindServer(const std::string& host, int port,
                                                          int* bound_port) {
  auto server = std::make_unique<httplib::Server>();
  int got =
      port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (got <= 0)
    return base::Fail(base::Errorf("listen tcp {}:{}: {}", host, port,
                                   errno ? std::strerror(errno) : "bind failed"));
  *bound_port = got;
  return server;
}

}  // namespace

class Listener {
 public:
  Listener(std::unique_ptr<httplib::Server> server, std::string host, int port)
      : server_(std::move(server)), host_(std::move(host)), port_(port) {}
  ~Listener() {
    Close();
    for (auto& t : retired_)
      if (t.joinable()) t.join();
  }

  int Port() const { return port_; }

  // The bound server for one serving run; after a run ended, a new one on the same port.
  base::Result<std::shared_ptr<httplib::Server>> Take() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error::New("httpserver: listener is closed"));
    if (server_) {
      current_ = std::shared_ptr<httplib::Server>(std::move(server_));
      return current_;
    }
    int got = 0;
    auto fresh = bindServer(host_, port_, &got);
    if (!fresh) return base::Fail(fresh.error());
    current_ = std::shared_ptr<httplib::Server>(std::move(*fresh));
    return current_;
  }

  void Close() {
    std::shared_ptr<httplib::Server> current;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      current = current_;
    }
    if (current) current->stop();
  }

  // A serving thread that outlived the shutdown's grace period is joined at the end.
  void Retire(std::thread t) {
    std::lock_guard lock(mu_);
    retired_.push_back(std::move(t));
  }

 private:
  std::mutex mu_;
  std::unique_ptr<httplib::Server> server_;   // guarded by mu_; bound, not yet served
  std::shared_ptr<httplib::Server> current_;  // guarded by mu_; the one serving
  std::vector<std::thread> retired_;          // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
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
  auto server = bindServer(parts->first, parts->second, &port);
  if (!server) {
    // The project's port is taken (or refused): any free port will do, and every URL
    // names the one in use.
    server = bindServer("127.0.0.1", 0, &port);
    if (!server)
      return base::Fail(base::Wrap(server.error(), "httpserver: listen on ephemeral port"));
    parts->first = "127.0.0.1";
  }
  auto listener = std::make_shared<Listener>(std::move(*server), parts->first, port);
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

 private:
  void guarded(Request& req, Response& res) const {
    if (options_.peer_owner) {
      auto owner = options_.peer_owner(req);
      if (!owner || *owner != options_.own_uid) {
        if (!owner)
          options_.logger.Warn("peer owner unknown, request refused", logging::Err(owner.error()));
        else
          options_.logger.Warn("request from another user refused",
                               logging::Int("uid", static_cast<int64_t>(*owner)));
        WritePlainError(res, 403, "forbidden");
        return;
      }
    }
    if (!hosts_.contains(req.Header("Host"))) {
      WritePlainError(res, 421, "misdirected request");
      return;
    }
    if (std::string origin = req.Header("Origin"); !origin.empty() && !origins_.contains(origin)) {
      WritePlainError(res, 421, "misdirected request");
      return;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS" &&
        req.Header("X-QOV-Request").empty()) {
      WritePlainError(res, 403, "forbidden");
      return;
    }
    auto pattern = mux_->PatternFor(req);
    bool sandboxed = pattern && (*pattern == "GET /api/servers/{alias}/resources" ||
                                 *pattern == "HEAD /api/servers/{alias}/resources");
    res.SetHeader("Content-Security-Policy", std::string(sandboxed ? kSandboxCSP : policy()));
    if (sandboxed) res.SetHeader("X-Content-Type-Options", "nosniff");
    next_(req, res);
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

// The HTTP library takes a multipart/form-data body apart itself and keeps none of its
// bytes; the routes read such bodies whole (the import upload streams its one file from
// them). Before the body is read, the content type moves aside under this name, and
// fromLibrary puts it back.
constexpr std::string_view kFormDataAside = "X-Qov-Form-Data-Content-Type";

void keepFormDataWhole(httplib::Request& req) {
  req.headers.erase(std::string(kFormDataAside));  // only ever set here
  auto it = req.headers.find("Content-Type");
  if (it == req.headers.end() || !it->second.starts_with("multipart/form-data")) return;
  std::string value = it->second;
  req.headers.erase(it);
  req.headers.emplace(std::string(kFormDataAside), std::move(value));
}

Request fromLibrary(const httplib::Request& in, const base::Context& ctx) {
  Request req;
  req.method = in.method;
  std::string_view target = in.target;
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  for (const auto& [k, v] : in.headers)
    req.headers.emplace(k == kFormDataAside ? std::string("Content-Type") : k, v);
  req.body = in.body;
  req.remote_addr = in.remote_addr;
  req.remote_port = in.remote_port;
  req.local_addr = in.local_addr;
  req.local_port = in.local_port;
  req.ctx = ctx;
  return req;
}

void toLibrary(Response& res, httplib::Response& out) {
  out.status = res.status;
  for (auto& [k, v] : res.headers) out.headers.emplace(k, v);
  out.body = std::move(res.body);
}

}  // namespace

Handler SecurityStack(SecurityOptions options, std::shared_ptr<const Router> mux, Handler next) {
  auto stack = std::make_shared<securityStack>(std::move(options), std::move(mux), std::move(next));
  return [stack](Request& req, Response& res) { (*stack)(req, res); };
}

HTTPServer::HTTPServer(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> mux,
                       HTTPReady on_ready, logging::Logger logger, std::string csp)
    : listener_(std::move(listener)),
      mux_(std::move(mux)),
      on_ready_(std::move(on_ready)),
      logger_(std::move(logger)),
      csp_(std::move(csp)) {}

HTTPServer::~HTTPServer() = default;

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
  auto server = listener_->Take();
  if (!server) return server.error();
  std::shared_ptr<httplib::Server> svr = *server;
  Handler guarded = GuardedHandler();
  auto serve = [guarded, ctx](const httplib::Request& in, httplib::Response& out) {
    // The library applies a request's Range header to whatever the handler answers. Only
    // the static assets want that; the resource route answers ranges itself (its body is
    // already the asked-for piece), and no JSON answer is to be cut.
    if (!std::string_view(in.path).starts_with("/qov/"))
      const_cast<httplib::Request&>(in).ranges.clear();
    Request req = fromLibrary(in, ctx);
    Response res;
    guarded(req, res);
    toLibrary(res, out);
  };
  svr->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    keepFormDataWhole(const_cast<httplib::Request&>(req));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every method reaches the one router.
  svr->Get(".*", serve);
  svr->Post(".*", serve);
  svr->Put(".*", serve);
  svr->Patch(".*", serve);
  svr->Delete(".*", serve);
  svr->Options(".*", serve);
  svr->set_read_timeout(30s);
  svr->set_write_timeout(60s);
  // The HTTP library does not wake a connection that waits for its next request when
  // the server stops, so a long idle time would hold up every shutdown for that long:
  // an idle connection closes after a few seconds, well inside the shutdown's grace.
  svr->set_keep_alive_timeout(kIdleTimeout.count());
  // A request runs on a pool thread for as long as it takes: enough for a browser's
  // parallel requests and a few long tool calls.
  svr->new_task_queue = [] { return new PooledTaskQueue(32); };

  if (on_ready_) on_ready_();
  auto ended = std::make_shared<base::Signal>();
  auto served_ok = std::make_shared<bool>(false);
  // Shared with the wait below, which outlives this call.
  auto serving = std::make_shared<std::thread>([svr, ended, served_ok] {
    *served_ok = svr->listen_after_bind();
    ended->Close();
  });
  // The serving thread is the server's; this one is given back until serving ends or
  // the context does.
  return supervisor::ParkUntil(ended, [this, ctx, svr, ended, serving]() -> base::Error {
    if (ended->Closed() && !ctx.Done()) {
      serving->join();
      return base::Errorf("httpserver: serving on port {} ended", listener_->Port());
    }
    // The server starts listening on its own thread; stop() acts only once it runs, so it
    // is repeated until serving ends or the grace period is over.
    auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    while (!ended->Closed() && std::chrono::steady_clock::now() < deadline) {
      svr->stop();
      auto wait = base::WithTimeout(base::Context::Background(), 50ms);
      (void)ended->Wait(wait.ctx);
    }
    if (!ended->Closed()) {
      listener_->Retire(std::move(*serving));
      return base::Error::New("httpserver: shutdown: context deadline exceeded");
    }
    serving->join();
    return {};
  });
}

}  // namespace qov::httpserver
