// The streamable-HTTP client against a small scripted server: what it sends with each
// request, how it reads the different answers, and what a forgotten session does.
#include "mcp/streamable_http.h"

#include <gtest/gtest.h>

#include "mcp/client.h"
#include "mcp/jsonrpc.h"
#include "testing/http_fixture.h"

namespace qov::mcp {
namespace {

using namespace std::chrono_literals;
using httptest::HttpFixture;
using httptest::Seen;

// Each call starts a fresh 30-second limit, so a stuck operation fails its own test rather than
// hanging the run.
base::Context testCtx() { return base::WithTimeout(base::Context::Background(), 30s).ctx; }

// Frames one server-sent event; the closing blank line is what delivers it. For example, data {}
// with id e1 and retry 10 gives the lines "id: e1", "retry: 10", "event: message" and "data: {}".
// The data must be a single line, because only its start gets the "data: " prefix.
std::string sse(std::string_view data, std::string_view id = {}, std::string_view retry = {}) {
  std::string out;
  if (!id.empty()) out += "id: " + std::string(id) + "\n";
  if (!retry.empty()) out += "retry: " + std::string(retry) + "\n";
  out += "event: message\ndata: " + std::string(data) + "\n\n";
  return out;
}

// Enough of a streamable-HTTP MCP server to script each kind of answer.
class MiniServer {
 public:
  MiniServer() {
    f.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    // Serves only the resumption of a stream: the Last-Event-ID must be one that the "resume" tool
    // stored. A GET without that header, such as one for a standalone stream, gets 405.
    f.Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = resumable_.find(req.get_header_value("Last-Event-ID"));
      if (it == resumable_.end()) {
        res.status = 405;
        return;
      }
      res.set_content(sse(it->second), "text/event-stream");
    });
    f.Delete("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  }

  // Forgets every session, as a restarted server would, answering them with `status`
  // and `body` from then on.
  void Expire(int status = 404,
              std::string body =
                  R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"}})") {
    std::lock_guard lock(mu_);
    // The id counter is left alone, so the next initialize gets a new id and never one that was
    // forgotten.
    sessions_.clear();
    unknown_status_ = status;
    unknown_body_ = std::move(body);
  }
  std::string Url() const { return f.Url("/mcp"); }
  // The requests of one method ("DELETE" or "GET" for those verbs, else the JSON-RPC one).
  std::vector<Seen> Sent(const std::string& what) {
    std::vector<Seen> out;
    for (auto& s : f.Requests()) {
      // A POST whose body has no method, such as a response, gets an empty name and so matches
      // none of the names the tests ask for.
      std::string m =
          s.method == "POST"
              ? base::json::AsString(base::json::Member(s.body, "method").value_or("")).value_or("")
              : s.method;
      if (m == what) out.push_back(s);
    }
    return out;
  }

  HttpFixture f;

 private:
  // The order of the checks matters: initialize first, then the session, then messages without an
  // id, then ping. Whatever remains is treated as a tool call and chosen by the name in its
  // params, so a request with another method ends in the "unknown tool" answer.
  void post(const httplib::Request& req, httplib::Response& res) {
    const std::string& body = req.body;
    std::string method =
        base::json::AsString(base::json::Member(body, "method").value_or("")).value_or("");
    auto id = base::json::Member(body, "id");
    std::string session = req.get_header_value("Mcp-Session-Id");
    // Held to the end of the handler, because the HTTP server may run handlers on several threads
    // at once.
    std::lock_guard lock(mu_);
    // Comes before the session check because this request opens the session and has no id to show
    // yet.
    if (method == "initialize") {
      std::string sid = "s-" + std::to_string(next_++);
      sessions_.insert(sid);
      res.set_header("Mcp-Session-Id", sid);
      res.set_content(
          EncodeResult(*id, R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                            R"("serverInfo":{"name":"mini","version":"1"}})"),
          "application/json");
      return;
    }
    // Stands before the check for a missing id, so notifications to a forgotten session are
    // refused as well, not answered with 202.
    if (!sessions_.count(session)) {
      res.status = unknown_status_;
      res.set_content(unknown_body_, "application/json");
      return;
    }
    if (!id) {
      res.status = 202;
      return;
    }
    if (method == "ping") {
      res.set_content(EncodeResult(*id, "{}"), "application/json");
      return;
    }
    std::string params(base::json::Member(body, "params").value_or("{}"));
    std::string tool =
        base::json::AsString(base::json::Member(params, "name").value_or("")).value_or("");
    // Kept as raw JSON: a string token keeps its quotes and can be spliced into the notification
    // as it is. A call that asked for no progress gets 0.
    std::string token(
        base::json::Member(base::json::Member(params, "_meta").value_or("{}"), "progressToken")
            .value_or("0"));
    std::string progress = EncodeNotification(
        "notifications/progress", R"({"progressToken":)" + token + R"(,"progress":1,"total":2})");
    // The tool's name is spliced into the text, so "stream" answers "done stream" and a test can
    // tell which call an answer belongs to.
    std::string result =
        EncodeResult(*id, R"({"content":[{"type":"text","text":"done )" + tool + R"("}]})");
    // The line starting with a colon is an event-stream comment. It stands between the two events
    // to check that the client skips it and still reads the answer after it.
    if (tool == "stream") {
      res.set_content(sse(progress) + ": comment\n\n" + sse(result), "text/event-stream");
    } else if (tool == "vanish") {
      // Ends the stream without an answer and without an event id, so the client has nothing to
      // resume from.
      res.set_content(sse(progress), "text/event-stream");
    } else if (tool == "resume") {
      // Keeps the answer back and ends the stream after the progress event. The client has to
      // return with Last-Event-ID e1 to get it, after the 10 ms that the retry field asks for.
      resumable_["e1"] = result;
      res.set_content(sse(progress, "e1", "10"), "text/event-stream");
    } else if (tool == "bad") {
      // The error carries the request's own id. That is what sets this 400 apart from the ones
      // that mean the session is gone.
      res.status = 400;
      res.set_content(EncodeError(*id, {kInvalidParams, "bad arguments", {}}), "application/json");
    } else if (tool == "fail") {
      res.status = 500;
      res.set_content("boom", "text/plain");
    } else if (tool == "json") {
      // The charset parameter checks that the client compares the media type alone, not the whole
      // header.
      res.set_content(result, "application/json; charset=utf-8");
    } else {
      // Sets no status, so the JSON-RPC error travels in an ordinary 200 answer.
      res.set_content(EncodeError(*id, {kInvalidParams, "unknown tool", {}}), "application/json");
    }
  }

  std::mutex mu_;
  std::set<std::string> sessions_;                // guarded by mu_
  int next_ = 1;                                  // guarded by mu_
  std::map<std::string, std::string> resumable_;  // guarded by mu_; event id -> message
  int unknown_status_ = 404;                      // guarded by mu_
  std::string unknown_body_;                      // guarded by mu_
};

ClientOptions clientOptions() {
  ClientOptions co;
  co.info = {"qov", "0.0.0", ""};
  return co;
}

// A failed connect is recorded here and returned as null, since ASSERT macros work only in
// functions returning void. Callers therefore assert the pointer before they use it.
std::shared_ptr<ClientSession> connect(Client& client, Transport& t) {
  auto s = client.Connect(testCtx(), t);
  EXPECT_TRUE(s) << s.error().Message();
  return s.value_or(nullptr);
}

TEST(StreamableHttp, HeadersFollowTheSession) {
  MiniServer server;
  StreamableHttpTransport t({.url = server.Url()});
  Client client(clientOptions());
  auto session = connect(client, t);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Initialize().protocol_version, "2025-06-18");
  EXPECT_EQ(session->SessionId(), "s-1");
  ASSERT_TRUE(session->Ping(testCtx()).Ok());

