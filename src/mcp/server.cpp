/*
 * Serves tools, prompts, resources and resource templates to the sessions connected to one Server.
 * Each incoming message becomes a ServerRequest that handle passes through the middleware chain,
 * if there is one, to dispatch, which answers it or calls a registered handler. The feature
 * tables, session list, chain and deferred announcements are shared under the server's mu_, and
 * each session guards its own handshake state, level and subscriptions with a separate mutex.
 * Handlers, callbacks and sends run with these locks released, so they can call back into the
 * server. A session must complete initialize before dispatch accepts requests other than ping.
 */
#include "mcp/server.h"

#include <algorithm>

#include "base/format.h"
#include "base/url.h"
#include "logging/logger.h"
#include "uritemplate/uri_template.h"

namespace qov::mcp {
namespace {

logging::Logger log() { return logging::Default().Component("mcp"); }

base::Error invalidParams(std::string message) {
  return NewJsonRpcError(kInvalidParams, std::move(message));
}

// Missing and non-string values both come back empty, and the callers below report an empty
// required parameter as missing.
std::string paramString(const base::json::RawJson& params, std::string_view key) {
  auto v = base::json::Member(params, key);
  if (!v) return {};
  return base::json::AsString(*v).value_or(std::string());
}

// The result member and list-changed method of each kind.
struct KindInfo {
  ListKind list;
  std::string_view changed;
};
// The numbers are Kind values cast to int by announce and list, so changing the order of Kind
// means changing the cases here.
KindInfo infoOf(int kind) {
  switch (kind) {
    case 0:
      return {kListTools, "notifications/tools/list_changed"};
    case 1:
      return {kListPrompts, "notifications/prompts/list_changed"};
    case 2:
      return {kListResources, "notifications/resources/list_changed"};
    // Templates have their own list method but share the change notification of resources.
    default:
      return {kListResourceTemplates, "notifications/resources/list_changed"};
  }
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}

// The peers' handlers hold a plain pointer to this server, so the sessions are closed before its
// members go away. The list is taken under the lock and closed outside it, because a handler still
// running may need mu_.
Server::~Server() {
  std::vector<std::shared_ptr<ServerSession>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) (void)s->Close();
}

// Rebuilds the chain from dispatch outwards on each call, so the last middleware added sees a
// request first: adding A and then B gives B(A(dispatch)). Earlier factories are invoked again
// every time and must tolerate that. Requests already running keep the old chain through their
// shared pointer.
void Server::AddReceivingMiddleware(ReceivingMiddleware middleware) {
  std::lock_guard lock(mu_);
  middleware_.push_back(std::move(middleware));
  MethodHandler chain = [this](const base::Context& ctx, ServerRequest& req) {
    return dispatch(ctx, req);
  };
  for (auto& m : middleware_) chain = m(std::move(chain));
  chain_ = std::make_shared<const MethodHandler>(std::move(chain));
}

// The caller must hold mu_ for as long as it uses the returned reference.
std::map<std::string, Server::Feature>& Server::featuresLocked(Kind kind) {
  switch (kind) {
    case Kind::kTool:
      return tools_;
    case Kind::kPrompt:
      return prompts_;
    case Kind::kResource:
      return resources_;
    case Kind::kTemplate:
      return templates_;
  }
  return tools_;
}

base::Error Server::AddTool(JsonObject tool, ToolHandler handler) {
  std::string name = tool.GetString("name");
  if (name.empty()) return base::Error::New("tool definition has no name");
  // This is a view into the definition, so the check has to come before tool is moved into the
  // Feature.
  auto schema = tool.Get("inputSchema");
  if (!schema || base::json::KindOf(*schema) != base::json::Kind::kObject)
    return base::Errorf("tool {}: inputSchema must be an object", base::Quote(name));
  // The table stores handlers that return raw JSON, while a tool handler returns a JsonObject. The
  // wrapper encodes a success and passes an error through unchanged.
  Feature f{
      std::move(tool),
      [h = std::move(handler)](const base::Context& ctx,
                               const ServerRequest& req) -> base::Result<base::json::RawJson> {
        auto r = h(ctx, req);
        if (!r) return base::Fail(r.error());
        return r->Encode();
      },
      nullptr};
  return add(Kind::kTool, std::move(name), std::move(f));
}

base::Error Server::AddPrompt(JsonObject prompt, PromptHandler handler) {
  std::string name = prompt.GetString("name");
  if (name.empty()) return base::Error::New("prompt definition has no name");
  return add(Kind::kPrompt, std::move(name),
             Feature{std::move(prompt), std::move(handler), nullptr});
}

base::Error Server::AddResource(JsonObject resource, ResourceHandler handler) {
  std::string uri = resource.GetString("uri");
  if (uri.empty()) return base::Error::New("resource definition has no uri");
  // Parsing is a validity check only. The key remains the text as given, so a read must name the
  // resource with the same spelling.
  if (auto parsed = base::ParseUrl(uri); !parsed)
    return base::Wrapf(parsed.error(), "resource {}", base::Quote(uri));
  return add(Kind::kResource, std::move(uri),
             Feature{std::move(resource), std::move(handler), nullptr});
}

base::Error Server::AddResourceTemplate(JsonObject resource_template, ResourceHandler handler) {
  std::string text = resource_template.GetString("uriTemplate");
  if (text.empty()) return base::Error::New("resource template definition has no uriTemplate");
  auto parsed = uritemplate::Template::Parse(text);
  if (!parsed) return base::Wrapf(parsed.error(), "resource template {}", base::Quote(text));
  // Parsed once at registration, so a bad template is refused here and readResource can match
  // without parsing again.
  auto tmpl = std::make_shared<const uritemplate::Template>(std::move(*parsed));
  return add(Kind::kTemplate, std::move(text),
             Feature{std::move(resource_template), std::move(handler), tmpl});
}

void Server::RemoveTools(const std::vector<std::string>& names) { remove(Kind::kTool, names); }
void Server::RemovePrompts(const std::vector<std::string>& names) { remove(Kind::kPrompt, names); }
void Server::RemoveResources(const std::vector<std::string>& uris) {
  remove(Kind::kResource, uris);
}
void Server::RemoveResourceTemplates(const std::vector<std::string>& t) {
  remove(Kind::kTemplate, t);
}

// An existing key is replaced without an error, and that is announced too, since the definition
// may have changed. The lock ends before announce, which takes mu_ itself.
base::Error Server::add(Kind kind, std::string key, Feature feature) {
  {
    std::lock_guard lock(mu_);
    featuresLocked(kind).insert_or_assign(std::move(key), std::move(feature));
  }
  announce(kind);
  return {};
}

// Keys that are not registered are ignored. However many are removed there is one announcement,
// and none if nothing was.
void Server::remove(Kind kind, const std::vector<std::string>& keys) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto& features = featuresLocked(kind);
    for (const auto& k : keys) removed |= features.erase(k) > 0;
  }
  if (removed) announce(kind);
}

