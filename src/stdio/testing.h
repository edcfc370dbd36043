// Helpers shared by the stdio tests (header only; production code does not include it).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "mcp/client.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace qov::stdio::testing {

inline base::Context Patience(std::chrono::seconds s = std::chrono::seconds(20)) {
  return base::WithTimeout(base::Context::Background(), s).ctx;
}

// An own-tool record whose handler answers with the tool's name.
inline mcp::ToolEntry Tool(std::string name) {
  mcp::JsonObject def;
  def.SetString("name", name).Set("inputSchema", R"({"type":"object"})");
  return {def,
          [name](const base::Context&, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
            return mcp::TextResult(name);
          }};
}

// A client session on `server` over an in-memory pair.
inline std::shared_ptr<mcp::ClientSession> ConnectClient(mcp::Server& server,
                                                         mcp::ClientOptions options = {}) {
  auto [client_end, server_end] = mcp::NewInMemoryPair();
  server.Connect(std::move(server_end));
  mcp::ConnectionTransport transport(std::move(client_end));
  if (options.info.name.empty()) options.info = {"stdio-test", "1.0.0", ""};
  mcp::Client client(std::move(options));
  auto session = client.Connect(Patience(), transport);
  return session ? *session : nullptr;
}

}  // namespace qov::stdio::testing