  auto init = server.Sent("initialize");
  ASSERT_EQ(init.size(), 1u);
  // The first request can carry neither header, because both values come from its answer.
  EXPECT_EQ(init[0].Header("mcp-session-id"), "");
  EXPECT_EQ(init[0].Header("mcp-protocol-version"), "");
  EXPECT_EQ(init[0].Header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(init[0].Header("content-type"), "application/json");
  for (const char* later : {"notifications/initialized", "ping"}) {
    auto sent = server.Sent(later);
    ASSERT_EQ(sent.size(), 1u) << later;
    EXPECT_EQ(sent[0].Header("mcp-session-id"), "s-1") << later;
    // The version the server chose, not the one asked for.
    EXPECT_EQ(sent[0].Header("mcp-protocol-version"), "2025-06-18") << later;
  }
  EXPECT_TRUE(server.Sent("GET").empty());  // no standalone stream unless asked

  // The DELETE is looked up right after this call, so Close must have sent it by the time it
  // returns.
  ASSERT_TRUE(session->Close().Ok());
  auto deletes = server.Sent("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Header("mcp-session-id"), "s-1");
}

TEST(StreamableHttp, A400NamingNoRequestEndsTheSessionButOneNamingItDoesNot) {
  // A 404 expires the session whatever its body says. With a 400 the body decides: a JSON-RPC
  // error whose id is missing or null names no request and expires it, while text that is not
  // JSON-RPC is an ordinary failure.
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool expired;
  } cases[] = {
      {"404", 404, "{}", true},
      // A restarted server that answers an unknown session with 400.
      {"400 without id", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}})",
       true},
      {"400 with null id", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"x"}})", true},
      {"400 not JSON-RPC", 400, "bad request", false},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, because Expire changes how a server answers from then on.
    MiniServer server;
    StreamableHttpTransport t({.url = server.Url()});
    Client client(clientOptions());
    auto session = connect(client, t);
    ASSERT_TRUE(session);
    // Runs after the handshake, so the ping carries a session id that the server has just
    // forgotten.
    server.Expire(c.status, c.body);
    base::Error ping = session->Ping(testCtx());
    ASSERT_FALSE(ping.Ok()) << c.name;
    EXPECT_EQ(base::Is(ping, kErrSessionExpired), c.expired) << c.name << ": " << ping.Message();
    (void)session->Close();
  }

  // A 400 that answers the request itself is that request's failure only.
  MiniServer server;
  StreamableHttpTransport t({.url = server.Url()});
  Client client(clientOptions());
  auto session = connect(client, t);
  ASSERT_TRUE(session);
  auto bad = session->CallTool(testCtx(), "bad", "{}");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), kErrSessionExpired)) << bad.error().Message();
  // The same session still answers, which shows that the 400 failed one call and nothing else.
  EXPECT_TRUE(session->Ping(testCtx()).Ok());
}

