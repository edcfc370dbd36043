// Our client against our server over the in-memory pair, and our server against raw
// lines for the malformed-input cases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/channel.h"
#include "base/signal.h"
#include "mcp/client.h"
#include "mcp/server.h"

namespace qov::mcp {
namespace {

using namespace std::chrono_literals;

// Each call starts a new 20 s limit, so the steps of one test don't share a budget, and a wait
// that would block for good ends in a failed check instead of hanging the run.
base::Context testCtx() { return base::WithTimeout(base::Context::Background(), 20s).ctx; }

// The schema is kept as raw text, and its 1.50 matters: a server that parsed the number and
// printed it again would give 1.5, which the byte-for-byte comparison in the paging test would
// catch.
JsonObject tool(std::string_view name) {
  JsonObject t;
  t.SetString("name", name);
  t.Set("inputSchema", R"({"type":"object","properties":{"x":{"type":"number","default":1.50}}})");
  return t;
}

// The three list_changed flags are what lets the server announce registry changes, so the notice
// tests depend on them. The raw-line table spells out the same set in its expected initialize
// answer, so a change here has to be made there too.
ServerCapabilities allCaps() {
  ServerCapabilities c;
  c.completions = c.logging = c.prompts = c.prompts_list_changed = true;
  c.resources = c.resources_subscribe = c.resources_list_changed = true;
  c.tools = c.tools_list_changed = true;
  return c;
}

// A server and a client connected over the in-memory pair.
struct Pair {
  base::Signal initialized;  // first: it outlives the server that closes it
  // Both option sets are taken by value and completed here. A test may set its own names, page
  // size or handlers, but its capabilities are replaced by allCaps(). The hook installed below
  // captures this, so a Pair has to stay at one address while its server lives.
  explicit Pair(ServerOptions so = {}, ClientOptions co = {}) {
    if (so.info.name.empty()) so.info = {"test-server", "1.0", ""};
    so.capabilities = allCaps();
    // Tests go on once the server has seen notifications/initialized: only then does a
    // session receive list_changed notices.
    so.initialized = [this, next = so.initialized](const base::Context& ctx,
                                                   const ServerRequest& req) {
      // A hook supplied by the test runs before the signal closes, so its effects are complete
      // when Connect returns. The check is needed because calling an empty std::function throws.
      if (next) next(ctx, req);
      initialized.Close();
    };
    server = std::make_unique<Server>(std::move(so));
    if (co.info.name.empty()) co.info = {"test-client", "0.1", ""};
    client = std::make_unique<Client>(std::move(co));
  }
  // One session per pair.
  void Connect(std::string_view version = kLatestProtocolVersion) {
    // The pair has two ends, one for each side; each is moved into its owner, which then controls
    // its lifetime.
    auto [a, b] = NewInMemoryPair();
    // The server end goes first because it starts reading at once. The client's Connect below
    // waits for the answer to its initialize, which needs a server already serving the other end.
    server_session = server->Connect(std::move(a));
    ConnectionTransport t(std::move(b));
    auto s = client->Connect(testCtx(), t, version);
    // ASSERT_ macros return from the function they stand in, which is why this helper returns
    // void.
    ASSERT_TRUE(s) << s.error().Message();
    session = *s;
    // The client's Connect can return before the server has handled notifications/initialized.
    // Without this wait, a change made right after Connect could find the session not yet
    // initialized and go unannounced.
    ASSERT_TRUE(initialized.Wait(testCtx()).Ok());
  }
  // Members are destroyed in reverse order: the session handles first, then the client, then the
  // server, and last the signal that the server's hook closes.
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
  std::shared_ptr<ServerSession> server_session;
  std::shared_ptr<ClientSession> session;
};

// Each version is agreed as requested, with no fallback to the latest one. The loop builds a new
// Pair per version since a Pair holds one session, and it checks both directions: what the client
// learned of the server and what the server kept of the client.
TEST(Session, HandshakeNegotiatesEachSupportedVersion) {
  for (std::string_view v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    Pair p;
    p.Connect(v);
    EXPECT_EQ(p.session->Initialize().protocol_version, v);
    EXPECT_EQ(p.session->Initialize().server_info.name, "test-server");
    EXPECT_TRUE(p.session->Initialize().capabilities.resources_subscribe);
    auto params = p.server_session->Params();
    ASSERT_TRUE(params);
    EXPECT_EQ(params->client_info.name, "test-client");
  }
}

// Five tools with a page size of 2 make the pages a,b then c,d then e. The names are registered
// out of order and come back sorted, because the server keeps its features in a std::map keyed by
// name.
TEST(Session, ToolsPagingAndByteForByteDefinitions) {
  ServerOptions so;
  so.page_size = 2;
  Pair p(std::move(so));
  for (auto name : {"c", "a", "e", "b", "d"})
    ASSERT_TRUE(
        p.server
            ->AddTool(tool(name),
                      [](auto&, auto&) { return base::Result<JsonObject>(TextResult("ok")); })
            .Ok());
  p.Connect();
  auto first = p.session->List(testCtx(), kListTools);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 2u);
  // A non-empty cursor means more pages follow; here three tools are still to come.
  EXPECT_FALSE(first->next_cursor.empty());
  // ListAll follows the cursors to the end, so the result must hold each tool once, with nothing
  // lost or repeated at a page border.
  auto all = p.session->ListAll(testCtx(), kListTools);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (auto& t : *all) names.push_back(t.GetString("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Item 0 is "a". The schema is compared as text, so member order, spacing and the trailing zero
  // of 1.50 must all survive the trip.
  EXPECT_EQ(*(*all)[0].Get("inputSchema"),
            R"({"type":"object","properties":{"x":{"type":"number","default":1.50}}})");
}

TEST(Session, ToolCallProgressAndErrors) {
  Pair p;
  ASSERT_TRUE(p.server
                  ->AddTool(tool("work"),
                            [](const base::Context& ctx,
                               const ServerRequest& req) -> base::Result<JsonObject> {
                              // The token is empty when the caller did not ask for progress; the
                              // handler then sends none, as a notice without a token could not be
                              // matched to a call.
                              base::json::RawJson token = ProgressToken(req.params);
                              if (!token.empty())
                                for (int i = 1; i <= 3; ++i)
                                  (void)req.session->NotifyProgress(ctx, token, i, 3);
                              // The member comes back as raw JSON text. It is placed in a text
                              // item as a string, so {"k":"v"} appears with escaped quotes in the
                              // encoded result below.
                              auto args = base::json::Member(req.params, "arguments");
                              return TextResult(std::string(args.value_or("none")));
                            })
                  .Ok());
  p.Connect();
  std::vector<double> seen;
  // The callback fills seen without a lock and the test reads it after CallTool returns, so the
  // check relies on all three progress notices being delivered before the result.
  auto r = p.session->CallTool(testCtx(), "work", R"({"k":"v"})",
                               [&](const Progress& pr) { seen.push_back(pr.progress); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Encode(), R"({"content":[{"type":"text","text":"{\"k\":\"v\"}"}]})");
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 3}));

  auto unknown = p.session->CallTool(testCtx(), "nope", "{}");
  ASSERT_FALSE(unknown);
  // An unknown tool is a protocol error carrying a JSON-RPC code, not a result with isError set.
  // The code is invalid params, since the method tools/call itself exists.
  const JsonRpcError* e = base::As<JsonRpcError>(unknown.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, kInvalidParams);
  EXPECT_EQ(e->message, "Unknown tool: nope");
}

