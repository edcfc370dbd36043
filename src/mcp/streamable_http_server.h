// The streamable-HTTP server transport, in its stateless form with JSON answers: every
// POST carries one JSON-RPC message and is served by a session of its own that starts
// as if initialized (an initialize request is answered as usual), so no session lives
// from one request to the next and no Mcp-Session-Id is handed out. A request is
// answered with one JSON body; notifications and responses get 202. What the server
// would send besides the answer (log messages, progress) has no stream to go to and is
// dropped; a request of its own to the client fails at once.
//
// The handler is independent of the HTTP server: the caller passes the parts of the
// request it reads and writes the answer it gets back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "mcp/server.h"

namespace qov::mcp {

struct StreamableHTTPRequest {
  std::string method;
  std::string content_type;
  std::string accept;
  std::string protocol_version;  // the Mcp-Protocol-Version header
  std::string body;
  // Ends when the request is cancelled (the server shuts down); the running handler is
  // cancelled with it.
  base::Context ctx;
};

struct StreamableHTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct StreamableHTTPHandlerOptions {
  size_t max_body_bytes = 4u << 20;
};

class StreamableHTTPHandler {
 public:
  StreamableHTTPHandler(std::shared_ptr<Server> server, StreamableHTTPHandlerOptions options = {});
  StreamableHTTPResponse Handle(const StreamableHTTPRequest& req) const;

 private:
  std::shared_ptr<Server> server_;
  StreamableHTTPHandlerOptions options_;
};

}  // namespace qov::mcp