TEST(StreamableHttp, ExpiredSessionIsReportedAndANewOneWorks) {
  MiniServer server;
  StreamableHttpTransport t({.url = server.Url()});
  Client client(clientOptions());
  auto first = connect(client, t);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Ping(testCtx()).Ok());

  server.Expire();
  base::Error ping = first->Ping(testCtx());
  ASSERT_FALSE(ping.Ok());
  EXPECT_TRUE(base::Is(ping, kErrSessionExpired)) << ping.Message();
  // The failed ping is the writing side of the report; Wait gives the reason the whole session
  // ended, and both must wrap the same error.
  base::Error why = first->Wait(testCtx());
  ASSERT_FALSE(why.Ok());
  EXPECT_TRUE(base::Is(why, kErrSessionExpired)) << why.Message();
  EXPECT_NE(why.Message().find("for session \"s-1\""), std::string::npos) << why.Message();
  (void)first->Close();
  EXPECT_TRUE(server.Sent("DELETE").empty());  // nothing left to end

  // The owner starts over on the same transport.
  auto second = connect(client, t);
  ASSERT_TRUE(second);
  // The server counts on from s-1, so s-2 shows that the new connection did its own handshake and
  // took nothing over from the expired one.
  EXPECT_EQ(second->SessionId(), "s-2");
  EXPECT_TRUE(second->Ping(testCtx()).Ok());
}

