// The MCP client: connects over a transport, performs the handshake, and offers the
// requests a gateway makes of a server, with paging helpers, handler slots for what the
// server sends back, and a sending middleware chain that sees every outgoing request
// and notification with its context.
//
//   Client client({.info = {"qov", "0.0.0"}});
//   auto session = client.Connect(ctx, transport);      // initialize + initialized
//   auto tools = (*session)->ListAll(ctx, kListTools);
//   auto result = (*session)->CallTool(ctx, "echo", R"({"message":"hi"})");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/peer.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"

namespace qov::mcp {

// The last stage of the sending chain, and every stage: `params` is the message's
// params; for a notification the result is ignored.
struct Outgoing {
  std::string_view method;
  base::json::RawJson params;
  bool notification = false;
  ProgressFunc progress;  // requests only
};
using SendHandler =
    std::function<base::Result<base::json::RawJson>(const base::Context&, Outgoing&)>;
// Wraps the chain built so far; the one added last sees a message first.
using SendingMiddleware = std::function<SendHandler(SendHandler next)>;

using ServerRequestHandler = std::function<base::Result<base::json::RawJson>(
    const base::Context&, const base::json::RawJson& params)>;
using NotificationHandler =
    std::function<void(const base::Context&, const base::json::RawJson& params)>;

struct ClientOptions {
  Implementation info;
  std::string server;  // names the server in the session's warnings
  // Server-to-client requests; a missing handler answers "method not found". The
  // matching client capabilities are advertised for those that are set.
  ServerRequestHandler create_message;  // sampling/createMessage
  ServerRequestHandler elicit;          // elicitation/create
  ServerRequestHandler list_roots;      // roots/list
  // Notifications from the server; they may arrive before the initialize answer.
  NotificationHandler on_log_message;  // notifications/message
  NotificationHandler on_progress;     // progress not matched to a call of ours
  NotificationHandler on_resource_updated;
  NotificationHandler on_tools_changed;
  NotificationHandler on_prompts_changed;
  NotificationHandler on_resources_changed;
  NotificationHandler on_other;  // any other notification
};

class ClientSession;

class Client {
 public:
  explicit Client(ClientOptions options);
  void AddSendingMiddleware(SendingMiddleware middleware);

  // Connects, sends initialize with `protocol_version`, checks the answer and sends
  // notifications/initialized. On failure the connection is closed.
  base::Result<std::shared_ptr<ClientSession>> Connect(
      const base::Context& ctx, Transport& transport,
      std::string_view protocol_version = kLatestProtocolVersion);

 private:
  friend class ClientSession;
  std::shared_ptr<const ClientOptions> options_;
  std::vector<SendingMiddleware> middleware_;
};

class ClientSession {
 public:
  // Closes the session.
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  const InitializeResult& Initialize() const { return init_; }
  std::string SessionId() const { return peer_->SessionId(); }

  // Any request or notification, through the sending chain.
  base::Result<base::json::RawJson> Call(const base::Context& ctx, std::string_view method,
                                         base::json::RawJson params, ProgressFunc progress = {});
  base::Error Notify(const base::Context& ctx, std::string_view method, base::json::RawJson params);

  // One page of a list method, and every page followed to the end.
  base::Result<ListPage> List(const base::Context& ctx, ListKind kind,
                              std::string_view cursor = {});
  base::Result<std::vector<JsonObject>> ListAll(const base::Context& ctx, ListKind kind);

  base::Result<JsonObject> CallTool(const base::Context& ctx, std::string_view name,
                                    base::json::RawJson arguments, ProgressFunc progress = {});
  base::Result<base::json::RawJson> GetPrompt(const base::Context& ctx, std::string_view name,
                                              base::json::RawJson arguments = {});
  base::Result<base::json::RawJson> ReadResource(const base::Context& ctx, std::string_view uri);
  base::Error Subscribe(const base::Context& ctx, std::string_view uri);
  base::Error Unsubscribe(const base::Context& ctx, std::string_view uri);
  base::Result<base::json::RawJson> Complete(const base::Context& ctx, base::json::RawJson params);
  base::Error SetLoggingLevel(const base::Context& ctx, LogLevel level);
  base::Error Ping(const base::Context& ctx);
  base::Error NotifyRootsListChanged(const base::Context& ctx);

  // Waits for the end of the session: no error after Close, else why it ended.
  base::Error Wait(const base::Context& ctx) { return peer_->Wait(ctx); }
  // Closes once Wait returns without waiting.
  std::shared_ptr<const base::Signal> EndSignal() const { return peer_->EndSignal(); }
  // Ends the session; idempotent.
  base::Error Close() { return peer_->Close(); }

 private:
  friend class Client;
  ClientSession() = default;
  base::Result<base::json::RawJson> send(const base::Context& ctx, Outgoing& out);

  std::shared_ptr<const ClientOptions> options_;
  std::shared_ptr<Peer> peer_;
  SendHandler chain_;
  InitializeResult init_;
};

}  // namespace qov::mcp
