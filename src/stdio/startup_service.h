// The service that serves the stdio MCP server to the AI client.
//
// It accepts the client's session at once, so the handshake can run while downstream
// servers are still being discovered; binds the session to the components that talk to
// the client on their own (the Notifier, the log forwarder, the reverse-flow session
// handle); waits for discovery-ready before registering the downstream prompts,
// resources and templates from the side index; then serves until the session ends.
// The process has one client session: when the client closes it, the service ends
// with kErrDoNotRestart and the rest of the process keeps running.
//
// Ways out of Serve:
//   - the client closed the session (end of input, a broken stream): kErrDoNotRestart;
//   - the context ended while serving: no error;
//   - the context ended while waiting for discovery: the context's error;
//   - the connection could not be made: that error (restarted like any failure).
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "logging/logger.h"
#include "logging/mcp_handler.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "stdio/server.h"
#include "supervisor/service.h"
#include "telemetry/span_conventions.h"
#include "telemetry/trace.h"

namespace qov::stdio {

// The two descriptors the client is served on. A descriptor the service does not own
// is never closed by it: closing it does nothing.
struct StdioStreams {
  int read_fd = STDIN_FILENO;
  int write_fd = STDOUT_FILENO;
  bool owns_read = false;
  bool owns_write = false;
};
// Replacements for standard input and output the start context may carry (tests, a
// harness); neither is owned by the service.
inline const base::ContextKey<int> kReaderKey{"stdio-reader"};
inline const base::ContextKey<int> kWriterKey{"stdio-writer"};
// The process's standard input and output unless `ctx` carries replacements.
StdioStreams StreamsFromContext(const base::Context& ctx);

// Builds the client connection over the two descriptors (the options carry the wire
// trace's taps and the ownership).
using NewConnectionFunc = std::function<base::Result<std::unique_ptr<mcp::Connection>>(
    int read_fd, int write_fd, mcp::StreamOptions options)>;

struct StdioStartupDeps {
  std::shared_ptr<mcp::Server> server;  // required
  std::shared_ptr<Notifier> notifier;   // may be null
  StdioStreams streams;
  std::shared_ptr<const base::Signal> discovery_ready;  // null counts as closed
  // Registers every side-index entry on the server; empty registers nothing.
  std::function<void()> register_from_side_index;
  std::shared_ptr<LazySessionHandle> session_handle;                  // may be null
  std::shared_ptr<logging::MCPHandler> mcp_handler;                   // null: no log forwarding
  std::shared_ptr<telemetry::SessionSpanHolder> session_span_holder;  // may be null
  std::shared_ptr<telemetry::TracerProvider> tracer_provider;         // may be null
  EnabledAliasesFunc enabled_aliases;                                 // empty: none
  std::function<void()> on_session_bound;                             // empty: nothing
  NewConnectionFunc new_connection;  // empty: newline-delimited stream over the fds
  logging::Logger logger = logging::Default();
};

class StdioStartupService final : public supervisor::Service {
 public:
  // A missing server is a programming error and stops the process.
  explicit StdioStartupService(StdioStartupDeps deps);

  std::string String() const override { return "StdioStartupService"; }
  base::Error Serve(const base::Context& ctx) override;

 private:
  StdioStartupDeps deps_;
};

}  // namespace qov::stdio
