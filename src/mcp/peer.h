// The JSON-RPC core under both the client and the server session: correlation of
// requests and responses, cancellation, progress, the reader and the request workers.
//
// One reader reads the connection: while input comes, a thread of a shared pool that
// no quiet session holds (connections that can say when a message is there, as streams
// and in-memory pairs can), else a reader thread of its own. Responses complete the
// matching call; notifications, and requests the owner marks as ordered, are handled on
// the reader in arrival order (a slow one holds up the messages after it, which the
// protocol wants for "initialize"); every other request runs on a worker so that a long
// call does not block the session. The reader and the workers keep the peer alive until
// they end; the owner calls `Close` (or the connection ends) to stop them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "mcp/jsonrpc.h"
#include "mcp/transport.h"

namespace qov::mcp {

// A progress notification for a call made with a progress callback.
struct Progress {
  double progress = 0;
  std::optional<double> total;
  std::string message;
};
using ProgressFunc = std::function<void(const Progress&)>;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  struct Handlers {
    // True when the request must be handled on the reader, in order.
    std::function<bool(const Message&)> ordered;
    // Answers an incoming request. The context ends when the peer sends
    // notifications/cancelled for it or the connection ends.
    std::function<base::Result<base::json::RawJson>(const base::Context&, const Message&)> request;
    // Handles an incoming notification (progress for our own calls and cancellations are
    // handled here and not passed on).
    std::function<void(const base::Context&, const Message&)> notification;
    // Sends the notifications/cancelled the peer makes when a call's context ends; by
    // default straight to the connection. The client routes it through its middleware.
    std::function<base::Error(const base::Context&, std::string_view params)> send_cancel;
    // Set on the side that talks to a server, named here for warnings: a message that
    // cannot be decoded is taken for a broken answer. The call it answers fails at once
    // when its id can be read; otherwise the connection is broken and the session ends.
    std::optional<std::string> server;
  };

  // `label` names the peer in debug logs. Call Start once the owner is ready for messages.
  static std::shared_ptr<Peer> New(std::unique_ptr<Connection> conn, Handlers handlers,
                                   std::string label);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Start();

  // Sends a request and waits for its answer. A JSON-RPC error answer is an error with a
  // JsonRpcError payload. When `ctx` ends first, notifications/cancelled is sent and the
  // context's error returned. With `progress`, a progress token is added to the params'
  // `_meta` and matching progress notifications reach the callback.
  base::Result<base::json::RawJson> Call(const base::Context& ctx, std::string_view method,
                                         base::json::RawJson params, ProgressFunc progress = {});
  base::Error Notify(const base::Context& ctx, std::string_view method, std::string_view params);

  // Ends the session: closes the connection, fails calls in flight, cancels running
  // handlers and waits for the peer's threads (except the calling one when Close runs
  // on one of them). Idempotent.
  base::Error Close();
  // Waits until the session has ended; returns why: no error after Close, an error
  // wrapping kErrConnectionClosed when the peer went away, or the read error.
  base::Error Wait(const base::Context& ctx);
  // Closes once Wait returns without waiting, for a caller that would rather not hold a
  // thread in Wait. Its callbacks may run on the peer's reader.
  std::shared_ptr<const base::Signal> EndSignal() const { return ended_signal_; }
  bool Ended() const;
  // Ended, and every thread of the peer has finished its work.
  bool Finished() const;
  std::string SessionId() const { return conn_->SessionId(); }

 private:
  struct PendingCall;
  Peer(std::unique_ptr<Connection> conn, Handlers handlers, std::string label);

  void readLoop();
  // The pooled reader: handles `first` (a read the poller's thread made and left to it)
  // and what the connection has, then arms it again.
  void drain(std::optional<base::Result<std::string>> first);
  void submitDrain(std::optional<base::Result<std::string>> first);
  // The poller's reader: handles the messages that cannot block, hands the rest on.
  void pump();
  std::function<void()> readyCallback();
  void readerDone();
  // Handles one read; false when reading must stop.
  bool onRead(base::Result<std::string> line);
  void dispatch(Message msg);
  void handleRequest(Message msg);
  void finish(base::Error why);
  void drainAfterInputEnded();
  // False when the session must end.
  bool undecodable(std::string_view line, std::string_view cause);
  void submit(std::function<void()> job);
  void writeLine(const base::Context& ctx, const std::string& line);

  std::unique_ptr<Connection> conn_;
  Handlers handlers_;
  std::string label_;
  base::Context ctx_;  // ends with the session
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;                                         // with mu_
  int64_t next_id_ = 1;                                                // guarded by mu_
  std::unordered_map<int64_t, std::shared_ptr<PendingCall>> pending_;  // guarded by mu_
  std::unordered_map<std::string, base::CancelFunc> incoming_;         // guarded by mu_; by raw id
  bool ended_ = false;                                                 // guarded by mu_
  bool closed_locally_ = false;                                        // guarded by mu_
  base::Error end_error_;                                              // guarded by mu_
  bool started_ = false;                                               // guarded by mu_
  bool reader_done_ = false;                                           // guarded by mu_
  // The connection has no more input: our calls can get no answer, but the requests
  // already read are still answered before the session ends.
  bool input_ended_ = false;  // guarded by mu_
  int answering_ = 0;         // guarded by mu_; requests handed to workers and not yet answered
  std::thread reader_;
  // Closed, outside mu_, once reader_done_ is set.
  const std::shared_ptr<base::Signal> ended_signal_ = std::make_shared<base::Signal>();
  int running_jobs_ = 0;  // guarded by mu_: requests handed to the pool, not yet done
};

}  // namespace qov::mcp
