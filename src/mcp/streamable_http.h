// The streamable-HTTP client transport.
//
// Every message the session writes is one POST to the server's endpoint. The server
// answers a notification or a response with 202; a request with its answer, either as
// one JSON body or as an event stream that may carry the server's own requests and
// notifications before it. Everything the server sends comes out of `Read`, in the order
// each stream delivers it.
//
// The server names the session in the `Mcp-Session-Id` header of its initialize answer;
// every later request carries it, and `Mcp-Protocol-Version` once the initialize answer
// has named the version. A 404 to a request that carried a session id means the server
// forgot the session, and so does a 400 whose JSON-RPC error names no request (what
// some servers answer after a restart): the write fails and `Read` reports it, both with an error
// wrapping kErrSessionExpired, and the owner starts a new session on a new connection. Close asks
// the server to end the session (DELETE).
//
// Messages the server sends outside any request go to a standalone GET stream, which
// this transport opens only when asked (an owner may keep that stream itself, reading the
// connection's session id and the negotiated version after the handshake).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "mcp/transport.h"

namespace qov::mcp {

// The server no longer knows the session (HTTP 404 to a request carrying its id).
inline const base::Error kErrSessionExpired = base::Error::New("session expired");

struct StreamableHttpOptions {
  std::string url{};  // the MCP endpoint
  // Every request goes through it; null: httpclient::NewDefaultHttpClient(), shared by the
  // transport's connections. A chain of one's own should have httpclient::FollowRedirects on top if
  // redirects are to be followed (without it a redirect fails the request). Requests are
  // bounded by the writing call's context (answers and their streams included) and end
  // when the connection closes.
  std::shared_ptr<httpclient::RoundTripper> http{};
  // Opens the standalone GET stream after notifications/initialized. It reconnects at
  // once when a stream ends, backs off after failures, and stops for good on 405, a
  // client error, a body that is not an event stream, or five failures in a row.
  bool standalone_stream = false;
  size_t max_message_bytes = 64u << 20;
  // Bounds the DELETE that Close sends.
  std::chrono::milliseconds terminate_timeout{5000};
};

class StreamableHttpTransport final : public Transport {
 public:
  explicit StreamableHttpTransport(StreamableHttpOptions options);
  // A new connection; no request is made until the first write (initialize). Fails only
  // for a URL that is not an absolute http(s) URL.
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) override;

 private:
  StreamableHttpOptions options_;
};

}  // namespace qov::mcp
