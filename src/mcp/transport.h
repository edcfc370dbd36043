// Transports: how JSON-RPC messages move between two MCP peers.
//
// A `Connection` moves whole messages (one JSON text each, without framing). Sessions
// run one reader that calls `Read` in a loop (or, where the connection can say when a
// message is there, `TryRead` each time it is told so) and any number of writers;
// `Close` may be called from any thread and makes a blocked `Read` or `Write` return. Stream
// transports frame messages as lines; the HTTP transports map them onto requests and event streams.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"

namespace qov::mcp {

// The connection has ended (the peer closed its side, or it was closed here). Reads
// after the end, writes after the end and calls in flight when it ends all fail with it.
// It is the HTTP client's own: a body cut off because its client closed ends an HTTP
// connection the same way.
inline const base::Error kErrConnectionClosed = httpclient::kErrConnectionClosed;

// TryRead: no whole message has arrived yet.
inline const base::Error kErrNoMessageYet = base::Error::New("no message yet");

class Connection {
 public:
  virtual ~Connection() = default;
  // The next message. kErrConnectionClosed (possibly wrapped) at the end of the stream;
  // another error when reading failed. A message that is too long is returned as an
  // error wrapping kErrMessageTooLong, and reading can go on.
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;
  // Sends one message. Safe from several threads; messages are never interleaved.
  virtual base::Error Write(const base::Context& ctx, std::string_view message) = 0;
  // Ends the connection; idempotent. Returns the first close's result.
  virtual base::Error Close() = 0;

  // Reading with no thread waiting. A connection that can tell when a message is there
  // answers true and calls `ready` once, from any thread (possibly before ArmRead
  // returns), as soon as TryRead has something to say: a message, the end of the input,
  // a read error, or that the connection was closed. Its reader then calls TryRead until
  // that answers kErrNoMessageYet and arms it again; one arm at a time. A connection that
  // cannot tell answers false and keeps nothing: its reader blocks in Read.
  virtual bool ArmRead(std::function<void()> ready) {
    (void)ready;
    return false;
  }
  // Read without waiting: the next message if one is there, else kErrNoMessageYet.
  virtual base::Result<std::string> TryRead() { return base::Fail(kErrNoMessageYet); }

  // The transport's session id (streamable HTTP); empty for streams.
  virtual std::string SessionId() const { return {}; }
};

inline const base::Error kErrMessageTooLong = base::Error::New("message too long");

// Makes connections; a client connects once per session.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) = 0;
};

// A transport around one ready connection (stdio, a child's pipes, one end of a pair).
// Connecting a second time fails.
class ConnectionTransport final : public Transport {
 public:
  explicit ConnectionTransport(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) override;

 private:
  std::unique_ptr<Connection> conn_;
};

// Newline-delimited messages over two file descriptors. `owns_read`/`owns_write` say
// whether Close closes them (a child's stdout pipe is closed by whoever waits for the
// child; the process's own stdin and stdout are never closed). The descriptors are
// switched to non-blocking mode for the life of the connection (their old flags are
// restored on Close) so that Close can interrupt a write to a peer that stopped reading.
struct StreamOptions {
  bool owns_read = true;
  bool owns_write = true;
  // Lines longer than this are skipped and reported as kErrMessageTooLong.
  size_t max_message_bytes = 64u << 20;
  // Called on the reading thread after every read from `read_fd` that returned bytes,
  // whole message or not: a sign of life from a peer that is slow to finish a message.
  std::function<void()> on_read{};
  // Taps for diagnostics: every chunk read from `read_fd` (on the reading thread), and
  // every framed message (newline included) just before it is written. They see the
  // bytes as they are and cannot change them.
  std::function<void(std::string_view bytes)> on_read_bytes{};
  std::function<void(std::string_view frame)> on_write_bytes{};
};
std::unique_ptr<Connection> NewStreamConnection(int read_fd, int write_fd,
                                                StreamOptions options = {});

// The process's own standard input and output (never closed).
std::unique_ptr<Connection> NewStdioConnection();

// Two connected in-memory ends: what one writes the other reads. Closing either end
// ends both.
std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> NewInMemoryPair();

}  // namespace qov::mcp