// A member that is present must have the right type, and null does not count as absent:
// "isError":null is refused. A missing member is accepted, so a result with only structuredContent
// passes unchanged.
TEST(Session, ToolCallResultMembersOfTheWrongTypeAreErrors) {
  struct Case {
    const char* result;
    const char* error;  // empty: the result comes back as sent
  } cases[] = {
      {R"({"content":"not an array","isError":"yes"})", "content is not an array"},
      {R"({"content":{"type":"text","text":"x"}})", "content is not an array"},
      {R"({"content":[],"isError":"yes"})", "isError is not a boolean"},
      {R"({"content":[],"isError":1})", "isError is not a boolean"},
      {R"({"content":[],"isError":null})", "isError is not a boolean"},
      {R"({"content":[{"type":"text","text":"x"}],"isError":true})", ""},
      {R"({"content":[],"isError":false})", ""},
      {R"({"structuredContent":{"a":1}})", ""},
  };
  for (const auto& c : cases) {
    // Adds the result text to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.result);
    Pair p;
    ASSERT_TRUE(p.server
                    ->AddTool(tool("t"),
                              [&](auto&, auto&) -> base::Result<JsonObject> {
                                // The handler reads the row by reference. The Pair is declared
                                // inside the loop body, so its server is gone before the loop
                                // moves to the next row.
                                return *JsonObject::Parse(c.result);
                              })
                    .Ok());
    p.Connect();
    auto r = p.session->CallTool(testCtx(), "t", "{}");
    // Tests the first character: an empty error string marks a row whose result must come back
    // byte for byte.
    if (*c.error == 0) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Encode(), c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), std::string("tools/call result: ") + c.error);
    }
  }
}