void Server::announce(Kind kind) {
  const auto& caps = options_.capabilities;
  // Templates fall under the resources flag, as do resources themselves. A change to a kind whose
  // flag is off is not announced.
  bool declared = kind == Kind::kTool     ? caps.tools_list_changed
                  : kind == Kind::kPrompt ? caps.prompts_list_changed
                                          : caps.resources_list_changed;
  if (!declared) return;
  std::string_view method = infoOf(static_cast<int>(kind)).changed;
  {
    std::lock_guard lock(mu_);
    // While a batch is open, each method is queued once. Adding two tools, a resource and a
    // template leaves two entries: the tools method and the shared resources method. The stored
    // views stay valid because infoOf takes them from string literals.
    if (batches_ > 0) {
      if (std::find(deferred_.begin(), deferred_.end(), method) == deferred_.end())
        deferred_.push_back(method);
      return;
    }
  }
  send(method);
}

// Batches are counted, so they can nest or overlap. The object keeps a reference and must not
// outlive the server.
Server::AnnounceBatch::AnnounceBatch(Server& server) : server_(server) {
  std::lock_guard lock(server_.mu_);
  ++server_.batches_;
}

Server::AnnounceBatch::~AnnounceBatch() {
  std::vector<std::string_view> methods;
  {
    std::lock_guard lock(server_.mu_);
    // Only the last open batch flushes. Taking the queue under the lock empties it for the next
    // batch and lets the sends below run without mu_.
    if (--server_.batches_ > 0) return;
    methods.swap(server_.deferred_);
  }
  for (std::string_view method : methods) server_.send(method);
}

