/*
 * Connects to an MCP server, performs the initialize handshake and gives the session its request
 * methods. Everything a session sends goes through one middleware chain whose last stage hands it
 * to the peer, while incoming requests and notifications are dispatched by method name to the
 * handlers in the options. The request methods encode their parameters as JSON and go through
 * Call, and failures come back as error results. A session is returned only once the handshake is
 * complete, and it closes its peer when destroyed.
 */
#include "mcp/client.h"

#include "base/format.h"

namespace qov::mcp {
namespace {

// Values must already be encoded JSON, which is why callers put plain text through
// base::json::String first. The views may point at temporaries in the call expression, since those
// live until this returns.
base::json::RawJson object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> raw_members) {
  base::json::Writer w;
  w.BeginObject();
  for (auto& [k, v] : raw_members) w.RawMemberIfSet(k, v);
  return w.EndObject().Take();
}

}  // namespace

// The options are shared and read-only: sessions and their handlers hold this pointer, so they can
// outlive the Client.
Client::Client(ClientOptions options)
    : options_(std::make_shared<const ClientOptions>(std::move(options))) {}

// Affects later Connect calls only, because each session keeps the chain built when it connected.
void Client::AddSendingMiddleware(SendingMiddleware middleware) {
  middleware_.push_back(std::move(middleware));
}

base::Result<std::shared_ptr<ClientSession>> Client::Connect(const base::Context& ctx,
                                                             Transport& transport,
                                                             std::string_view protocol_version) {
  auto conn = transport.Connect(ctx);
  if (!conn) return base::Fail(conn.error());

  std::shared_ptr<ClientSession> session(new ClientSession());
  session->options_ = options_;
  auto opts = options_;

  // The chain's last stage reaches the peer weakly: the peer's handlers hold the chain.
  auto weak_peer = std::make_shared<std::weak_ptr<Peer>>();
  // The peer does not exist yet, and creating it requires handlers that already contain this
  // chain. The shared weak_ptr breaks that circle: it starts empty and is filled after Peer::New.
  // While it is empty, or once the peer is gone, a send fails with kErrConnectionClosed.
  SendHandler chain = [weak_peer](const base::Context& c,
                                  Outgoing& out) -> base::Result<base::json::RawJson> {
    auto peer = weak_peer->lock();
    if (!peer) return base::Fail(kErrConnectionClosed);
    if (out.notification) {
      if (base::Error err = peer->Notify(c, out.method, out.params)) return base::Fail(err);
      // A notification has no answer, so success is an empty result.
      return base::json::RawJson();
    }
    // The parameters and the progress callback are given up here, so middleware must not rely on
    // them after the next stage returns.
    return peer->Call(c, out.method, std::move(out.params), std::move(out.progress));
  };
  // Each middleware wraps what was built so far, so the last one added runs first: adding A and
  // then B sends a message through B, A and then the peer.
  for (auto& m : middleware_) chain = m(std::move(chain));
  session->chain_ = chain;

  Peer::Handlers handlers;
  handlers.request = [opts](const base::Context& c,
                            const Message& m) -> base::Result<base::json::RawJson> {
    const ServerRequestHandler* h = nullptr;
    // Answered here, so a ping succeeds even when no handler is set.
    if (m.method == "ping") return base::json::RawJson("{}");
    if (m.method == "sampling/createMessage")
      h = &opts->create_message;
    else if (m.method == "elicitation/create")
      h = &opts->elicit;
    else if (m.method == "roots/list")
      h = &opts->list_roots;
    // A known method whose handler is not set is refused like an unknown one. This agrees with the
    // handshake, which announces a capability only when its handler is set.
    if (!h || !*h)
      return base::Fail(NewJsonRpcError(kMethodNotFound, "Method not found: " + m.method));
    return (*h)(c, m.params);
  };
  handlers.notification = [opts](const base::Context& c, const Message& m) {
    // on_other receives only methods not named below. A named one whose handler is not set is
    // dropped and does not fall back to on_other.
    const NotificationHandler* h = &opts->on_other;
    if (m.method == "notifications/message")
      h = &opts->on_log_message;
    else if (m.method == "notifications/progress")
      h = &opts->on_progress;
    else if (m.method == "notifications/resources/updated")
      h = &opts->on_resource_updated;
    else if (m.method == "notifications/tools/list_changed")
      h = &opts->on_tools_changed;
    else if (m.method == "notifications/prompts/list_changed")
      h = &opts->on_prompts_changed;
    else if (m.method == "notifications/resources/list_changed")
      h = &opts->on_resources_changed;
    if (*h) (*h)(c, m.params);
  };
  // Cancellations take the same chain as other messages, so middleware sees them too.
  handlers.send_cancel = [chain](const base::Context& c, std::string_view params) -> base::Error {
    Outgoing out{"notifications/cancelled", base::json::RawJson(params), true, {}};
    if (auto r = chain(c, out); !r) return r.error();
    return {};
  };
  handlers.server = opts->server;
  session->peer_ = Peer::New(std::move(*conn), std::move(handlers), "client");
  *weak_peer = session->peer_;
  // Started only after weak_peer is filled, since a handler may send as soon as messages arrive.
  // It has to run before the handshake, which waits for an answer.
  session->peer_->Start();

  // The handshake.
  base::json::Writer caps;
  caps.BeginObject();
  // listChanged is announced along with roots because NotifyRootsListChanged can send that
  // notification.
  if (opts->list_roots) caps.Key("roots").BeginObject().Key("listChanged").Bool(true).EndObject();
  if (opts->create_message) caps.Key("sampling").BeginObject().EndObject();
  if (opts->elicit) caps.Key("elicitation").BeginObject().EndObject();
  caps.EndObject();
  base::json::Writer params;
  params.BeginObject().Member("protocolVersion", protocol_version);
  params.RawMember("capabilities", caps.Text()).RawMember("clientInfo", opts->info.Encode());
  params.EndObject();

  // The peer is already running by now, so a failed handshake closes it before the error is
  // returned.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<ClientSession>> {
    (void)session->Close();
    return base::Fail(std::move(err));
  };
  auto answer = session->Call(ctx, "initialize", params.Take());
  if (!answer) return fail(answer.error());
  auto init = InitializeResult::Parse(*answer);
  if (!init) return fail(init.error());
  // The server may answer with another version than the one requested; any supported version is
  // accepted.
  if (!IsSupportedProtocolVersion(init->protocol_version))
    return fail(base::Errorf("server answered unsupported protocol version {}",
                             base::Quote(init->protocol_version)));
  session->init_ = std::move(*init);
  // The last step of the handshake: if it cannot be sent, the connection counts as failed even
  // though initialize succeeded.
  if (base::Error err = session->Notify(ctx, "notifications/initialized", {})) return fail(err);
  return session;
}

