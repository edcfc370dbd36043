#include "mcp/peer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "base/poller.h"
#include "base/wait.h"
#include "base/worker_pool.h"
#include "logging/logger.h"

namespace qov::mcp {
namespace {

// The peer whose reader or worker the current thread is.
thread_local const Peer* tl_peer = nullptr;

// The sessions' reading: a session whose connection can say when input is there is read
// on one of these threads while it has input, and a quiet one holds none. An ordered
// handler that blocks keeps its thread, as a reader thread of its own would, so the bound
// is only a safeguard. Never freed, like the poller that wakes it: a session may still be
// read while the program's statics go.
base::WorkerPool& readPool() {
  static base::WorkerPool* const pool =
      new base::WorkerPool({.max_threads = 1024, .idle_timeout = std::chrono::seconds(2)});
  return *pool;
}

// The requests that are not ordered, of every session: each runs on a thread of this
// pool while it is answered, so that a long call does not hold up its session.
base::WorkerPool& requestPool() {
  static base::WorkerPool* const pool =
      new base::WorkerPool({.max_threads = 1024, .idle_timeout = std::chrono::seconds(2)});
  return *pool;
}

// Cancellation cause of a request the peer withdrew: no answer is sent for it.
const base::Error kErrCancelledByPeer = base::Error::New("request cancelled by the peer");

logging::Logger log() { return logging::Default().Component("mcp"); }

// A message that names a method is a request or a notification, answered (or dropped) as
// such, whoever sent it.
bool isRequest(std::string_view line, const DecodeFailure& failure) {
  return (failure.answer && failure.id != "null") || base::json::Member(line, "method").has_value();
}

}  // namespace

struct Peer::PendingCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                         // guarded by mu
  base::Result<base::json::RawJson> result;  // guarded by mu
  ProgressFunc progress;                     // set before the request is sent
};

std::shared_ptr<Peer> Peer::New(std::unique_ptr<Connection> conn, Handlers handlers,
                                std::string label) {
  return std::shared_ptr<Peer>(new Peer(std::move(conn), std::move(handlers), std::move(label)));
}

Peer::Peer(std::unique_ptr<Connection> conn, Handlers handlers, std::string label)
    : conn_(std::move(conn)), handlers_(std::move(handlers)), label_(std::move(label)) {
  auto c = base::WithCancel(base::Context::Background());
  ctx_ = c.ctx;
  cancel_ = c.cancel;
}

Peer::~Peer() {
  // Every thread held a reference until its last step, so all have finished; the one
  // running this destructor (if any is ours) is about to return and is detached.
  auto settle = [](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  };
  settle(reader_);
}

void Peer::Start() {
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  if (conn_->ArmRead(readyCallback())) return;
  reader_ = std::thread([self = shared_from_this()] {
    tl_peer = self.get();
    self->readLoop();
  });
}

std::function<void()> Peer::readyCallback() {
  // Holds the peer, as a reader thread would, until the connection has said its last.
  return [self = shared_from_this()] {
    if (base::Poller::Shared().OnLoopThread()) {
      self->pump();
    } else {
      self->submitDrain(std::nullopt);
    }
  };
}

void Peer::submitDrain(std::optional<base::Result<std::string>> first) {
  auto self = shared_from_this();
  if (base::Error err =
          readPool().Submit([self, first = std::move(first)]() mutable { self->drain(first); })) {
    finish(base::Wrap(std::move(err), "reading the session"));
    readerDone();
  }
}

void Peer::pump() {
  // On the poller's thread, which must not block: what is cheap to handle is handled
  // here, with no thread hand-off (answers to our calls, requests that go to a worker
  // anyway); at the first message that is not, the reading moves to a pooled drain that
  // starts with it, so the order holds.
  const Peer* outer = tl_peer;
  tl_peer = this;
  for (;;) {
    base::Result<std::string> line = conn_->TryRead();
    if (!line && base::Is(line.error(), kErrNoMessageYet)) {
      if (!conn_->ArmRead(readyCallback())) submitDrain(std::nullopt);
      break;
    }
    if (!line) {  // a line too long to keep, the end or a read error: the drain's
      submitDrain(std::move(line));
      break;
    }
    auto msg = DecodeMessage(*line);
    const bool cheap =
        msg &&
        (msg->type == Message::Type::kResponse ||
         (msg->type == Message::Type::kRequest && !(handlers_.ordered && handlers_.ordered(*msg))));
    if (!cheap) {
      submitDrain(std::move(*line));
      break;
    }
    dispatch(std::move(*msg));
  }
  tl_peer = outer;
}

