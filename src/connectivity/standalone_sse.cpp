/*
 * Merges the messages of an inner connection and of a long-lived GET event stream into one bounded
 * queue that Read drains. Two threads produce: pump, started by the constructor, copies what the
 * inner connection delivers, and runLoop, started by StartStream, queues the stream's events and
 * decides after a response whether to stop, back off or reconnect. Both go through State::put,
 * where one mutex guards the queue and the closed flag. Write goes straight to the inner
 * connection. Close sets the flag, wakes both producers and joins them.
 */
#include "connectivity/standalone_sse.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/credentials.h"
#include "base/signal.h"
#include "base/wait.h"
#include "mcp/jsonrpc.h"
#include "mcp/sse.h"

namespace qov::connectivity {

namespace {

using namespace std::chrono_literals;

constexpr size_t kQueueCapacity = 10;
constexpr int kMaxFailures = 5;
constexpr std::chrono::nanoseconds kFirstCeiling = 1s;
constexpr std::chrono::nanoseconds kMaxCeiling = 30s;

// The verdict on one response of the stream.
enum class SseAction { kStop, kRetry, kReconnect };

// Compares only the leading characters, ignoring case, so parameters may follow:
// "Text/Event-Stream; charset=utf-8" passes. The cast matters because std::tolower is undefined
// for negative char values.
bool isEventStream(std::string_view content_type) {
  constexpr std::string_view kType = "text/event-stream";
  if (content_type.size() < kType.size()) return false;
  for (size_t i = 0; i < kType.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(content_type[i])) != kType[i]) return false;
  return true;
}

}  // namespace

JitterSource NewJitterSource(uint64_t seed) {
  struct Generator {
    std::mutex mu;
    std::mt19937_64 rng;  // guarded by mu
  };
  // Shared because std::function copies its callable and a mutex cannot be copied; copies of the
  // returned source draw from this one sequence.
  auto g = std::make_shared<Generator>();
  g->rng.seed(seed);
  return [g](std::chrono::nanoseconds ceiling) {
    if (ceiling <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
    std::uniform_int_distribution<int64_t> draw(0, ceiling.count());
    std::lock_guard lock(g->mu);
    return std::chrono::nanoseconds(draw(g->rng));
  };
}

struct StandaloneSseConnection::State {
  State(std::unique_ptr<mcp::Connection> inner_conn, StandaloneSseOptions opts)
      : inner(std::move(inner_conn)),
        options(std::move(opts)),
        sse(base::WithCancel(base::Context::Background())) {
    if (!options.jitter) options.jitter = NewJitterSource(std::random_device{}());
  }

  // Waits for room; false (the item dropped) once the connection has closed.
  bool put(base::Result<std::string> item) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || items.size() < kQueueCapacity; });
    if (closed) return false;
    items.push_back(std::move(item));
    // Readers and producers wait on the same condition variable, so waking just one thread could
    // pick a producer and leave the reader asleep.
    cv.notify_all();
    return true;
  }

  // Read by the pump, written to by callers and closed by Close without taking mu, so it has to
  // allow these calls from different threads at once.
  const std::unique_ptr<mcp::Connection> inner;
  StandaloneSseOptions options;
  base::CancelableContext sse;  // the stream loop's; derived from no caller's context
  base::Signal loop_stopped;

  std::mutex mu;
  std::condition_variable cv;                   // with mu
  std::deque<base::Result<std::string>> items;  // guarded by mu; both producers' output
  bool closed = false;                          // guarded by mu; once set, never cleared
  bool loop_claimed = false;                    // guarded by mu
  std::thread pump_thread;                      // set before any other thread sees it
  std::thread loop_thread;                      // guarded by mu until closed is set
};

std::shared_ptr<StandaloneSseConnection> StandaloneSseConnection::New(
    std::unique_ptr<mcp::Connection> inner, StandaloneSseOptions options) {
  std::shared_ptr<StandaloneSseConnection> conn(
      new StandaloneSseConnection(std::move(inner), std::move(options)));
  return conn;
}

StandaloneSseConnection::StandaloneSseConnection(std::unique_ptr<mcp::Connection> inner,
                                                 StandaloneSseOptions options)
    : s_(std::make_unique<State>(std::move(inner), std::move(options))) {
  s_->pump_thread = std::thread([this] { pump(); });
}

StandaloneSseConnection::~StandaloneSseConnection() { (void)Close(); }

