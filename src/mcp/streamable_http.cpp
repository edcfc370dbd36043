/*
 * Implements an MCP connection in which each outgoing message is a POST and incoming messages meet
 * in one inbox that Read drains. Write either delivers a JSON answer itself or hands an event
 * stream to a background task, which tries to resume the stream if it ends before the answer. The
 * initialize exchange yields the session id and protocol version that later requests carry, and
 * the initialized notification may start a further GET stream for messages from the server.
 * Session state shared between these paths sits under mu_. Close stops writes and tasks first,
 * then ends the session with a DELETE.
 */
#include "mcp/streamable_http.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

#include "base/credentials.h"
#include "base/format.h"
#include "base/json.h"
#include "base/op_gate.h"
#include "base/task_group.h"
#include "logging/logger.h"
#include "mcp/http_shared.h"
#include "mcp/jsonrpc.h"
#include "mcp/sse.h"

namespace qov::mcp {
namespace {

using namespace std::chrono_literals;
using internal::Inbox;
using internal::LinkedContext;
using internal::MediaType;
using internal::StatusError;

logging::Logger log() { return logging::Default().Component("mcp"); }

constexpr size_t kInboxCapacity = 16;
constexpr int kMaxStreamFailures = 5;
constexpr auto kMaxBackoff = 30s;

// True when `message` is the answer to the request whose id key is `key`.
bool answers(std::string_view message, std::string_view key) {
  // A request from the server may carry the same id as one of ours, so a message with a method is
  // no answer whatever its id.
  if (base::json::Member(message, "method")) return false;
  auto id = base::json::Member(message, "id");
  return id && RequestIdKey(*id) == key;
}

class StreamableHttpConnection final : public Connection {
 public:
  StreamableHttpConnection(StreamableHttpOptions options,
                           std::shared_ptr<httpclient::RoundTripper> http)
      : options_(std::move(options)),
        http_(std::move(http)),
        life_(base::WithCancel(base::Context::Background())),
        inbox_(kInboxCapacity),
        tasks_(life_.ctx) {}

  // Tasks hold a bare this; Close waits for them, so none outlives the object.
  ~StreamableHttpConnection() override { (void)Close(); }

  base::Result<std::string> Read(const base::Context& ctx) override { return inbox_.Take(ctx); }

  base::Error Write(const base::Context& ctx, std::string_view message) override {
    // Held for the whole write: Close waits on the gate, so tasks_ and the other members stay
    // usable until this returns.
    base::OpGate::Op op(gate_);
    if (!op) return kErrConnectionClosed;
    if (base::Error failure = inbox_.Failure(); failure && base::Is(failure, kErrSessionExpired))
      return failure;

    auto decoded = DecodeMessage(message);
    bool is_request = decoded && decoded->type == Message::Type::kRequest;
    bool is_init = is_request && decoded->method == "initialize";
    bool is_initialized = decoded && decoded->type == Message::Type::kNotification &&
                          decoded->method == "notifications/initialized";
    std::string raw_id = is_request ? decoded->id : std::string();
    std::string key = is_request ? RequestIdKey(raw_id) : std::string();
    // The key must be in place before the POST, since deliver looks for it when the answer
    // arrives, to learn the protocol version.
    if (is_init) {
      std::lock_guard lock(mu_);
      init_key_ = key;
    }

    // initialize goes without session headers, so sent_session is false and a 404 to it is an
    // ordinary status error, not an expired session.
    httpclient::Request request = newRequest("POST", !is_init);
    request.headers.Set("Content-Type", "application/json");
    request.headers.Set("Accept", "application/json, text/event-stream");
    request.body = std::string(message);
    bool sent_session = request.headers.Has("Mcp-Session-Id");
    const std::string what = httpclient::Describe(request);

    // The request ends with the caller's context or with life_, whichever ends first, so Close can
    // break off a write in flight.
    auto link = std::make_unique<LinkedContext>(ctx, life_.ctx, kErrConnectionClosed);
    auto response = http_->RoundTrip(link->ctx, std::move(request));
    if (!response) {
      if (gate_.Closed()) return kErrConnectionClosed;
      return response.error();
    }
    int status = response->status;
    if (status == 404 && sent_session) {
      response->body->Close();
      return expire(what);
    }
    if (status == 400 && sent_session) {
      // Some servers answer a session they no longer know (after a restart) with 400
      // and a JSON-RPC error that names no request: the session is as gone as with 404.
      auto body = httpclient::ReadAll(link->ctx, *response->body, kRefusalBodyLimit);
      response->body->Close();
      if (body && refusesSession(*body)) return expire(what, 400);
      // Without such a body the 400 concerns this message alone, and the session stays in use.
      std::string excerpt = body ? internal::BodyExcerpt(*body) : std::string();
      return base::Error::New(fmt::format("{}: server answered 400 Bad Request{}", what,
                                          excerpt.empty() ? "" : ": " + excerpt));
    }
    if (status < 200 || status > 299) return StatusError(link->ctx, what, *response);
    // The session id is stored before any of the answer is delivered, so a caller who has read the
    // answer and writes next already sends it.
    if (is_init) {
      std::string session = response->headers.Get("Mcp-Session-Id");
      std::lock_guard lock(mu_);
      session_id_ = session;
    }
    // Has to come before the return for 202 and 204 below, as a notification is commonly answered
    // without a body.
    if (is_initialized && options_.standalone_stream) startStandalone();
    if (status == 202 || status == 204) {
      response->body->Close();
      return {};
    }

    std::string type = MediaType(response->headers);
    if (type == "text/event-stream") {
      // The answer streams after this write returns; the stream stays bounded by the
      // writer's context through `link`.
      auto shared_link = std::shared_ptr<LinkedContext>(std::move(link));
      auto shared_response = std::make_shared<httpclient::Response>(std::move(*response));
      tasks_.Go([this, shared_link, shared_response, raw_id, key](const base::Context&) {
        pumpAnswer(*shared_link, std::move(*shared_response), raw_id, key);
        return base::Error();
      });
      return {};
    }
    auto body = httpclient::ReadAll(link->ctx, *response->body, options_.max_message_bytes);
    if (!body) {
      if (gate_.Closed()) return kErrConnectionClosed;
      return base::Wrapf(body.error(), "{}: reading the answer", what);
    }
    if (base::json::Trim(*body).empty()) return {};
    if (type != "application/json")
      return base::Errorf("{}: unexpected content type {}", what, base::Quote(type));
    if (!deliver(link->ctx, std::move(*body)) && gate_.Closed()) return kErrConnectionClosed;
    return {};
  }

