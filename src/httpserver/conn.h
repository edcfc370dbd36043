// The connection layer of the web server: accepts on a listening socket, reads
// requests, runs each on a worker and writes its answer, for every connection of one
// listener on one I/O thread of its own (epoll), so that an idle or slow connection
// holds no thread.
//
// A connection's life:
//   accepted      the peer is checked at once (`admit_peer`); one refused is closed
//                 before anything is read. TCP_NODELAY, so small answers go out at once.
//   head          must arrive whole within `header_timeout` of its first byte (of the
//                 accept for a connection's first request) and fit `max_head_bytes`.
//   before body   `before_body` sees the head alone: it refuses (the answer goes out and
//                 the connection closes, the body unread) or names the body's cap; a
//                 Content-Length above it is a 413 at once, a chunked body is cut off
//                 with a 413 when it grows past it. `Expect: 100-continue` is answered
//                 only once the body is wanted. The whole request must be in within
//                 `read_timeout` of its first byte.
//   running       the handler runs on the worker pool with a context that ends when the
//                 client goes away (its end of the connection closed or reset) or the
//                 server's context ends.
//   writing       the answer goes out as one buffer, within `write_timeout`.
//   idle          kept alive for `idle_timeout` unless the request or the answer said
//                 close; pipelined requests are served in order.
// At most `max_connections` are open: beyond that the longest-idle one is closed for the
// newcomer, and when none is idle the newcomer is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/worker_pool.h"
#include "httpserver/http.h"
#include "httpserver/router.h"
#include "logging/logger.h"

namespace qov::httpserver {

struct ConnLimits {
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  size_t max_head_bytes = 64 * 1024;
  size_t max_headers = 100;
  // A body's cap when `before_body` names none.
  size_t default_body_limit = 1 << 20;
  int max_connections = 256;
  // Answers to GETs below this path prefix honour a single byte range.
  std::string ranged_path_prefix = "/qov/";
};

// Where a connection comes from and goes to, as the routes see it.
struct ConnEnds {
  std::string remote_addr;
  int remote_port = 0;
  std::string local_addr;
  int local_port = 0;
};

struct ConnHooks {
  // True admits the connection. Runs on the I/O thread: it must be quick.
  std::function<bool(const ConnEnds&)> admit_peer;
  // Runs on the I/O thread with the head of a request (no body yet). Writes a refusal
  // into `res` and returns false, or returns true and may lower `body_limit`.
  std::function<bool(const Request& head, Response& res, size_t& body_limit)> before_body;
  // Runs on a worker with the whole request.
  Handler handler;
  logging::Logger logger;
};

class ConnServer : public std::enable_shared_from_this<ConnServer> {
 public:
  // `listen_fd` stays the caller's, open until Stop has returned. `pool` runs the
  // handlers and must outlive every task given to it (its owner shuts it down).
  static base::Result<std::shared_ptr<ConnServer>> Start(int listen_fd, base::WorkerPool& pool,
                                                         ConnLimits limits, ConnHooks hooks,
                                                         const base::Context& ctx);
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Stops accepting and closes every connection that has no request running or answer
  // going out; the others close once their answer is out. `drained` closes when no
  // connection is left.
  void BeginShutdown();
  std::shared_ptr<const base::Signal> Drained() const { return drained_; }
  // Closed when the I/O thread ended on its own (a failure it cannot serve past).
  std::shared_ptr<const base::Signal> Failed() const { return failed_; }
  base::Error FailureError() const;
  // Closes every connection, ends the I/O thread and joins it. Handlers still running
  // finish on their workers; their answers are dropped.
  void Stop();

  // Connections open now (for tests).
  int OpenConnections() const;

 private:
  struct Conn;
  struct Job;
  class Loop;
  ConnServer() = default;
  void complete(std::unique_ptr<Job> job);

  std::unique_ptr<Loop> loop_;
  std::shared_ptr<base::Signal> drained_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> failed_ = std::make_shared<base::Signal>();
};

}  // namespace qov::httpserver