// Works on the snapshot from Sessions, so mu_ is not held while sending. Sessions that have not
// finished the handshake are skipped, and a failed delivery is logged without stopping the rest.
void Server::send(std::string_view method) {
  for (auto& s : Sessions()) {
    if (!s->Initialized()) continue;
    if (base::Error err = s->Notify(base::Context::Background(), method, "{}"))
      log().Debug("list_changed not delivered", logging::String("method", method),
                  logging::Err(err));
  }
}

// Goes to sessions that subscribed to exactly this URI text. Open batches do not delay it, and a
// failed send to one session does not affect the others or reach the caller.
void Server::ResourceUpdated(const base::Context& ctx, std::string_view uri) {
  base::json::Writer w;
  w.BeginObject().Member("uri", uri).EndObject();
  for (auto& s : Sessions())
    if (s->Subscribed(uri)) (void)s->Notify(ctx, "notifications/resources/updated", w.Text());
}

std::shared_ptr<ServerSession> Server::Connect(std::unique_ptr<Connection> conn) {
  return Connect(std::move(conn), ConnectOptions{});
}

std::shared_ptr<ServerSession> Server::Connect(std::unique_ptr<Connection> conn,
                                               ConnectOptions options) {
  std::shared_ptr<ServerSession> session(new ServerSession());
  session->server_ = this;
  // Starts the session as if the handshake had already taken place. The version is copied before
  // the params are moved, and no lock is needed because no other thread can see the session yet.
  if (options.assume_initialized) {
    session->version_ = options.assume_initialized->protocol_version;
    session->params_ = std::move(options.assume_initialized);
    session->initialized_ = true;
  }
  // The session owns the peer, which holds these handlers. Capturing the shared pointer instead
  // would form a cycle and keep the session alive for good.
  ServerSession* raw = session.get();
  Peer::Handlers handlers;
  handlers.ordered = [](const Message& m) { return m.method == "initialize"; };
  handlers.request = [this, raw](const base::Context& ctx, const Message& m) {
    ServerRequest req{raw, m.method, m.params, m.id};
    return handle(ctx, req);
  };
  handlers.notification = [this, raw](const base::Context& ctx, const Message& m) {
    // Notifications take the same middleware chain as requests, with an empty id, and their result
    // is dropped.
    ServerRequest req{raw, m.method, m.params, {}};
    (void)handle(ctx, req);
  };
  session->peer_ = Peer::New(std::move(conn), std::move(handlers), "server");
  {
    std::lock_guard lock(mu_);
    // Sessions that ended and whose threads have all finished can go.
    std::erase_if(sessions_, [](const auto& s) { return s->peer_->Finished(); });
    sessions_.push_back(session);
  }
  // Started last, because a message may arrive at once and its handler needs peer_ set and the
  // session listed.
  session->peer_->Start();
  return session;
}

// Returns owning pointers, so a session stays alive while the caller uses it without the lock.
// Ended sessions are filtered out here, though they may remain in sessions_ until a later Connect
// removes them.
std::vector<std::shared_ptr<ServerSession>> Server::Sessions() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ServerSession>> out;
  for (const auto& s : sessions_)
    if (!s->peer_->Ended()) out.push_back(s);
  return out;
}

// The chain pointer is copied under the lock and run outside it, so a handler can add or remove
// features, and middleware added meanwhile does not disturb this call.
base::Result<base::json::RawJson> Server::handle(const base::Context& ctx, ServerRequest& req) {
  std::shared_ptr<const MethodHandler> chain;
  {
    std::lock_guard lock(mu_);
    chain = chain_;
  }
  if (chain) return (*chain)(ctx, req);
  return dispatch(ctx, req);
}