  // The order matters. Closing the gate turns new writes away and lets just the first call go on;
  // cancelling life_ breaks off requests and waits in flight; and only once the writes are gone,
  // which are what start tasks, can the wait for tasks_ be final. After that nothing changes
  // session_id_ any more.
  base::Error Close() override {
    if (!gate_.Close()) return {};
    inbox_.Close();
    life_.cancel(kErrConnectionClosed);
    gate_.WaitIdle();
    (void)tasks_.Wait();

    std::string session;
    {
      std::lock_guard lock(mu_);
      if (expired_) return {};
      session = session_id_;
    }
    if (session.empty()) return {};
    // life_ is cancelled by now, so the DELETE needs a fresh context, with a timeout to bound it.
    auto deadline = base::WithTimeout(base::Context::Background(), options_.terminate_timeout);
    httpclient::Request request = newRequest("DELETE", true);
    const std::string what = httpclient::Describe(request);
    auto response = http_->RoundTrip(deadline.ctx, std::move(request));
    if (!response) return base::Wrap(response.error(), "terminating the session");
    int status = response->status;
    // 405: the server does not let clients end sessions; 404: it already forgot it.
    if ((status >= 200 && status <= 299) || status == 404 || status == 405) {
      response->body->Close();
      return {};
    }
    return base::Wrap(StatusError(deadline.ctx, what, *response), "terminating the session");
  }

  std::string SessionId() const override {
    std::lock_guard lock(mu_);
    return session_id_;
  }