TEST(StreamableHttp, AnswersAsJsonOrEventStreams) {
  MiniServer server;
  StreamableHttpTransport t({.url = server.Url()});
  Client client(clientOptions());
  auto session = connect(client, t);
  ASSERT_TRUE(session);

  std::vector<double> progress;
  auto streamed = session->CallTool(testCtx(), "stream", "{}",
                                    [&](const Progress& p) { progress.push_back(p.progress); });
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_NE(streamed->Encode().find("done stream"), std::string::npos);
  // The braces make one element of value 1, not a vector of size 1. The progress event precedes
  // the answer in the stream, so its callback must have run by the time the call returns.
  EXPECT_EQ(progress, std::vector<double>{1});

  auto json_answer = session->CallTool(testCtx(), "json", "{}");
  ASSERT_TRUE(json_answer) << json_answer.error().Message();
  EXPECT_NE(json_answer->Encode().find("done json"), std::string::npos);

  auto rpc_error = session->CallTool(testCtx(), "unknown", "{}");
  ASSERT_FALSE(rpc_error);
  // Checked before the next line dereferences the result of the same cast.
  ASSERT_TRUE(base::As<JsonRpcError>(rpc_error.error()));
  EXPECT_EQ(base::As<JsonRpcError>(rpc_error.error())->code, kInvalidParams);

  // The stream ends with event ids and a retry hint but no answer: resumed by a GET.
  auto resumed = session->CallTool(testCtx(), "resume", "{}");
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_NE(resumed->Encode().find("done resume"), std::string::npos);
  auto gets = server.Sent("GET");
  // Exactly one GET: the "stream" call got its answer in the POST's own stream, so only "resume"
  // had to come back for it.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Header("last-event-id"), "e1");
  EXPECT_EQ(gets[0].Header("accept"), "text/event-stream");
  EXPECT_EQ(gets[0].Header("mcp-session-id"), "s-1");

  // The stream ends with no answer and nothing to resume from: the call fails, not hangs.
  auto vanished = session->CallTool(testCtx(), "vanish", "{}");
  ASSERT_FALSE(vanished);
  ASSERT_TRUE(base::As<JsonRpcError>(vanished.error())) << vanished.error().Message();
  // The server sent no error for this call, so the code is one the client side supplied to end the
  // wait.
  EXPECT_EQ(base::As<JsonRpcError>(vanished.error())->code, kInternalError);

  auto failed = session->CallTool(testCtx(), "fail", "{}");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("server answered 500 Internal Server Error: boom"),
            std::string::npos)
      << failed.error().Message();

  EXPECT_TRUE(session->Ping(testCtx()).Ok());  // none of it ended the session
}

TEST(StreamableHttp, ErrorsQuoteAtMost512BytesOfTheBodyInWholeCharacters) {
  // The single leading byte shifts the two-byte characters to odd offsets, so a cut at 512 would
  // split one. With 255 whole characters the text is 1 + 510 = 511 bytes long.
  std::string body = "x";
  for (int i = 0; i < 300; ++i) body += "\xc3\xa9";  // 601 bytes
  // 511 bytes: a 256th "é" would end at byte 513.
  const std::string excerpt = body.substr(0, 511);
  // The body is not JSON-RPC, so the 400 takes the same path as the 500 and does not expire the
  // session.
  for (int status : {500, 400}) {
    SCOPED_TRACE(status);
    MiniServer server;
    StreamableHttpTransport t({.url = server.Url()});
    Client client(clientOptions());
    auto session = connect(client, t);
    ASSERT_TRUE(session);
    // Used here only to make the server answer the ping with this status and body.
    server.Expire(status, body);
    base::Error ping = session->Ping(testCtx());
    ASSERT_TRUE(ping);
    const std::string message = ping.Message();
    size_t at = message.find(" server answered ");
    ASSERT_NE(at, std::string::npos) << message;
    // Searches from the "server answered" part on, since a colon may also occur earlier in the
    // message; the 2 skips the colon and the space.
    std::string quoted = message.substr(message.find(": ", at) + 2);
    // Takes one byte more than the excerpt, so the comparison fails both when the quote is cut
    // short and when anything follows it.
    EXPECT_EQ(quoted.substr(0, excerpt.size() + 1), excerpt) << message;
    (void)session->Close();
  }
}

TEST(StreamableHttp, RefusesAnEndpointThatIsNotHttp) {
  // An absolute URL with the wrong scheme: Connect itself must refuse it, before any message is
  // written.
  StreamableHttpTransport t({.url = "file:///etc/passwd"});
  EXPECT_FALSE(t.Connect(testCtx()));
}

}  // namespace
}  // namespace qov::mcp