ClientSession::~ClientSession() {
  if (peer_) (void)peer_->Close();
}

// The common exit for Call and Notify. `out` is passed by reference, so middleware can change the
// message on its way to the peer.
base::Result<base::json::RawJson> ClientSession::send(const base::Context& ctx, Outgoing& out) {
  return chain_(ctx, out);
}

base::Result<base::json::RawJson> ClientSession::Call(const base::Context& ctx,
                                                      std::string_view method,
                                                      base::json::RawJson params,
                                                      ProgressFunc progress) {
  Outgoing out{method, std::move(params), false, std::move(progress)};
  return send(ctx, out);
}

base::Error ClientSession::Notify(const base::Context& ctx, std::string_view method,
                                  base::json::RawJson params) {
  Outgoing out{method, std::move(params), true, {}};
  // Only the error matters here, as the chain's last stage returns an empty value for
  // notifications.
  if (auto r = send(ctx, out); !r) return r.error();
  return {};
}

base::Result<ListPage> ClientSession::List(const base::Context& ctx, ListKind kind,
                                           std::string_view cursor) {
  // An empty cursor asks for the first page, and the parameters are then left empty instead of
  // carrying an empty cursor.
  base::json::RawJson params =
      cursor.empty() ? base::json::RawJson() : object({{"cursor", base::json::String(cursor)}});
  auto result = Call(ctx, kind.method, std::move(params));
  if (!result) return base::Fail(result.error());
  return ParseListPage(*result, kind.member);
}

