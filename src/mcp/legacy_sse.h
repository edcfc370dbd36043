// The legacy HTTP+SSE client transport, for servers that predate streamable HTTP.
//
// The client opens one long-lived GET event stream. Its first "endpoint" event names,
// relative to the stream's URL, where the client POSTs each message it sends; everything
// the server sends arrives as "message" events on the stream. The endpoint must stay on
// the stream's origin: the requests carry headers that were configured for that origin.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "mcp/transport.h"

namespace qov::mcp {

struct LegacySseOptions {
  std::string url{};  // the event-stream endpoint
  // Every request goes through it; null: httpclient::NewDefaultHttpClient(), shared by the
  // transport's connections. A chain of one's own should have httpclient::FollowRedirects on top if
  // redirects are to be followed.
  std::shared_ptr<httpclient::RoundTripper> http{};
  size_t max_message_bytes = 64u << 20;
};

class LegacySseTransport final : public Transport {
 public:
  explicit LegacySseTransport(LegacySseOptions options);
  // Opens the event stream and waits for the endpoint event. `ctx` bounds only that
  // handshake (its end fails the connect with ctx.Err(), wrapped); the stream then lives
  // until the connection is closed or the server ends it, which `Read` reports as
  // kErrConnectionClosed (wrapped). The context's values are kept for the stream.
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) override;

 private:
  LegacySseOptions options_;
};

}  // namespace qov::mcp