void Peer::readLoop() {
  while (onRead(conn_->Read(ctx_))) {
  }
  readerDone();
}

void Peer::drain(std::optional<base::Result<std::string>> first) {
  const Peer* outer = tl_peer;
  tl_peer = this;
  bool more = true;
  while (more) {
    base::Result<std::string> line = first ? std::move(*first) : conn_->TryRead();
    first.reset();
    if (!line && base::Is(line.error(), kErrNoMessageYet)) {
      if (conn_->ArmRead(readyCallback())) {
        tl_peer = outer;
        return;
      }
      // The connection can no longer say when input comes: wait for it here.
      line = conn_->Read(ctx_);
    }
    more = onRead(std::move(line));
  }
  tl_peer = outer;
  readerDone();
}

void Peer::readerDone() {
  // Copied first: once reader_done_ is set, Close may return and the peer be destroyed.
  std::shared_ptr<base::Signal> ended = ended_signal_;
  {
    std::lock_guard lock(mu_);
    reader_done_ = true;
    cv_.notify_all();
  }
  ended->Close();
}

bool Peer::onRead(base::Result<std::string> line) {
  if (!line) {
    if (base::Is(line.error(), kErrMessageTooLong)) {
      if (handlers_.server) return undecodable("", line.error().Message());
      writeLine(ctx_,
                EncodeError("null", {kInvalidRequest, "Invalid Request: message too long", {}}));
      return true;
    }
    if (base::Is(line.error(), kErrConnectionClosed)) drainAfterInputEnded();
    finish(line.error());
    return false;
  }
  auto msg = DecodeMessage(*line);
  if (!msg && handlers_.server && !isRequest(*line, msg.error()))
    return undecodable(*line, msg.error().error.message);
  if (!msg) {
    if (msg.error().answer) {
      writeLine(ctx_, EncodeError(msg.error().id, msg.error().error));
    } else {
      log().Debug("dropping malformed response", logging::String("peer", label_),
                  logging::String("reason", msg.error().error.message));
    }
    return true;
  }
  dispatch(std::move(*msg));
  return true;
}

void Peer::dispatch(Message msg) {
  switch (msg.type) {
    case Message::Type::kResponse: {
      auto id = base::json::AsInt(msg.id);
      std::shared_ptr<PendingCall> call;
      {
        std::lock_guard lock(mu_);
        if (id) {
          auto it = pending_.find(*id);
          if (it != pending_.end()) {
            call = std::move(it->second);
            pending_.erase(it);
          }
        }
      }
      if (!call) {
        log().Debug("response to an unknown request id", logging::String("peer", label_),
                    logging::String("id", msg.id));
        return;
      }
      std::lock_guard lock(call->mu);
      if (msg.has_error) {
        call->result = base::Fail(base::Error::Typed(std::move(msg.error)));
      } else {
        call->result = std::move(msg.result);
      }
      call->done = true;
      call->cv.notify_all();
      return;
    }
    case Message::Type::kNotification: {
      if (msg.method == "notifications/cancelled") {
        auto request_id = base::json::Member(msg.params, "requestId");
        if (!request_id) return;
        // Cancelling runs the handler's context callbacks, which may well call back into
        // this peer: taken out under the lock, run after it.
        std::optional<base::CancelFunc> cancel;
        {
          std::lock_guard lock(mu_);
          auto it = incoming_.find(RequestIdKey(*request_id));
          if (it != incoming_.end()) cancel = it->second;
        }
        if (cancel) (*cancel)(kErrCancelledByPeer);
        return;
      }
      if (msg.method == "notifications/progress") {
        auto token = base::json::Member(msg.params, "progressToken");
        auto id = token ? base::json::AsInt(*token) : std::nullopt;
        std::shared_ptr<PendingCall> call;
        if (id) {
          std::lock_guard lock(mu_);
          auto it = pending_.find(*id);
          if (it != pending_.end() && it->second->progress) call = it->second;
        }
        if (call) {
          Progress p;
          if (auto v = base::json::Member(msg.params, "progress"))
            p.progress = base::json::AsDouble(*v).value_or(0);
          if (auto v = base::json::Member(msg.params, "total")) p.total = base::json::AsDouble(*v);
          if (auto v = base::json::Member(msg.params, "message"))
            p.message = base::json::AsString(*v).value_or("");
          call->progress(p);
          return;
        }
      }
      if (handlers_.notification) {
        try {
          handlers_.notification(ctx_, msg);
        } catch (const std::exception& e) {
          log().Error("notification handler failed", logging::String("peer", label_),
                      logging::String("method", msg.method), logging::String("panic", e.what()));
        }
      }
      return;
    }
    case Message::Type::kRequest:
      if (handlers_.ordered && handlers_.ordered(msg)) {
        handleRequest(std::move(msg));
      } else {
        {
          std::lock_guard lock(mu_);
          ++answering_;
        }
        submit([self = shared_from_this(), m = std::move(msg)]() mutable {
          self->handleRequest(std::move(m));
          std::lock_guard lock(self->mu_);
          --self->answering_;
          self->cv_.notify_all();
        });
      }
      return;
  }
}