TEST(Session, CancellingACallCancelsTheHandler) {
  Pair p;
  // Two signals order the threads: started shows that the call reached the handler, and
  // handler_saw_cancel shows that the handler's own context ended.
  base::Signal started, handler_saw_cancel;
  ASSERT_TRUE(p.server
                  ->AddTool(tool("slow"),
                            [&](const base::Context& ctx,
                                const ServerRequest&) -> base::Result<JsonObject> {
                              started.Close();
                              // Blocks until the context of this call ends. The result returned
                              // afterwards is too late to reach the caller, who already has the
                              // cancellation.
                              ctx.Wait();
                              handler_saw_cancel.Close();
                              return TextResult("late");
                            })
                  .Ok());
  p.Connect();
  // The cancellable context is derived from testCtx(), so the call still ends after 20 s if the
  // cancel never arrives.
  auto [ctx, cancel] = base::WithCancel(testCtx());
  // The thread holds its own copy of the cancel function. It waits for started first; cancelling
  // earlier could end the call before the handler ever ran, and the test would prove nothing about
  // the handler.
  std::thread canceller([&, cancel = cancel] {
    (void)started.Wait(testCtx());
    cancel();
  });
  auto r = p.session->CallTool(ctx, "slow", "{}");
  // Joins before the first assertion that can leave the test, because destroying a joinable
  // std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled));
  // The caller's result and the handler's wake-up happen on different threads, so CallTool may
  // return first; this waits for the handler instead of checking once.
  EXPECT_TRUE(handler_saw_cancel.Wait(testCtx()).Ok());
  // The session still works.
  EXPECT_TRUE(p.session->Ping(testCtx()).Ok());
}

TEST(Session, ListChangedOnlyToInitializedSessionsAndOnRealChanges) {
  // Declared before the Pair so that it outlives the client whose callbacks write to it.
  base::Channel<std::string> changes(16);
  ClientOptions co;
  co.on_tools_changed = [&](auto&, auto&) { (void)changes.TryOffer("tools"); };
  co.on_prompts_changed = [&](auto&, auto&) { (void)changes.TryOffer("prompts"); };
  co.on_resources_changed = [&](auto&, auto&) { (void)changes.TryOffer("resources"); };
  Pair p({}, std::move(co));
  ASSERT_TRUE(p.server
                  ->AddTool(tool("before"),
                            [](auto&, auto&) { return base::Result<JsonObject>(TextResult("")); })
                  .Ok());
  p.Connect();
  EXPECT_FALSE(changes.TryReceive());  // registered before the session existed

  JsonObject prompt;
  prompt.SetString("name", "p");
  ASSERT_TRUE(p.server
                  ->AddPrompt(prompt,
                              [](auto&, auto&) {
                                return base::Result<base::json::RawJson>(R"({"messages":[]})");
                              })
                  .Ok());
  // Receiving each notice before the next change keeps the expected order plain.
  EXPECT_EQ(changes.Receive(testCtx()).value(), "prompts");
  // If this removal did send a notice, it would satisfy the "tools" check below, and the notice
  // for "before" would then turn up where "resources" is expected.
  p.server->RemoveTools({"absent"});  // removed nothing: no notice
  p.server->RemoveTools({"before"});
  EXPECT_EQ(changes.Receive(testCtx()).value(), "tools");
  JsonObject res;
  res.SetString("uri", "file:///x").SetString("name", "x");
  ASSERT_TRUE(p.server
                  ->AddResource(res,
                                [](auto&, auto&) {
                                  return base::Result<base::json::RawJson>(R"({"contents":[]})");
                                })
                  .Ok());
  EXPECT_EQ(changes.Receive(testCtx()).value(), "resources");
}