base::Result<base::json::RawJson> Server::dispatch(const base::Context& ctx, ServerRequest& req) {
  ServerSession& s = *req.session;
  const std::string& m = req.method;
  // Notifications are settled first and give an empty result. Those with an unknown method fall
  // through without an error, since there is no reply to carry one.
  if (req.IsNotification()) {
    if (m == "notifications/initialized") {
      bool first;
      {
        std::lock_guard lock(s.mu_);
        // Accepted once, and only after initialize has stored the params. Test and update share
        // one lock, so two copies arriving together cannot both run the callback, which is then
        // called without the lock and may query the session.
        first = !s.initialized_ && s.params_.has_value();
        if (first) s.initialized_ = true;
      }
      if (!first) {
        log().Debug("notifications/initialized refused: not expected now");
        return base::json::RawJson();
      }
      if (options_.initialized) options_.initialized(ctx, req);
    } else if (m == "notifications/roots/list_changed") {
      if (options_.roots_list_changed) options_.roots_list_changed(ctx, req);
    }
    return base::json::RawJson();
  }
  if (m == "initialize") return initialize(req);
  if (m == "ping") return base::json::RawJson("{}");
  // The gate is the stored params, not initialized_, so requests are served as soon as initialize
  // has succeeded, even before the client confirms with its notification.
  if (!s.Params())
    return base::Fail(NewJsonRpcError(
        kInvalidRequest, "method " + base::Quote(m) + " is invalid before initialize"));
  if (m == "tools/list") return list(req, Kind::kTool);
  if (m == "tools/call") return callTool(ctx, req);
  if (m == "prompts/list") return list(req, Kind::kPrompt);
  if (m == "prompts/get") return getPrompt(ctx, req);
  if (m == "resources/list") return list(req, Kind::kResource);
  if (m == "resources/templates/list") return list(req, Kind::kTemplate);
  if (m == "resources/read") return readResource(ctx, req);
  if (m == "logging/setLevel") return setLevel(req);
  // Without a subscribe callback this branch is skipped and the method is reported as not found.
  // Unsubscribe and completion work the same way.
  if (m == "resources/subscribe" && options_.subscribe) {
    std::string uri = paramString(req.params, "uri");
    if (uri.empty()) return base::Fail(invalidParams("resources/subscribe: uri is required"));
    // The callback decides first: if it returns an error, the session's set stays as it was. The
    // lock is taken afterwards so the callback can use the session.
    if (base::Error err = options_.subscribe(ctx, req)) return base::Fail(err);
    std::lock_guard lock(s.mu_);
    s.subscriptions_.insert(uri);
    return base::json::RawJson("{}");
  }
  if (m == "resources/unsubscribe" && options_.unsubscribe) {
    std::string uri = paramString(req.params, "uri");
    if (uri.empty()) return base::Fail(invalidParams("resources/unsubscribe: uri is required"));
    if (base::Error err = options_.unsubscribe(ctx, req)) return base::Fail(err);
    std::lock_guard lock(s.mu_);
    // Erasing a URI that was not subscribed does nothing, and the reply is still a success once
    // the callback agrees.
    s.subscriptions_.erase(uri);
    return base::json::RawJson("{}");
  }
  if (m == "completion/complete" && options_.complete) return options_.complete(ctx, req);
  return base::Fail(NewJsonRpcError(kMethodNotFound, "Method not found: " + m));
}