void Peer::handleRequest(Message msg) {
  auto c = base::WithCancel(ctx_);
  std::string key = RequestIdKey(msg.id);
  {
    std::lock_guard lock(mu_);
    incoming_[key] = c.cancel;
  }
  base::Result<base::json::RawJson> result;
  if (!handlers_.request) {
    result = base::Fail(NewJsonRpcError(kMethodNotFound, "Method not found: " + msg.method));
  } else {
    try {
      result = handlers_.request(c.ctx, msg);
    } catch (const std::exception& e) {
      // The owner's middleware turns faults into answers; this is the last line.
      result =
          base::Fail(NewJsonRpcError(kInternalError, std::string("internal error: ") + e.what()));
    } catch (...) {
      result = base::Fail(NewJsonRpcError(kInternalError, "internal error"));
    }
  }
  {
    std::lock_guard lock(mu_);
    incoming_.erase(key);
  }
  bool withdrawn = c.ctx.Done() && base::Is(c.ctx.Cause(), kErrCancelledByPeer);
  c.cancel();
  if (withdrawn) return;  // the peer asked us not to answer
  if (result) {
    writeLine(ctx_, EncodeResult(msg.id, *result));
  } else {
    writeLine(ctx_, EncodeError(msg.id, ToJsonRpcError(result.error())));
  }
}

void Peer::writeLine(const base::Context& ctx, const std::string& line) {
  if (base::Error err = conn_->Write(ctx, line))
    log().Debug("write failed", logging::String("peer", label_), logging::Err(err));
}

void Peer::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ++running_jobs_;
  }
  auto run = [self = shared_from_this()](std::function<void()>& job) {
    const Peer* outer = tl_peer;
    tl_peer = self.get();
    job();
    job = nullptr;  // what it captured goes before the peer counts it done
    tl_peer = outer;
    std::lock_guard lock(self->mu_);
    --self->running_jobs_;
    self->cv_.notify_all();
  };
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  if (base::Error err = requestPool().Submit([run, shared]() mutable { run(*shared); })) {
    // No thread to be had: answer it here rather than never.
    log().Warn("request worker unavailable; answering on the reader",
               logging::String("peer", label_), logging::Err(err));
    run(*shared);
  }
}

