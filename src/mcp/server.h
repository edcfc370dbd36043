// The MCP server: handshake and version negotiation, registered tools, prompts,
// resources and resource templates with list_changed announcements, paging, the
// receiving middleware chain, and per-session state (initialize params, log level,
// resource subscriptions) with the requests a server may send its client.
//
//   Server server({.info = {"qov", "2026.6"}, .capabilities = caps});
//   server.AddTool(tool, handler);
//   auto session = server.Connect(NewStdioConnection());
//   (void)(*session)->Wait(ctx);
//
// "initialize" and notifications are handled in arrival order, each finished before the
// next message of the session is looked at; every other request runs concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/peer.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"

namespace qov::uritemplate {
class Template;
}

namespace qov::mcp {

class ServerSession;

// One received request or notification as the middleware chain sees it. Middleware may
// replace `params` before passing it on, and the result on the way back.
struct ServerRequest {
  ServerSession* session = nullptr;  // never null when dispatched
  std::string method;
  base::json::RawJson params;
  base::json::RawJson id;  // empty for a notification
  bool IsNotification() const { return id.empty(); }
};

using MethodHandler =
    std::function<base::Result<base::json::RawJson>(const base::Context&, ServerRequest&)>;
// Wraps the chain built so far; the one added last sees a message first.
using ReceivingMiddleware = std::function<MethodHandler(MethodHandler next)>;

// Feature handlers get the request (the tool name, prompt name or URI is in `params`).
using ToolHandler =
    std::function<base::Result<JsonObject>(const base::Context&, const ServerRequest&)>;
using PromptHandler =
    std::function<base::Result<base::json::RawJson>(const base::Context&, const ServerRequest&)>;
using ResourceHandler =
    std::function<base::Result<base::json::RawJson>(const base::Context&, const ServerRequest&)>;

// A tool definition with its handler, as components that build tools hand them to the
// server that registers them.
struct ToolEntry {
  JsonObject tool;
  ToolHandler handler;
};

struct ServerOptions {
  Implementation info;
  ServerCapabilities capabilities;
  std::string instructions;
  size_t page_size = 1000;
  // Slots for requests the server cannot answer by itself. A missing subscribe,
  // unsubscribe or completion handler makes the method unknown.
  std::function<base::Error(const base::Context&, const ServerRequest&)> subscribe;
  std::function<base::Error(const base::Context&, const ServerRequest&)> unsubscribe;
  std::function<base::Result<base::json::RawJson>(const base::Context&, const ServerRequest&)>
      complete;
  std::function<void(const base::Context&, const ServerRequest&)> roots_list_changed;
  // Runs for the first notifications/initialized of a session.
  std::function<void(const base::Context&, const ServerRequest&)> initialized;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes every session still connected.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void AddReceivingMiddleware(ReceivingMiddleware middleware);

  // Registration. Adding a name (URI, URI template) that exists replaces it; every add,
  // and every remove that removed something, announces the change to initialized
  // sessions when the capability declares listChanged. A definition without a name, an
  // object inputSchema, a parseable URI or a valid URI template is refused.
  base::Error AddTool(JsonObject tool, ToolHandler handler);

  // While one exists, list changes are announced once it ends rather than one by one:
  // one notification per list that changed, in the order the lists first changed. Batches
  // nest and may overlap across threads; the announcements go out when the last ends.
  class AnnounceBatch {
   public:
    explicit AnnounceBatch(Server& server);
    ~AnnounceBatch();
    AnnounceBatch(const AnnounceBatch&) = delete;
    AnnounceBatch& operator=(const AnnounceBatch&) = delete;

   private:
    Server& server_;
  };

  void RemoveTools(const std::vector<std::string>& names);
  base::Error AddPrompt(JsonObject prompt, PromptHandler handler);
  void RemovePrompts(const std::vector<std::string>& names);
  base::Error AddResource(JsonObject resource, ResourceHandler handler);
  void RemoveResources(const std::vector<std::string>& uris);
  base::Error AddResourceTemplate(JsonObject resource_template, ResourceHandler handler);
  void RemoveResourceTemplates(const std::vector<std::string>& uri_templates);

  // Sends notifications/resources/updated to the sessions subscribed to `uri`.
  void ResourceUpdated(const base::Context& ctx, std::string_view uri);