base::Result<base::json::RawJson> Server::initialize(ServerRequest& req) {
  ServerSession& s = *req.session;
  auto params = InitializeParams::Parse(req.params);
  if (!params) return base::Fail(invalidParams(params.error().Message()));
  // A listed version is echoed and any other is answered with the front of the list: "2025-03-26"
  // gets "2025-03-26", while an unlisted "2020-01-01" gets "2025-11-25". The client then decides
  // whether to go on.
  std::string version = IsSupportedProtocolVersion(params->protocol_version)
                            ? params->protocol_version
                            : std::string(SupportedProtocolVersions().front());
  {
    std::lock_guard lock(s.mu_);
    // Check and store happen under one lock, so of two concurrent initialize requests one wins and
    // the other gets this error. Malformed params are rejected earlier and leave the session
    // uninitialized.
    if (s.params_)
      return base::Fail(NewJsonRpcError(kInvalidRequest, "session already initialized"));
    s.params_ = std::move(*params);
    s.version_ = version;
  }
  base::json::Writer w;
  w.BeginObject().Member("protocolVersion", version);
  w.RawMember("capabilities", options_.capabilities.Encode());
  w.RawMember("serverInfo", options_.info.Encode());
  if (!options_.instructions.empty()) w.Member("instructions", options_.instructions);
  return w.EndObject().Take();
}

// The cursor is the last key of the previous page, and entries come in key order. With page_size 2
// and keys a, b, c, the first page holds a and b with nextCursor b, and the second holds c with no
// cursor.
base::Result<base::json::RawJson> Server::list(const ServerRequest& req, Kind kind) {
  std::string cursor = paramString(req.params, "cursor");
  base::json::Writer w;
  w.BeginObject().Key(infoOf(static_cast<int>(kind)).list.member).BeginArray();
  std::string next;
  {
    std::lock_guard lock(mu_);
    auto& features = featuresLocked(kind);
    // Resumes strictly after the cursor. It works by comparison, so paging continues even if that
    // key was removed between requests.
    auto it = cursor.empty() ? features.begin() : features.upper_bound(cursor);
    size_t n = 0;
    for (; it != features.end() && n < options_.page_size; ++it, ++n)
      it->second.definition.EncodeTo(w);
    // A cursor is given only when entries remain. The n > 0 test keeps std::prev from stepping
    // before the first entry when page_size is 0.
    if (it != features.end() && n > 0) next = std::prev(it)->first;
  }
  w.EndArray();
  if (!next.empty()) w.Member("nextCursor", next);
  return w.EndObject().Take();
}

base::Result<base::json::RawJson> Server::callTool(const base::Context& ctx,
                                                   const ServerRequest& req) {
  std::string name = paramString(req.params, "name");
  if (name.empty()) return base::Fail(invalidParams("tools/call: name is required"));
  std::function<base::Result<base::json::RawJson>(const base::Context&, const ServerRequest&)>
      handler;
  {
    // The handler is copied under the lock and called after it is released. A slow tool does not
    // block the server, and removing the tool during a call leaves that call intact.
    std::lock_guard lock(mu_);
    auto it = tools_.find(name);
    if (it != tools_.end()) handler = it->second.handler;
  }
  if (!handler) return base::Fail(invalidParams("Unknown tool: " + name));
  return handler(ctx, req);
}

// Looks up and runs the handler the way callTool does, with an unknown name again reported as
// invalid params.
base::Result<base::json::RawJson> Server::getPrompt(const base::Context& ctx,
                                                    const ServerRequest& req) {
  std::string name = paramString(req.params, "name");
  if (name.empty()) return base::Fail(invalidParams("prompts/get: name is required"));
  std::function<base::Result<base::json::RawJson>(const base::Context&, const ServerRequest&)>
      handler;
  {
    std::lock_guard lock(mu_);
    auto it = prompts_.find(name);
    if (it != prompts_.end()) handler = it->second.handler;
  }
  if (!handler) return base::Fail(invalidParams("Unknown prompt: " + name));
  return handler(ctx, req);
}

base::Result<base::json::RawJson> Server::readResource(const base::Context& ctx,
                                                       const ServerRequest& req) {
  std::string uri = paramString(req.params, "uri");
  if (uri.empty()) return base::Fail(invalidParams("resources/read: uri is required"));
  std::function<base::Result<base::json::RawJson>(const base::Context&, const ServerRequest&)>
      handler;
  {
    std::lock_guard lock(mu_);
    auto it = resources_.find(uri);
    if (it != resources_.end()) {
      handler = it->second.handler;
    } else {
      for (auto& [text, f] : templates_) {
        if (f.uri_template->Match(uri)) {
          handler = f.handler;
          break;
        }
      }
    }
  }
  if (!handler) {
    // The error data carries the requested URI, so the client can tell which read failed.
    base::json::Writer data;
    data.BeginObject().Member("uri", uri).EndObject();
    return base::Fail(NewJsonRpcError(kResourceNotFound, "Resource not found", data.Take()));
  }
  return handler(ctx, req);
}

