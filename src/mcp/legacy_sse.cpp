#include "mcp/legacy_sse.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/op_gate.h"
#include "mcp/http_shared.h"
#include "mcp/sse.h"

namespace qov::mcp {
namespace {

using internal::Inbox;
using internal::LinkedContext;
using internal::MediaType;
using internal::StatusError;

constexpr size_t kInboxCapacity = 16;
// What a POST's own answer ("Accepted") may hold; read so the connection can be reused.
constexpr size_t kPostAnswerBytes = 64u << 10;

bool isMessage(const SseEvent& e) {
  return !e.data.empty() && (e.name.empty() || e.name == "message");
}

class LegacySseConnection final : public Connection {
 public:
  LegacySseConnection(const LegacySseOptions& options,
                      std::shared_ptr<httpclient::RoundTripper> http, const base::Context& values)
      : options_(options),
        http_(std::move(http)),
        life_(base::WithCancel(base::WithoutCancel(values))),
        inbox_(kInboxCapacity) {}

  ~LegacySseConnection() override { (void)Close(); }

  // The handshake: the stream's head and its endpoint event, bounded by `ctx`.
  base::Error Start(const base::Context& ctx) {
    base::DoneCallback guard = ctx.OnDone([cancel = life_.cancel] { cancel(); });
    base::Error err = handshake(ctx);
    bool prevented = guard.Stop();
    if (ctx.Done() && (err || !prevented))
      return base::Wrapf(ctx.Err(), "{}: waiting for the endpoint event", what_);
    if (err) return err;
    pump_ = std::thread([this] { pump(); });
    return {};
  }

  base::Result<std::string> Read(const base::Context& ctx) override { return inbox_.Take(ctx); }

  base::Error Write(const base::Context& ctx, std::string_view message) override {
    base::OpGate::Op op(gate_);
    if (!op) return kErrConnectionClosed;
    LinkedContext link(ctx, life_.ctx, kErrConnectionClosed);
    httpclient::Request request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers.Set("Content-Type", "application/json");
    request.body = std::string(message);
    const std::string what = httpclient::Describe(request);
    auto response = http_->RoundTrip(link.ctx, std::move(request));
    if (!response) {
      if (gate_.Closed()) return kErrConnectionClosed;
      return response.error();
    }
    if (response->status < 200 || response->status > 299)
      return StatusError(link.ctx, what, *response);
    (void)httpclient::ReadAll(link.ctx, *response->body, kPostAnswerBytes);
    return {};
  }

  base::Error Close() override {
    if (!gate_.Close()) return {};
    inbox_.Close();
    life_.cancel(kErrConnectionClosed);
    gate_.WaitIdle();
    if (pump_.joinable()) pump_.join();
    if (stream_.body) stream_.body->Close();
    return {};
  }

 private:
  base::Error handshake(const base::Context& ctx) {
    httpclient::Request request;
    request.url = options_.url;
    request.headers.Set("Accept", "text/event-stream");
    what_ = httpclient::Describe(request);
    // The stream runs under the connection's own context; `ctx` ends it only through
    // the guard, while the handshake lasts.
    auto response = http_->RoundTrip(life_.ctx, std::move(request));
    if (!response) return response.error();
    if (response->status != 200) return StatusError(ctx, what_, *response);
    std::string type = MediaType(response->headers);
    if (type != "text/event-stream") {
      response->body->Close();
      return base::Errorf("{}: unexpected content type {}", what_, base::Quote(type));
    }
    stream_ = std::move(*response);
    reader_.emplace(*stream_.body, options_.max_message_bytes);
    while (true) {
      auto event = reader_->Next(ctx);
      if (!event) return base::Wrap(event.error(), what_);
      if (!*event)
        return base::Wrapf(kErrConnectionClosed,
                           "{}: the event stream ended before the endpoint event", what_);
      SseEvent& e = **event;
      if (e.name == "endpoint") {
        auto endpoint = httpclient::ResolveUrl(options_.url, base::json::Trim(e.data));
        if (!endpoint)
          return base::Wrapf(endpoint.error(), "{}: bad endpoint {}", what_, base::Quote(e.data));
        auto stream_origin = httpclient::Origin(options_.url);
        auto endpoint_origin = httpclient::Origin(*endpoint);
        if (!stream_origin || !endpoint_origin || *stream_origin != *endpoint_origin)
          return base::Errorf("{}: endpoint {} is not on the stream's origin", what_,
                              base::Quote(*endpoint));
        endpoint_ = std::move(*endpoint);
        return {};
      }
      if (isMessage(e) && !inbox_.Put(ctx, std::move(e.data)))
        return ctx.Done() ? ctx.Err() : kErrConnectionClosed;
    }
  }

  void pump() {
    const base::Context& ctx = life_.ctx;
    while (true) {
      auto event = reader_->Next(ctx);
      if (!event) {
        if (!ctx.Done()) inbox_.Fail(base::Wrap(event.error(), what_));
        return;
      }
      if (!*event) {
        inbox_.Fail(base::Wrapf(kErrConnectionClosed, "{}: the event stream ended", what_));
        return;
      }
      if (isMessage(**event) && !inbox_.Put(ctx, std::move((*event)->data))) return;
    }
  }

  const LegacySseOptions options_;
  const std::shared_ptr<httpclient::RoundTripper> http_;
  base::CancelableContext life_;  // the stream's; ends at Close
  Inbox inbox_;
  // Set by the handshake, before the pump starts and before any Write; then read-only.
  std::string what_;
  std::string endpoint_;
  httpclient::Response stream_;
  std::optional<SseReader> reader_;  // over stream_.body; used by the pump only
  std::thread pump_;

  base::OpGate gate_;  // writes in flight
};

}  // namespace

LegacySseTransport::LegacySseTransport(LegacySseOptions options) : options_(std::move(options)) {
  if (!options_.http) options_.http = httpclient::NewDefaultHttpClient();
}

base::Result<std::unique_ptr<Connection>> LegacySseTransport::Connect(const base::Context& ctx) {
  if (auto origin = httpclient::Origin(options_.url); !origin)
    return base::Fail(base::Wrap(origin.error(), "SSE endpoint"));
  auto conn = std::make_unique<LegacySseConnection>(options_, options_.http, ctx);
  if (base::Error err = conn->Start(ctx)) {
    (void)conn->Close();
    return base::Fail(err);
  }
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace qov::mcp