base::Result<base::json::RawJson> Peer::Call(const base::Context& ctx, std::string_view method,
                                             base::json::RawJson params, ProgressFunc progress) {
  auto call = std::make_shared<PendingCall>();
  call->progress = std::move(progress);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (ended_ || input_ended_) return base::Fail(kErrConnectionClosed);
    id = next_id_++;
    pending_[id] = call;
  }
  if (call->progress) {
    if (params.empty()) params = "{}";
    std::string meta(base::json::Member(params, "_meta").value_or("{}"));
    params = base::json::WithMember(
        params, "_meta", base::json::WithMember(meta, "progressToken", std::to_string(id)));
  }
  std::string id_text = std::to_string(id);
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  if (base::Error err = conn_->Write(ctx, EncodeRequest(id_text, method, params))) {
    forget();
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(err);
  }
  std::unique_lock lock(call->mu);
  if (base::WaitOrDone(ctx, lock, call->cv, [&] { return call->done; }))
    return std::move(call->result);
  lock.unlock();
  forget();
  // Tell the peer to stop; its late answer, if any, finds no call and is dropped.
  base::json::Writer w;
  w.BeginObject().Key("requestId").Int(id).Member("reason", ctx.Err().Message()).EndObject();
  base::Context quiet = base::WithoutCancel(ctx);
  if (handlers_.send_cancel) {
    (void)handlers_.send_cancel(quiet, w.Text());
  } else {
    (void)Notify(quiet, "notifications/cancelled", w.Text());
  }
  return base::Fail(ctx.Err());
}

base::Error Peer::Notify(const base::Context& ctx, std::string_view method,
                         std::string_view params) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return kErrConnectionClosed;
  }
  return conn_->Write(ctx, EncodeNotification(method, params));
}

bool Peer::undecodable(std::string_view line, std::string_view cause) {
  std::optional<int64_t> id;
  if (auto raw = base::json::Member(line, "id")) id = base::json::AsInt(*raw);
  std::shared_ptr<PendingCall> call;
  if (id) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(*id); it != pending_.end()) {
      call = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!id) {
    log().Warn("undecodable message from the server; closing the connection",
               logging::String("server", *handlers_.server), logging::String("reason", cause));
    finish(base::Wrapf(kErrConnectionClosed, "undecodable message: {}", cause));
    return false;
  }
  log().Warn("undecodable answer from the server", logging::String("server", *handlers_.server),
             logging::String("reason", cause), logging::String("id", std::to_string(*id)));
  if (call) {
    std::lock_guard lock(call->mu);
    call->result = base::Fail(base::Errorf("undecodable answer: {}", cause));
    call->done = true;
    call->cv.notify_all();
  }
  return true;
}

void Peer::drainAfterInputEnded() {
  std::unordered_map<int64_t, std::shared_ptr<PendingCall>> pending;
  {
    std::lock_guard lock(mu_);
    input_ended_ = true;
    pending.swap(pending_);
  }
  // No answer can come for our own calls; failing them now also frees a handler that
  // waits on one of its own.
  for (auto& [id, call] : pending) {
    std::lock_guard lock(call->mu);
    call->result = base::Fail(kErrConnectionClosed);
    call->done = true;
    call->cv.notify_all();
  }
  // Close (or a handler ending the session) stops the wait early.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || answering_ == 0; });
}

void Peer::finish(base::Error why) {
  std::unordered_map<int64_t, std::shared_ptr<PendingCall>> pending;
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      ended_ = true;
      if (!closed_locally_) {
        end_error_ = base::Is(why, kErrConnectionClosed) ? why : base::Wrap(why, "connection lost");
      }
    }
    pending.swap(pending_);
    cv_.notify_all();
  }
  for (auto& [id, call] : pending) {
    std::lock_guard lock(call->mu);
    call->result = base::Fail(kErrConnectionClosed);
    call->done = true;
    call->cv.notify_all();
  }
  cancel_(kErrConnectionClosed);
  (void)conn_->Close();
}

base::Error Peer::Close() {
  bool never_started = false;
  {
    std::lock_guard lock(mu_);
    if (!ended_) closed_locally_ = true;
    if (!started_) reader_done_ = never_started = true;
  }
  base::Error closed = conn_->Close();
  finish(kErrConnectionClosed);
  if (never_started) ended_signal_->Close();  // no reader will
  if (tl_peer != this) {
    // Wait for the reader and every worker to finish what they run.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reader_done_ && running_jobs_ == 0; });
  }
  return closed;
}

base::Error Peer::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!base::WaitOrDone(ctx, lock, cv_, [&] { return reader_done_; })) return ctx.Err();
  if (end_error_) return end_error_;
  return {};
}

bool Peer::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace qov::mcp

namespace qov::mcp {
bool Peer::Finished() const {
  std::lock_guard lock(mu_);
  return ended_ && reader_done_ && running_jobs_ == 0;
}
}  // namespace qov::mcp
