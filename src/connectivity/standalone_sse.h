// The standalone event stream of a streamable-HTTP server, kept by the gateway itself.
//
// A streamable-HTTP server sends what is not an answer to a request (its notifications
// and its own requests) on a long-lived GET of its endpoint. The gateway switches the
// MCP layer's own stream off and keeps this one here, so that its reconnect policy is
// the gateway's: a stream that ends normally is reopened at once (resuming after the
// last event id); a failure (no answer, or a server error with an event-stream body)
// backs off with jitter, from a ceiling of 1 s growing by half each time up to 30 s; a
// 405, a client error, a body that is not an event stream, or five failures in a row
// stop it for good. The stream never fails the session: when it stops, only its
// messages stop.
//
// The connection merges the inner connection's messages and the stream's into one
// sequence for the session's reader. Both producers wait for room in a small queue, so
// a slow reader slows the stream down instead of growing a buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "logging/logger.h"
#include "mcp/transport.h"

namespace qov::connectivity {

// Draws one back-off wait uniformly from 0 to `ceiling`, both included. Called from the
// stream's own thread.
using JitterSource = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds ceiling)>;
// Uniform draws from a generator seeded with `seed`; safe from several threads.
JitterSource NewJitterSource(uint64_t seed);

struct StandaloneSseOptions {
  JitterSource jitter{};  // null: NewJitterSource with a seed from the system
  // Receives the stream's warnings (at WARN, with a context that never ends).
  logging::Logger logger = logging::Default();
  size_t max_message_bytes = 64u << 20;  // one event's data at most
};

// Where and how the stream is opened: after the handshake, with what it negotiated.
struct StandaloneSseStream {
  std::string url;
  // The server's configured headers are added by this client's chain.
  std::shared_ptr<httpclient::RoundTripper> http;
  std::string protocol_version;  // sent as Mcp-Protocol-Version unless empty
  std::string session_id;        // sent as Mcp-Session-Id unless empty
};

class StandaloneSseConnection final : public mcp::Connection {
 public:
  // Starts reading `inner` at once (the stream waits for StartStream).
  static std::shared_ptr<StandaloneSseConnection> New(std::unique_ptr<mcp::Connection> inner,
                                                      StandaloneSseOptions options = {});
  // Closes.
  ~StandaloneSseConnection() override;
  StandaloneSseConnection(const StandaloneSseConnection&) = delete;
  StandaloneSseConnection& operator=(const StandaloneSseConnection&) = delete;

  // The next message of either source. kErrConnectionClosed (wrapped) after Close; the
  // inner connection's read error once, when it fails.
  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Error Write(const base::Context& ctx, std::string_view message) override;
  // Stops the stream, closes the inner connection and waits for both producers; returns
  // the inner close's result the first time, no error later.
  base::Error Close() override;
  std::string SessionId() const override;

  // Starts the stream loop; false when the connection has closed or a loop was started
  // already (a stopped loop is never restarted on the same connection).
  bool StartStream(StandaloneSseStream stream);
  // Waits until a started loop has stopped for good (true), or `ctx` ends (false).
  bool WaitStreamStopped(const base::Context& ctx) const;

 private:
  struct State;
  StandaloneSseConnection(std::unique_ptr<mcp::Connection> inner, StandaloneSseOptions options);
  void pump();
  void runLoop(const StandaloneSseStream& stream);

  std::unique_ptr<State> s_;
};

// Wraps a streamable-HTTP transport (its own standalone stream switched off) so that
// each connection it makes is a StandaloneSseConnection.
class StandaloneSseTransport final : public mcp::Transport {
 public:
  StandaloneSseTransport(std::unique_ptr<mcp::Transport> inner, StandaloneSseOptions options = {});
  base::Result<std::unique_ptr<mcp::Connection>> Connect(const base::Context& ctx) override;
  // Starts the stream on the connection the last Connect made; false when there is none
  // or it has closed since.
  bool StartStream(StandaloneSseStream stream);

 private:
  std::unique_ptr<mcp::Transport> inner_;
  StandaloneSseOptions options_;
  std::weak_ptr<StandaloneSseConnection> last_;
};

}  // namespace qov::connectivity