 private:
  // Reads the session state at the moment of the call, so a resumed stream picks up a version
  // learned since. A header is left out while its value is empty, which is why callers ask Has
  // whether a session was sent.
  httpclient::Request newRequest(std::string method, bool in_session) const {
    httpclient::Request r;
    r.method = std::move(method);
    r.url = options_.url;
    if (!in_session) return r;
    std::lock_guard lock(mu_);
    if (!session_id_.empty()) r.headers.Set("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) r.headers.Set("Mcp-Protocol-Version", protocol_version_);
    return r;
  }

  // A JSON-RPC error answer without a request id: the server refused the message
  // before reading it, for the session it carried.
  static bool refusesSession(std::string_view body) {
    if (base::json::Validate(body) || base::json::KindOf(body) != base::json::Kind::kObject)
      return false;
    if (!base::json::Member(body, "error")) return false;
    auto id = base::json::Member(body, "id");
    // A null id counts like a missing one: {"error":{},"id":null} refuses the session, while
    // "id":3 makes it an ordinary error answer.
    return !id || base::json::IsNull(*id);
  }
  static constexpr size_t kRefusalBodyLimit = 64 * 1024;

  // Marks the session dead in two places: expired_ makes Close skip its DELETE, and the failure
  // stored in the inbox makes later writes return at once.
  base::Error expire(std::string_view what, int status = 404) {
    std::string session;
    {
      std::lock_guard lock(mu_);
      expired_ = true;
      session = session_id_;
    }
    base::Error err =
        base::Error::WithCause(fmt::format("{}: server answered {} {} for session {}: {}", what,
                                           status, httpclient::StatusText(status),
                                           base::Quote(session), kErrSessionExpired.Message()),
                               kErrSessionExpired);
    inbox_.Fail(err);
    return err;
  }

  // Queues one message for Read, noting the negotiated version on its way past.
  bool deliver(const base::Context& ctx, std::string message) {
    {
      std::lock_guard lock(mu_);
      // Only the first answer to initialize is examined; clearing the key stops the check for
      // later messages. An error answer clears it too and leaves the version as it was.
      if (!init_key_.empty() && answers(message, init_key_)) {
        init_key_.clear();
        if (auto result = base::json::Member(message, "result"))
          if (auto version = base::json::Member(*result, "protocolVersion"))
            protocol_version_ = base::json::AsString(*version).value_or("");
      }
    }
    return inbox_.Put(ctx, std::move(message));
  }

  // Outlives a single stream: the next GET of the same loop sends last_event_id to ask for what
  // follows it.
  struct StreamState {
    std::string last_event_id;
    std::optional<std::chrono::milliseconds> retry;
  };

  // Delivers the messages of one event stream; true when it carried any event. `answered`
  // is set when the answer to the request with id key `key` came by.
  bool processStream(const base::Context& ctx, httpclient::Body& body, StreamState& state,
                     std::string_view key, bool& answered) {
    SseReader reader(body, options_.max_message_bytes);
    bool progressed = false;
    while (true) {
      auto event = reader.Next(ctx);
      if (!event) {
        if (!ctx.Done())
          log().Debug("event stream failed",
                      logging::String("url", base::RedactUrlCredentials(options_.url)),
                      logging::Err(event.error()));
        return progressed;
      }
      if (!*event) return progressed;
      SseEvent& e = **event;
      progressed = true;
      if (!e.id.empty()) state.last_event_id = e.id;
      // Only one to nine digits are accepted, so stoll cannot throw on the value: "3000" gives 3
      // s, while "-5", "1.5" and a ten-digit number leave the earlier delay in place.
      if (!e.retry.empty() &&
          std::all_of(e.retry.begin(), e.retry.end(),
                      [](char c) { return c >= '0' && c <= '9'; }) &&
          e.retry.size() < 10)
        state.retry = std::chrono::milliseconds(std::stoll(e.retry));
      if (e.data.empty()) continue;
      if (!e.name.empty() && e.name != "message") continue;
      // Set before delivery, so that pumpAnswer does not add an error answer for a request whose
      // answer was seen. The check also has to precede the move of e.data below.
      if (!key.empty() && answers(e.data, key)) answered = true;
      if (!deliver(ctx, std::move(e.data))) return progressed;
    }
  }

  // Reads the event stream that answers one POST. A stream that ends before the answer
  // is resumed with GET and Last-Event-ID when the server named its events; otherwise
  // the call gets an error answer instead of waiting for ever.
  void pumpAnswer(const LinkedContext& link, httpclient::Response response,
                  const std::string& raw_id, const std::string& key) {
    const base::Context& ctx = link.ctx;
    StreamState state;
    bool answered = false;
    int failures = 0;
    while (true) {
      if (processStream(ctx, *response.body, state, key, answered)) failures = 0;
      response.body->Close();
      // An empty key means the POST was not a request, so no answer is due and the stream's end is
      // final.
      if (answered || key.empty() || ctx.Done()) return;
      // Any event resets the count, so this allows five resumed streams in a row without an event;
      // the count after the fifth is 6 and ends the loop. Without an event id there is no point to
      // resume from.
      if (state.last_event_id.empty() || ++failures > kMaxStreamFailures) break;
      if (ctx.WaitFor(state.retry.value_or(1s))) return;
      httpclient::Request request = newRequest("GET", true);
      request.headers.Set("Accept", "text/event-stream");
      request.headers.Set("Last-Event-ID", state.last_event_id);
      bool sent_session = request.headers.Has("Mcp-Session-Id");
      const std::string what = httpclient::Describe(request);
      auto next = http_->RoundTrip(ctx, std::move(request));
      if (!next) continue;
      if (next->status == 404 && sent_session) {
        next->body->Close();
        (void)expire(what);
        return;
      }
      if (next->status != 200 || MediaType(next->headers) != "text/event-stream") {
        next->body->Close();
        break;
      }
      response = std::move(*next);
    }
    if (ctx.Done()) return;
    // The id goes out as it was written in the request, so the caller can match this error to its
    // call like any other answer.
    JsonRpcError err{
        kInternalError, "the server ended the answer's event stream without the answer", {}};
    (void)deliver(ctx, EncodeError(raw_id, err));
  }

  void startStandalone() {
    {
      std::lock_guard lock(mu_);
      if (standalone_started_) return;
      standalone_started_ = true;
    }
    // Runs on the context of tasks_, not that of the write that started it, so the stream can last
    // until Close.
    tasks_.Go([this](const base::Context& ctx) {
      standaloneLoop(ctx);
      return base::Error();
    });
  }

  // Keeps a GET stream open, with a pause only after a failure or an empty stream. It ends for
  // good on a refusal, an expired session, Close or five failures in a row.
  void standaloneLoop(const base::Context& ctx) {
    StreamState state;
    int failures = 0;
    std::chrono::nanoseconds ceiling = 1s;
    std::mt19937_64 rng(std::random_device{}());
    while (!ctx.Done()) {
      httpclient::Request request = newRequest("GET", true);
      request.headers.Set("Accept", "text/event-stream");
      if (!state.last_event_id.empty()) request.headers.Set("Last-Event-ID", state.last_event_id);
      bool sent_session = request.headers.Has("Mcp-Session-Id");
      const std::string what = httpclient::Describe(request);
      auto response = http_->RoundTrip(ctx, std::move(request));
      if (ctx.Done()) return;
      bool failed = !response;
      if (response) {
        int status = response->status;
        std::string type = MediaType(response->headers);
        if (status == 404 && sent_session) {
          response->body->Close();
          (void)expire(what);
          return;
        }
        if (status == 405) return;  // the server offers no standalone stream
        if (type != "text/event-stream" || (status >= 400 && status <= 499)) {
          log().Warn("standalone event stream refused",
                     logging::String("url", base::RedactUrlCredentials(options_.url)),
                     logging::Int("status", status), logging::String("content_type", type));
          response->body->Close();
          return;
        }
        if (status == 200) {
          bool unused = false;
          bool progressed = processStream(ctx, *response->body, state, {}, unused);
          response->body->Close();
          if (progressed) {
            // A stream that carried events and ended: reconnect at once.
            failures = 0;
            ceiling = 1s;
            continue;
          }
        } else {
          response->body->Close();
        }
        failed = true;  // an empty stream or a server error
      }
      if (failed && ++failures >= kMaxStreamFailures) {
        log().Warn("standalone event stream: giving up after repeated failures",
                   logging::String("url", base::RedactUrlCredentials(options_.url)),
                   logging::Int("failures", failures));
        return;
      }
      // A random wait between zero and the ceiling keeps many clients from reconnecting in step.
      // The ceiling grows by half each time: 1 s, 1.5 s, 2.25 s and 3.375 s for the four waits
      // before a fifth failure in a row gives up.
      auto wait = std::uniform_int_distribution<int64_t>(0, ceiling.count())(rng);
      if (ctx.WaitFor(std::chrono::nanoseconds(wait))) return;
      ceiling = std::min<std::chrono::nanoseconds>(ceiling * 3 / 2, kMaxBackoff);
    }
  }

  const StreamableHttpOptions options_;
  const std::shared_ptr<httpclient::RoundTripper> http_;
  // tasks_ is built from life_.ctx, so life_ must stay declared before it.
  base::CancelableContext life_;  // ends at Close
  Inbox inbox_;
  base::TaskGroup tasks_;  // answer streams and the standalone stream, on life_

  mutable std::mutex mu_;
  std::string session_id_;           // guarded by mu_
  std::string protocol_version_;     // guarded by mu_
  std::string init_key_;             // guarded by mu_; the initialize request awaiting its answer
  bool expired_ = false;             // guarded by mu_
  bool standalone_started_ = false;  // guarded by mu_
  base::OpGate gate_;                // writes in flight
};

}  // namespace

StreamableHttpTransport::StreamableHttpTransport(StreamableHttpOptions options)
    : options_(std::move(options)) {
  // One client for every connection of this transport, so reconnects reuse it.
  if (!options_.http) options_.http = httpclient::NewDefaultHttpClient();
}

// Only checks that the URL has a usable origin; nothing is sent, so an unreachable server first
// shows up in Write.
base::Result<std::unique_ptr<Connection>> StreamableHttpTransport::Connect(const base::Context&) {
  if (auto origin = httpclient::Origin(options_.url); !origin)
    return base::Fail(base::Wrap(origin.error(), "streamable HTTP endpoint"));
  return std::unique_ptr<Connection>(
      std::make_unique<StreamableHttpConnection>(options_, options_.http));
}

}  // namespace qov::mcp