base::Result<std::vector<JsonObject>> ClientSession::ListAll(const base::Context& ctx,
                                                             ListKind kind) {
  std::vector<JsonObject> all;
  std::string cursor;
  // A server that hands back the same cursor would loop for ever.
  for (int pages = 0;; ++pages) {
    // Catches cursors that keep changing, or that alternate as in A, B, A, which the comparison
    // with the previous cursor lets through. Hitting the limit is an error and the items gathered
    // so far are discarded, as they are when a page fails.
    if (pages >= 10000) return base::Fail(base::Errorf("{}: too many pages", kind.method));
    auto page = List(ctx, kind, cursor);
    if (!page) return base::Fail(page.error());
    for (auto& item : page->items) all.push_back(std::move(item));
    // A repeated cursor ends the list as a success, with the items of this page already included.
    if (page->next_cursor.empty() || page->next_cursor == cursor) break;
    cursor = std::move(page->next_cursor);
  }
  return all;
}

// A tool that reports its own failure is still a success here: an object with isError true is
// returned as it is, and the caller has to look at it. Errors mean that the call failed or that
// the result has the wrong shape.
base::Result<JsonObject> ClientSession::CallTool(const base::Context& ctx, std::string_view name,
                                                 base::json::RawJson arguments,
                                                 ProgressFunc progress) {
  auto result = Call(ctx, "tools/call",
                     object({{"name", base::json::String(name)}, {"arguments", arguments}}),
                     std::move(progress));
  if (!result) return base::Fail(result.error());
  auto obj = JsonObject::Parse(*result);
  if (!obj) return base::Fail(base::Error::New("tools/call result must be an object"));
  // Whoever reads the result trusts these two members' types: a wrong one would pass for
  // an empty success. An absent `content` stays what it was, an empty one.
  if (auto content = obj->Get("content");
      content && base::json::KindOf(*content) != base::json::Kind::kArray)
    return base::Fail(base::Error::New("tools/call result: content is not an array"));
  if (auto is_error = obj->Get("isError");
      is_error && base::json::KindOf(*is_error) != base::json::Kind::kBool)
    return base::Fail(base::Error::New("tools/call result: isError is not a boolean"));
  return std::move(*obj);
}

// The result is handed over unparsed, without the shape checks CallTool makes.
base::Result<base::json::RawJson> ClientSession::GetPrompt(const base::Context& ctx,
                                                           std::string_view name,
                                                           base::json::RawJson arguments) {
  return Call(ctx, "prompts/get",
              object({{"name", base::json::String(name)}, {"arguments", arguments}}));
}

base::Result<base::json::RawJson> ClientSession::ReadResource(const base::Context& ctx,
                                                              std::string_view uri) {
  return Call(ctx, "resources/read", object({{"uri", base::json::String(uri)}}));
}

// Success means only that the server accepted the request. Later updates arrive separately,
// through on_resource_updated.
base::Error ClientSession::Subscribe(const base::Context& ctx, std::string_view uri) {
  auto r = Call(ctx, "resources/subscribe", object({{"uri", base::json::String(uri)}}));
  if (!r) return r.error();
  return {};
}

base::Error ClientSession::Unsubscribe(const base::Context& ctx, std::string_view uri) {
  auto r = Call(ctx, "resources/unsubscribe", object({{"uri", base::json::String(uri)}}));
  if (!r) return r.error();
  return {};
}

// The parameters are sent as given, so the caller supplies the whole encoded object.
base::Result<base::json::RawJson> ClientSession::Complete(const base::Context& ctx,
                                                          base::json::RawJson params) {
  return Call(ctx, "completion/complete", std::move(params));
}

base::Error ClientSession::SetLoggingLevel(const base::Context& ctx, LogLevel level) {
  auto r =
      Call(ctx, "logging/setLevel", object({{"level", base::json::String(LogLevelName(level))}}));
  if (!r) return r.error();
  return {};
}

// Succeeds only after the server has answered, so it tests the full round trip.
base::Error ClientSession::Ping(const base::Context& ctx) {
  auto r = Call(ctx, "ping", {});
  if (!r) return r.error();
  return {};
}

// The server can then ask again with roots/list, which the request handler passes to list_roots.
base::Error ClientSession::NotifyRootsListChanged(const base::Context& ctx) {
  return Notify(ctx, "notifications/roots/list_changed", {});
}

}  // namespace qov::mcp
