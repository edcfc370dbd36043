// Panic refusal for MCP servers: a receiving middleware that keeps a fault in one
// request handler from ending the session or the process.
//
// A handler "panics" when an exception escapes it. The middleware catches it, logs it
// with its stack on the process logger, and answers with one fixed refusal that tells
// the caller the fault is the gateway's and that retrying will not help:
//   - tools/call: a tool result with isError, the refusal text and
//     `_meta` {"qov_error_kind":"internal_error"};
//   - any other request: JSON-RPC error -32603 with the refusal text and that object as
//     data;
//   - a notification: nothing.
// Results and errors of handlers that return normally pass through unchanged.
//
// Install it as the innermost receiving middleware (added first), so that every other
// layer, request spans included, sees a refused request end normally.
#pragma once

#include <string>

#include "mcp/server.h"

namespace qov::mcprecover {

// Where a middleware sits: a client surface ("stdio", "dashboard"; no server) or an
// in-process virtual server (its alias; no surface).
struct Scope {
  std::string surface;
  std::string server;
};

mcp::ReceivingMiddleware Middleware(Scope scope);

}  // namespace qov::mcprecover