  // How a session starts.
  struct ConnectOptions {
    // A session that starts as if this initialize had been done and acknowledged: the
    // streamable-HTTP endpoint without sessions answers each request on its own.
    std::optional<InitializeParams> assume_initialized;
  };
  // Serves `conn` as a new session (reading starts at once).
  std::shared_ptr<ServerSession> Connect(std::unique_ptr<Connection> conn);
  std::shared_ptr<ServerSession> Connect(std::unique_ptr<Connection> conn, ConnectOptions options);
  std::vector<std::shared_ptr<ServerSession>> Sessions() const;

 private:
  friend class ServerSession;
  struct Feature {
    JsonObject definition;
    std::function<base::Result<base::json::RawJson>(const base::Context&, const ServerRequest&)>
        handler;
    std::shared_ptr<const uritemplate::Template> uri_template;  // templates only
  };
  enum class Kind { kTool, kPrompt, kResource, kTemplate };

  base::Result<base::json::RawJson> dispatch(const base::Context& ctx, ServerRequest& req);
  base::Result<base::json::RawJson> initialize(ServerRequest& req);
  base::Result<base::json::RawJson> list(const ServerRequest& req, Kind kind);
  base::Result<base::json::RawJson> callTool(const base::Context& ctx, const ServerRequest& req);
  base::Result<base::json::RawJson> getPrompt(const base::Context& ctx, const ServerRequest& req);
  base::Result<base::json::RawJson> readResource(const base::Context& ctx,
                                                 const ServerRequest& req);
  base::Result<base::json::RawJson> setLevel(const ServerRequest& req);
  base::Error add(Kind kind, std::string key, Feature feature);
  void remove(Kind kind, const std::vector<std::string>& keys);
  void announce(Kind kind);
  void send(std::string_view method);
  std::map<std::string, Feature>& featuresLocked(Kind kind);
  void forget(ServerSession* session);
  base::Result<base::json::RawJson> handle(const base::Context& ctx, ServerRequest& req);

  const ServerOptions options_;
  mutable std::mutex mu_;
  std::vector<ReceivingMiddleware> middleware_;  // guarded by mu_
  std::shared_ptr<const MethodHandler> chain_;   // guarded by mu_; rebuilt on add
  std::map<std::string, Feature> tools_, prompts_, resources_, templates_;  // guarded by mu_
  std::vector<std::shared_ptr<ServerSession>> sessions_;                    // guarded by mu_
  int batches_ = 0;                         // guarded by mu_: AnnounceBatch objects alive
  std::vector<std::string_view> deferred_;  // guarded by mu_: methods to send, each once
};

class ServerSession {
 public:
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // What the client sent in initialize (nullopt before it).
  std::optional<InitializeParams> Params() const;
  // The version agreed in the handshake (empty before it).
  std::string ProtocolVersion() const;
  bool Initialized() const;
  // The level the client chose with logging/setLevel, if it has.
  std::optional<LogLevel> Level() const;
  std::string Id() const { return peer_->SessionId(); }
  bool Subscribed(std::string_view uri) const;

  // notifications/message, sent only when the client has set a level and `level` is at or
  // above it; otherwise dropped without error.
  base::Error Log(const base::Context& ctx, LogLevel level, std::string_view logger,
                  base::json::RawJson data);
  base::Error NotifyProgress(const base::Context& ctx, std::string_view token, double progress,
                             std::optional<double> total = std::nullopt,
                             std::string_view message = {});
  // Requests to the client, each under the caller's context (its deadline is the time-out).
  base::Result<base::json::RawJson> CreateMessage(const base::Context& ctx,
                                                  base::json::RawJson params);
  base::Result<base::json::RawJson> Elicit(const base::Context& ctx, base::json::RawJson params);
  base::Result<base::json::RawJson> ListRoots(const base::Context& ctx);
  base::Result<base::json::RawJson> Call(const base::Context& ctx, std::string_view method,
                                         base::json::RawJson params);
  base::Error Notify(const base::Context& ctx, std::string_view method, std::string_view params);

  base::Error Wait(const base::Context& ctx) { return peer_->Wait(ctx); }
  // Closes once Wait returns without waiting.
  std::shared_ptr<const base::Signal> EndSignal() const { return peer_->EndSignal(); }
  base::Error Close();

 private:
  friend class Server;
  ServerSession() = default;

  Server* server_ = nullptr;
  std::shared_ptr<Peer> peer_;
  mutable std::mutex mu_;
  std::optional<InitializeParams> params_;            // guarded by mu_
  std::string version_;                               // guarded by mu_
  bool initialized_ = false;                          // guarded by mu_
  std::optional<LogLevel> level_;                     // guarded by mu_
  std::set<std::string, std::less<>> subscriptions_;  // guarded by mu_
};

}  // namespace qov::mcp