// The lists change in the order resources, prompts, prompts, resources, resources, prompts, which
// must shrink to two notices: resources, then prompts. Only the first change of a list fixes its
// place.
TEST(Session, ABatchAnnouncesEachChangedListOnceInTheOrderTheyChanged) {
  base::Channel<std::string> changes(64);
  ClientOptions co;
  co.on_tools_changed = [&](auto&, auto&) { (void)changes.TryOffer("tools"); };
  co.on_prompts_changed = [&](auto&, auto&) { (void)changes.TryOffer("prompts"); };
  co.on_resources_changed = [&](auto&, auto&) { (void)changes.TryOffer("resources"); };
  Pair p({}, std::move(co));
  p.Connect();
  auto prompt = [&](std::string name) {
    JsonObject def;
    def.SetString("name", name);
    ASSERT_TRUE(p.server
                    ->AddPrompt(def,
                                [](auto&, auto&) {
                                  return base::Result<base::json::RawJson>(R"({"messages":[]})");
                                })
                    .Ok());
  };
  auto resource = [&](std::string uri) {
    JsonObject def;
    def.SetString("uri", uri).SetString("name", uri);
    ASSERT_TRUE(p.server
                    ->AddResource(def,
                                  [](auto&, auto&) {
                                    return base::Result<base::json::RawJson>(R"({"contents":[]})");
                                  })
                    .Ok());
  };
  {
    Server::AnnounceBatch outer(*p.server);
    resource("file:///a");
    prompt("p1");
    {
      // Ending this inner batch must send nothing, because the outer one is still alive; the count
      // of live batches goes from 2 to 1, not to 0.
      Server::AnnounceBatch inner(*p.server);
      prompt("p2");
      resource("file:///b");
    }
    JsonObject tmpl;
    // A template change is announced as a change of the resources list, so it adds no third notice
    // here.
    tmpl.SetString("uriTemplate", "file:///t/{x}").SetString("name", "t");
    ASSERT_TRUE(p.server
                    ->AddResourceTemplate(tmpl,
                                          [](auto&, auto&) {
                                            return base::Result<base::json::RawJson>(
                                                R"({"contents":[]})");
                                          })
                    .Ok());
    // Removing p1 does not cancel the pending prompts notice; it leaves p2 as the only prompt that
    // the listing below may show.
    p.server->RemovePrompts({"p1"});
    p.server->RemoveTools({"absent"});  // removed nothing: no notice
    // Nothing is sent while the batch lasts; the lists already show every change.
    auto listed = p.session->ListAll(testCtx(), kListPrompts);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].GetString("name"), "p2");
    EXPECT_FALSE(changes.TryReceive());
  }
  EXPECT_EQ(changes.Receive(testCtx()).value(), "resources");
  EXPECT_EQ(changes.Receive(testCtx()).value(), "prompts");
  // Without a batch, each change is announced on its own again.
  prompt("p3");
  EXPECT_EQ(changes.Receive(testCtx()).value(), "prompts");
  // A short wait shows that nothing more is queued or on its way, such as a second notice for a
  // list the batch had already announced.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  EXPECT_FALSE(changes.Receive(ctx));
}