base::Result<base::json::RawJson> Server::setLevel(const ServerRequest& req) {
  std::string name = paramString(req.params, "level");
  // An unknown name is refused before anything is stored, so the previous level stays in force.
  auto level = ParseLogLevel(name);
  if (!level)
    return base::Fail(invalidParams("logging/setLevel: unknown level " + base::Quote(name)));
  std::lock_guard lock(req.session->mu_);
  req.session->level_ = level;
  return base::json::RawJson("{}");
}

// --- ServerSession ---

ServerSession::~ServerSession() = default;

// Returns a copy because the value may be set by another thread once the lock is released. It is
// empty until initialize succeeds.
std::optional<InitializeParams> ServerSession::Params() const {
  std::lock_guard lock(mu_);
  return params_;
}
std::string ServerSession::ProtocolVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}
bool ServerSession::Initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}
std::optional<LogLevel> ServerSession::Level() const {
  std::lock_guard lock(mu_);
  return level_;
}
bool ServerSession::Subscribed(std::string_view uri) const {
  std::lock_guard lock(mu_);
  return subscriptions_.find(uri) != subscriptions_.end();
}

base::Error ServerSession::Log(const base::Context& ctx, LogLevel level, std::string_view logger,
                               base::json::RawJson data) {
  auto chosen = Level();
  // Nothing is sent until the client has chosen a level. With kWarning chosen, kInfo is dropped
  // and kError goes out. A dropped message returns an empty error, so callers cannot tell it from
  // a sent one.
  if (!chosen || level < *chosen) return {};
  base::json::Writer w;
  w.BeginObject().Member("level", LogLevelName(level));
  if (!logger.empty()) w.Member("logger", logger);
  // Copied in unescaped, so data must be a complete JSON value. A plain string has to be quoted by
  // the caller.
  w.RawMember("data", data);
  return Notify(ctx, "notifications/message", w.EndObject().Text());
}

// The token must be raw JSON, as ProgressToken returns it, so that a string token keeps its
// quotes. A missing total and an empty message are left out of the notification.
base::Error ServerSession::NotifyProgress(const base::Context& ctx, std::string_view token,
                                          double progress, std::optional<double> total,
                                          std::string_view message) {
  base::json::Writer w;
  w.BeginObject().RawMember("progressToken", token).Key("progress").Double(progress);
  if (total) w.Key("total").Double(*total);
  if (!message.empty()) w.Member("message", message);
  return Notify(ctx, "notifications/progress", w.EndObject().Text());
}

// Like Elicit and ListRoots, this sends a request from server to client. The params go out as
// given, and the reply comes back as raw JSON for the caller to parse.
base::Result<base::json::RawJson> ServerSession::CreateMessage(const base::Context& ctx,
                                                               base::json::RawJson params) {
  return Call(ctx, "sampling/createMessage", std::move(params));
}
base::Result<base::json::RawJson> ServerSession::Elicit(const base::Context& ctx,
                                                        base::json::RawJson params) {
  return Call(ctx, "elicitation/create", std::move(params));
}
base::Result<base::json::RawJson> ServerSession::ListRoots(const base::Context& ctx) {
  return Call(ctx, "roots/list", "{}");
}

base::Result<base::json::RawJson> ServerSession::Call(const base::Context& ctx,
                                                      std::string_view method,
                                                      base::json::RawJson params) {
  return peer_->Call(ctx, method, std::move(params));
}
base::Error ServerSession::Notify(const base::Context& ctx, std::string_view method,
                                  std::string_view params) {
  return peer_->Notify(ctx, method, params);
}
base::Error ServerSession::Close() { return peer_->Close(); }

}  // namespace qov::mcp