void StandaloneSseConnection::pump() {
  while (true) {
    auto message = s_->inner->Read(base::Context::Background());
    // A message too long is reported and reading goes on; any other error ends the pump.
    bool last = !message && !base::Is(message.error(), mcp::kErrMessageTooLong);
    // The final error is queued like a message, so the reader gets it after everything the inner
    // connection delivered before it.
    if (!s_->put(std::move(message)) || last) return;
  }
}

base::Result<std::string> StandaloneSseConnection::Read(const base::Context& ctx) {
  std::unique_lock lock(s_->mu);
  if (!base::WaitOrDone(ctx, lock, s_->cv, [&] { return s_->closed || !s_->items.empty(); }))
    return base::Fail(ctx.Err());
  // Checked before the queue: once the connection is closed, items still queued are not delivered.
  if (s_->closed) return base::Fail(mcp::kErrConnectionClosed);
  base::Result<std::string> item = std::move(s_->items.front());
  s_->items.pop_front();
  s_->cv.notify_all();
  return item;
}

base::Error StandaloneSseConnection::Write(const base::Context& ctx, std::string_view message) {
  return s_->inner->Write(ctx, message);
}

std::string StandaloneSseConnection::SessionId() const { return s_->inner->SessionId(); }

base::Error StandaloneSseConnection::Close() {
  {
    // Setting the flag under mu means that StartStream refuses from here on and loop_thread no
    // longer changes. The lock must be released before the joins, since a producer needs mu to
    // leave put.
    std::lock_guard lock(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
    s_->cv.notify_all();
  }
  // Cancelling ends the loop's request, read or back-off, and closing the inner connection is what
  // ends the pump's read. Both must come before the joins. Neither producer thread may call Close,
  // as it would join itself.
  s_->sse.cancel(mcp::kErrConnectionClosed);
  auto result = s_->inner->Close();
  if (s_->pump_thread.joinable()) s_->pump_thread.join();
  if (s_->loop_thread.joinable()) s_->loop_thread.join();
  return result;
}

bool StandaloneSseConnection::StartStream(StandaloneSseStream stream) {
  std::lock_guard lock(s_->mu);
  if (s_->closed || s_->loop_claimed) return false;
  s_->loop_claimed = true;
  s_->loop_thread = std::thread([this, stream = std::move(stream)] {
    runLoop(stream);
    s_->loop_stopped.Close();
  });
  return true;
}

// Only the loop's thread closes the signal, after runLoop has returned; if no loop was ever
// started, this waits until ctx ends.
bool StandaloneSseConnection::WaitStreamStopped(const base::Context& ctx) const {
  return !s_->loop_stopped.Wait(ctx);
}

void StandaloneSseConnection::runLoop(const StandaloneSseStream& stream) {
  const base::Context& ctx = s_->sse.ctx;
  const logging::Logger& log = s_->options.logger;
  if (!stream.http || !httpclient::Origin(stream.url)) {
    log.Warn("standalone SSE: cannot open the stream",
             logging::String("url", base::RedactUrlCredentials(stream.url)));
    return;
  }
  int failures = 0;
  std::chrono::nanoseconds ceiling = kFirstCeiling;
  std::string last_event_id;

  // Processes one event stream to its end; false when the connection closed meanwhile.
  auto process = [&](httpclient::Body& body) {
    mcp::SseReader reader(body, s_->options.max_message_bytes);
    while (true) {
      auto event = reader.Next(ctx);
      if (!event) {
        if (!ctx.Done()) log.Warn("standalone SSE: stream error", logging::Err(event.error()));
        return;
      }
      if (!*event) return;
      mcp::SseEvent& e = **event;
      // Stored before the data is looked at, so an event with an id and no data still moves the
      // resume point, as does one that fails to decode.
      if (!e.id.empty()) last_event_id = e.id;
      if (e.data.empty()) continue;
      if (auto decoded = mcp::DecodeMessage(e.data); !decoded) {
        log.Warn("standalone SSE: decode error",
                 logging::Err(base::Error::New(decoded.error().error.message)));
        continue;
      }
      if (!s_->put(std::move(e.data))) return;
    }
  };

  // The order of the tests decides the verdict. 405 comes first, so it stops without a warning
  // whatever its content type. The type comes before the status, so a 503 with text/html stops,
  // while a 503 with text/event-stream reaches the last branch and is retried.
  auto handle = [&](httpclient::Response& response) {
    const int status = response.status;
    const std::string type = response.headers.Get("Content-Type");
    SseAction action = SseAction::kRetry;
    if (status == 405) {
      action = SseAction::kStop;  // the server offers no standalone stream
    } else if (!isEventStream(type)) {
      log.Warn("standalone SSE: unexpected content type", logging::String("contentType", type),
               logging::Int("status", status));
      action = SseAction::kStop;
    } else if (status >= 400 && status <= 499) {
      log.Warn("standalone SSE: client error", logging::Int("status", status));
      action = SseAction::kStop;
    } else if (status == 200) {
      process(*response.body);
      action = SseAction::kReconnect;
    } else {
      ++failures;
    }
    response.body->Close();
    return action;
  };

  // Waits one jittered back-off and grows the ceiling; false when the connection closed.
  auto backoff = [&] {
    // The jitter function can come from the caller, so its answer is forced into the range: 1 h at
    // a ceiling of 1 s waits 1 s.
    std::chrono::nanoseconds wait =
        std::clamp(s_->options.jitter(ceiling), std::chrono::nanoseconds::zero(), ceiling);
    if (ctx.WaitFor(wait)) return false;
    // Successive ceilings are 1 s, 1.5 s, 2.25 s and 3.375 s; with five failures allowed, a run
    // has at most these four waits.
    ceiling = std::min(std::chrono::nanoseconds(ceiling.count() * 3 / 2), kMaxCeiling);
    return true;
  };

  while (!ctx.Done()) {
    httpclient::Request request;
    request.method = "GET";
    request.url = stream.url;
    request.headers.Set("Accept", "text/event-stream");
    if (!stream.session_id.empty()) request.headers.Set("Mcp-Session-Id", stream.session_id);
    if (!stream.protocol_version.empty())
      request.headers.Set("Mcp-Protocol-Version", stream.protocol_version);
    if (!last_event_id.empty()) request.headers.Set("Last-Event-ID", last_event_id);

    auto response = stream.http->RoundTrip(ctx, std::move(request));
    if (!response) {
      if (ctx.Done()) return;
      // The fifth failure in a row returns before backoff, so five attempts have four waits
      // between them.
      if (++failures >= kMaxFailures) {
        log.Warn("standalone SSE: giving up after repeated failures",
                 logging::Int("failures", failures), logging::Err(response.error()));
        return;
      }
      if (!backoff()) return;
      continue;
    }
    switch (handle(*response)) {
      case SseAction::kStop:
        return;
      // A 200 stream counts as success however it ended, so the next failure starts again at count
      // 1 and a 1 s ceiling.
      case SseAction::kReconnect:
        failures = 0;
        ceiling = kFirstCeiling;
        continue;
      case SseAction::kRetry:
        if (failures >= kMaxFailures) {
          log.Warn("standalone SSE: giving up after server errors",
                   logging::Int("failures", failures));
          return;
        }
        if (!backoff()) return;
        continue;
    }
  }
}

namespace {

// What the session owns: the shared connection, closed when the session lets it go.
class OwnedConnection final : public mcp::Connection {
 public:
  explicit OwnedConnection(std::shared_ptr<StandaloneSseConnection> conn)
      : conn_(std::move(conn)) {}
  // Closes explicitly, because another holder, such as a StartStream call that has locked the weak
  // pointer, may outlive the session's wrapper.
  ~OwnedConnection() override { (void)conn_->Close(); }
  base::Result<std::string> Read(const base::Context& ctx) override { return conn_->Read(ctx); }
  base::Error Write(const base::Context& ctx, std::string_view message) override {
    return conn_->Write(ctx, message);
  }
  base::Error Close() override { return conn_->Close(); }
  std::string SessionId() const override { return conn_->SessionId(); }

 private:
  std::shared_ptr<StandaloneSseConnection> conn_;
};

}  // namespace

StandaloneSseTransport::StandaloneSseTransport(std::unique_ptr<mcp::Transport> inner,
                                               StandaloneSseOptions options)
    : inner_(std::move(inner)), options_(std::move(options)) {}

base::Result<std::unique_ptr<mcp::Connection>> StandaloneSseTransport::Connect(
    const base::Context& ctx) {
  auto inner = inner_->Connect(ctx);
  if (!inner) return base::Fail(inner.error());
  auto conn = StandaloneSseConnection::New(std::move(*inner), options_);
  // Held weakly, so the transport does not keep the connection alive. This must happen before conn
  // is moved from below.
  last_ = conn;
  return std::unique_ptr<mcp::Connection>(std::make_unique<OwnedConnection>(std::move(conn)));
}

bool StandaloneSseTransport::StartStream(StandaloneSseStream stream) {
  auto conn = last_.lock();
  return conn && conn->StartStream(std::move(stream));
}

}  // namespace qov::connectivity