TEST(Session, ResourcesExactAndTemplatedWithSubscriptions) {
  base::Channel<std::string> updates(4);
  ServerOptions so;
  // A default-constructed Error means success. Both hooks have to be set, even though they do
  // nothing, or the server would treat the two methods as unknown.
  so.subscribe = [](auto&, auto&) { return base::Error(); };
  so.unsubscribe = [](auto&, auto&) { return base::Error(); };
  ClientOptions co;
  co.on_resource_updated = [&](auto&, const base::json::RawJson& params) {
    (void)updates.TryOffer(std::string(params));
  };
  Pair p(std::move(so), std::move(co));
  JsonObject tmpl;
  tmpl.SetString("uriTemplate", "demo://item/{id}").SetString("name", "item");
  ASSERT_TRUE(p.server
                  ->AddResourceTemplate(
                      tmpl,
                      [](auto&, const ServerRequest& req) -> base::Result<base::json::RawJson> {
                        // The uri member is raw JSON and brings its own quotes, so none are added
                        // around it.
                        return R"({"contents":[{"uri":)" +
                               std::string(*base::json::Member(req.params, "uri")) +
                               R"(,"text":"t"}]})";
                      })
                  .Ok());
  JsonObject bad;
  bad.SetString("uriTemplate", "demo://{unclosed").SetString("name", "bad");
  // A template that cannot be parsed is refused at registration, so it never takes part in
  // matching reads.
  EXPECT_FALSE(p.server
                   ->AddResourceTemplate(
                       bad, [](auto&, auto&) { return base::Result<base::json::RawJson>("{}"); })
                   .Ok());
  p.Connect();
  auto read = p.session->ReadResource(testCtx(), "demo://item/42");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, R"({"contents":[{"uri":"demo://item/42","text":"t"}]})");
  // This URI equals no registered resource and fits no template, which gives the
  // resource-not-found code rather than a general error.
  auto missing = p.session->ReadResource(testCtx(), "other://x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::As<JsonRpcError>(missing.error())->code, kResourceNotFound);

  ASSERT_TRUE(p.session->Subscribe(testCtx(), "demo://item/42").Ok());
  // Subscriptions match the exact URI, so item/7 is skipped although the same template covers
  // both. Had it been sent, it would be the first update received below.
  p.server->ResourceUpdated(testCtx(), "demo://item/7");  // not subscribed
  p.server->ResourceUpdated(testCtx(), "demo://item/42");
  EXPECT_EQ(updates.Receive(testCtx()).value(), R"({"uri":"demo://item/42"})");
  ASSERT_TRUE(p.session->Unsubscribe(testCtx(), "demo://item/42").Ok());
  // The server must have dropped the subscription by the time Unsubscribe returns, so this can be
  // checked without waiting.
  EXPECT_FALSE(p.server_session->Subscribed("demo://item/42"));
}

// Three messages test the gate: emergency before any level is set, info below warning, and error
// above it. Only the last may arrive. Dropped messages still return success, so the sender can't
// tell the difference.
TEST(Session, LogMessagesOnlyAfterSetLevelAndAtOrAboveIt) {
  base::Channel<std::string> logs(8);
  ClientOptions co;
  co.on_log_message = [&](auto&, const base::json::RawJson& params) {
    (void)logs.TryOffer(std::string(params));
  };
  Pair p({}, std::move(co));
  p.Connect();
  ASSERT_TRUE(p.server_session->Log(testCtx(), LogLevel::kEmergency, "l", R"("dropped")").Ok());
  ASSERT_TRUE(p.session->SetLoggingLevel(testCtx(), LogLevel::kWarning).Ok());
  ASSERT_TRUE(p.server_session->Log(testCtx(), LogLevel::kInfo, "l", R"("below")").Ok());
  ASSERT_TRUE(
      p.server_session->Log(testCtx(), LogLevel::kError, "qov.operational", R"({"m":1})").Ok());
  // The first message to arrive is the error one, which shows that both earlier ones were dropped
  // and not merely delayed.
  EXPECT_EQ(logs.Receive(testCtx()).value(),
            R"({"level":"error","logger":"qov.operational","data":{"m":1}})");
  EXPECT_FALSE(logs.TryReceive());
  // Uses Call with raw params because SetLoggingLevel takes a LogLevel value and has no way to
  // send an unknown name such as "loud".
  auto bad = p.session->Call(testCtx(), "logging/setLevel", R"({"level":"loud"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(base::As<JsonRpcError>(bad.error())->code, kInvalidParams);
}

TEST(Session, ReverseRequestsReachClientHandlers) {
  ClientOptions co;
  // Echoes the raw member n with its quotes as the text, so the result proves that the server's
  // params reached the client's handler.
  co.create_message = [](auto&,
                         const base::json::RawJson& params) -> base::Result<base::json::RawJson> {
    return R"({"role":"assistant","model":"m","content":{"type":"text","text":)" +
           std::string(*base::json::Member(params, "n")) + "}}";
  };
  co.list_roots = [](const base::Context& ctx,
                     const base::json::RawJson&) -> base::Result<base::json::RawJson> {
    ctx.Wait();  // until the server withdraws the request
    return base::json::RawJson("{}");
  };
  Pair p({}, std::move(co));
  p.Connect();
  auto r = p.server_session->CreateMessage(testCtx(), R"({"n":"42"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"role":"assistant","model":"m","content":{"type":"text","text":"42"}})");
  // The client answers a request it has no handler for with method not found, so the server's call
  // fails at once instead of waiting for its deadline.
  auto none = p.server_session->Elicit(testCtx(), "{}");  // no handler
  ASSERT_FALSE(none);
  EXPECT_EQ(base::As<JsonRpcError>(none.error())->code, kMethodNotFound);
  // The client's roots handler never answers: the server's call ends at its own deadline.
  auto deadline = base::WithTimeout(testCtx(), 50ms);
  // The 50 ms limit is derived from the 20 s context and is the one that ends the call. The error
  // must be the deadline, not a cancellation or a closed connection.
  EXPECT_TRUE(
      base::Is(p.server_session->ListRoots(deadline.ctx).error(), base::kErrDeadlineExceeded));
}

TEST(Session, MiddlewareOrderAndRewriting) {
  Pair p;
  std::vector<std::string> order;
  // Requests run concurrently on threads other than the test's, so the recorded order needs a
  // lock.
  std::mutex mu;
  auto tag = [&](std::string name) {
    return [&, name](MethodHandler next) -> MethodHandler {
      // name and next are copied because the calls that supplied them have returned long before a
      // message arrives; order and mu belong to the test and are used by reference.
      return [&, name, next](const base::Context& ctx,
                             ServerRequest& req) -> base::Result<base::json::RawJson> {
        // Other traffic, such as the handshake, passes through the same chain and would add
        // entries of its own.
        if (req.method == "tools/call") {
          std::lock_guard lock(mu);
          order.push_back(name);
        }
        return next(ctx, req);
      };
    };
  };
  p.server->AddReceivingMiddleware(tag("first-added"));
  p.server->AddReceivingMiddleware(tag("last-added"));
  // Rewrites the params on the way in and the result on the way out.
  p.server->AddReceivingMiddleware([](MethodHandler next) -> MethodHandler {
    return
        [next](const base::Context& ctx, ServerRequest& req) -> base::Result<base::json::RawJson> {
          if (req.method != "tools/call") return next(ctx, req);
          // No tool called "alias" is registered. The call succeeds only because the name is
          // replaced before the server looks the tool up.
          req.params = base::json::WithMember(req.params, "name", R"("real")");
          auto r = next(ctx, req);
          // An error has no result object to extend, so it is passed back as it is.
          if (!r) return r;
          return base::json::WithMember(*r, "_meta", R"({"seen":true})");
        };
  });
  ASSERT_TRUE(p.server
                  ->AddTool(tool("real"),
                            [](auto&, auto&) { return base::Result<JsonObject>(TextResult("r")); })
                  .Ok());
  p.Connect();
  auto r = p.session->CallTool(testCtx(), "alias", "{}");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r->Get("_meta"), R"({"seen":true})");
  // The handler added last wraps the others and runs first. The rewriting one was added after both
  // tags, so it is the outermost but records nothing.
  EXPECT_EQ(order, (std::vector<std::string>{"last-added", "first-added"}));
}

TEST(Session, SendingMiddlewareSeesEveryOutgoingMessage) {
  Pair p;
  std::vector<std::string> seen;
  std::mutex mu;
  // Added before Connect so that the handshake messages pass through it as well.
  p.client->AddSendingMiddleware([&](SendHandler next) -> SendHandler {
    return [&, next](const base::Context& ctx, Outgoing& out) {
      {
        // The inner block releases the lock before next runs, so it is not held while the message
        // is sent and answered.
        std::lock_guard lock(mu);
        seen.emplace_back(out.method);
      }
      // Returning without calling next stops the request on the client side. The method has
      // already been recorded, so it still appears in seen.
      if (out.method == "tools/list")
        return base::Result<base::json::RawJson>(base::Fail(base::Error::New("refused here")));
      return next(ctx, out);
    };
  });
  p.Connect();
  auto refused = p.session->List(testCtx(), kListTools);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "refused here");
  // Notifications pass through the same chain as requests, and the refused call is the third
  // entry.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
}

TEST(Session, PeerGoingAwayEndsCallsAndWait) {
  Pair p;
  base::Signal started;
  ASSERT_TRUE(p.server
                  ->AddTool(tool("hang"),
                            [&](const base::Context& ctx, auto&) -> base::Result<JsonObject> {
                              started.Close();
                              // Keeps the call in flight until its context ends, which closing the
                              // session brings about.
                              ctx.Wait();
                              return TextResult("");
                            })
                  .Ok());
  p.Connect();
  // Closes the server side only once the handler is running, so the client's call is certainly
  // waiting for an answer when the connection goes away.
  std::thread closer([&] {
    (void)started.Wait(testCtx());
    (void)p.server_session->Close();
  });
  auto r = p.session->CallTool(testCtx(), "hang", "{}");
  closer.join();
  ASSERT_FALSE(r);
  // The caller sees a closed connection and not a cancellation, since it never cancelled anything
  // itself.
  EXPECT_TRUE(base::Is(r.error(), kErrConnectionClosed));
  // The other side ended the session, so Wait gives that as the reason; a session closed by its
  // own side reports success, as the next test shows.
  base::Error why = p.session->Wait(testCtx());
  ASSERT_FALSE(why.Ok());
  EXPECT_TRUE(base::Is(why, kErrConnectionClosed));
  EXPECT_TRUE(base::Is(p.session->Ping(testCtx()), kErrConnectionClosed));
  EXPECT_TRUE(p.session->Close().Ok());  // idempotent, after the end
  EXPECT_TRUE(p.session->Close().Ok());
}

// The counterpart of the test above: an end the client asked for is not an error.
TEST(Session, CloseIsCleanAndWaitReportsNoError) {
  Pair p;
  p.Connect();
  EXPECT_TRUE(p.session->Close().Ok());
  EXPECT_TRUE(p.session->Wait(testCtx()).Ok());
}

// Raw lines to our server: every malformed input gets the right answer, and the
// session keeps serving.
TEST(ServerRawInput, MalformedLinesTable) {
  ServerOptions so;
  so.info = {"s", "1", ""};
  so.capabilities = allCaps();
  // Built without a Pair because the test plays the client by hand, writing raw lines and reading
  // raw answers.
  Server server(std::move(so));
  auto [ours, theirs] = NewInMemoryPair();
  auto session = server.Connect(std::move(ours));
  auto send = [&](std::string line) { ASSERT_TRUE(theirs->Write(testCtx(), line).Ok()); };
  // Takes exactly one line, so an unexpected extra answer would be read in place of the next
  // expected one.
  auto next = [&]() { return theirs->Read(testCtx()).value(); };

  struct Case {
    std::string line;
    std::string answer;  // empty: no answer expected
  };
  // All rows share one session, so their order counts: the first must come before initialize and
  // the third after it. The unsupported version 1999-01-01 is answered with the latest one. A line
  // that can't be parsed gets a null id even if an id is visible in it, as in the cut-off row,
  // whose offset 42 is its full length. The string id "s7" comes back as a string.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"method \"tools/list\" is invalid before initialize"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{}}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-11-25","capabilities":{"completions":{},"logging":{},"prompts":{"listChanged":true},"resources":{"subscribe":true,"listChanged":true},"tools":{"listChanged":true}},"serverInfo":{"name":"s","version":"1"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"session already initialized"}})"},
      {"this is not json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid JSON: invalid literal at offset 0"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/li)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid JSON: unterminated string at offset 42"}})"},
      {R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"no/such/method"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found: no/such/method"}})"},
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", ""},
      {R"({"jsonrpc":"2.0","id":999,"result":{}})", ""},  // a response to an unknown id
      {R"({"jsonrpc":"2.0","id":"s7","method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":"s7","error":{"code":-32602,"message":"tools/call: name is required"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping"})", R"({"jsonrpc":"2.0","id":8,"result":{}})"},
  };
  for (const auto& c : cases) {
    send(c.line);
    // Reading each answer before sending the next line leaves one request open at a time, so
    // concurrent handling can't reorder the answers.
    if (!c.answer.empty()) {
      EXPECT_EQ(next(), c.answer) << c.line;
    }
  }
  // Nothing stray was answered for the silent cases: the next answer is the ping's.
  send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":9,"result":{}})");
}

// A handler that throws is answered with an internal error; the session goes on.
TEST(ServerRawInput, ThrowingHandlerIsContained) {
  Pair p;
  ASSERT_TRUE(p.server
                  ->AddTool(tool("boom"),
                            [](auto&, auto&) -> base::Result<JsonObject> {
                              // The exception has to be caught on the server's side; one that
                              // escaped a thread would end the whole process.
                              throw std::runtime_error("kaput");
                            })
                  .Ok());
  p.Connect();
  auto r = p.session->CallTool(testCtx(), "boom", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<JsonRpcError>(r.error())->code, kInternalError);
  // The failure belongs to that one call, so a later request on the same session is still
  // answered.
  EXPECT_TRUE(p.session->Ping(testCtx()).Ok());
}

}  // namespace
}  // namespace qov::mcp
