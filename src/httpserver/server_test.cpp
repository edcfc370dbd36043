/*
 * Checks over real loopback sockets what a client gets from the guarded HTTP server: status, body
 * and the headers the guards add. Tests of the whole server start a GuardedServer, which builds
 * the router, the listener and a serving thread, and then send requests through httplib or curl.
 * One test calls the SecurityStack handler directly with a made-up peer owner, and the last four
 * work on bare listeners and on the socket owner lookups. Ports are chosen by the kernel, so
 * expected Host and Origin values are built from the port that was really opened.
 */
#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/fd.h"
#include "httpserver/peer_owner.h"
#include "testing/base.h"

namespace qov::httpserver {
namespace {

using namespace std::chrono_literals;

// A server on an ephemeral port of 127.0.0.1 with a few routes, served until the test
// ends.
class GuardedServer {
 public:
  // `csp`: the listener's own policy ("" for the default one).
  explicit GuardedServer(std::string csp = "") {
    auto mux = std::make_shared<Router>();
    auto ok = [](Request&, Response& res) {
      res.SetHeader("Content-Type", "text/plain");
      res.body = "ok";
    };
    // Handle returns an error, so EXPECT_FALSE here means that the router took the pattern.
    EXPECT_FALSE(mux->Handle("GET /ok", ok));
    EXPECT_FALSE(mux->Handle("POST /ok", ok));
    EXPECT_FALSE(mux->Handle("OPTIONS /ok", ok));
    EXPECT_FALSE(mux->Handle("PUT /ok", ok));
    EXPECT_FALSE(mux->Handle("PATCH /ok", ok));
    EXPECT_FALSE(mux->Handle("DELETE /ok", ok));
    EXPECT_FALSE(mux->Handle("GET /api/servers/{alias}/resources", ok));
    EXPECT_FALSE(mux->Handle("HEAD /api/servers/{alias}/resources", ok));
    // Without a method the pattern takes what the GET and HEAD patterns above leave. A marked POST
    // to this path therefore passes the guards and gets its 405 from the route itself.
    EXPECT_FALSE(mux->Handle("/api/servers/{alias}/resources", [](Request&, Response& res) {
      WritePlainError(res, 405, "method not allowed");
    }));
    // Fills in part of a response before it throws, so the 500 answer shows whether anything
    // half-built reaches the client.
    EXPECT_FALSE(mux->Handle("GET /boom", [](Request&, Response& res) {
      res.SetHeader("X-Route", "1");
      res.SetHeader("Content-Security-Policy", "sandbox");
      res.body = "partial";
      throw std::runtime_error("route failed");
    }));
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the number is read
    // back below.
    auto listener = ProvideHTTPListener(base::Context::Background(), "127.0.0.1:0");
    EXPECT_TRUE(listener) << listener.error().Message();
    port = ListenerPort(*listener->listener);
    close_ = listener->close;
    // The ready callback is left null because nobody has to wait for it: the socket already
    // listens, so a client that connects before the serving thread runs waits in the kernel's
    // queue.
    server_ = std::make_unique<HTTPServer>(listener->listener, mux, nullptr, logging::Default(),
                                           std::move(csp));
    auto c = base::WithCancel(base::Context::Background());
    cancel_ = c.cancel;
    // The thread uses this object through `this`, so the object must stay in place until the
    // destructor has joined the thread. That is why it starts last, when the other members are
    // set.
    thread_ = std::thread([this, ctx = c.ctx] { served = supervisor::ServeToEnd(*server_, ctx); });
  }
  // The order matters. Cancelling the context ends the serving, the join waits until it has
  // returned, and then the listener is closed. Without the cancel the join would not return, and a
  // std::thread destroyed unjoined would end the process.
  ~GuardedServer() {
    cancel_();
    thread_.join();
    close_();
  }

  int port = 0;
  base::Error served;

 private:
  std::unique_ptr<HTTPServer> server_;
  std::function<void()> close_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// One request and the exact answer expected for it. `nosniff` is the expected
// X-Content-Type-Options value, but it counts only when the status is neither 403 nor 421. An
// empty string means that the header is absent, which is how get_header_value reports a missing
// one.
struct GuardCase {
  std::string name;
  std::string method;
  std::string path;
  httplib::Headers headers;  // "{port}" in a value becomes the server's port
  int status;
  std::string body;
  std::string csp;  // "" : none
  std::string nosniff = "";
};

std::string withPort(std::string text, int port) {
  size_t at = text.find("{port}");
  // 6 is the length of "{port}".
  if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

// The rows hold std::string, and a string_view does not convert to one implicitly, hence this
// copy.
const std::string kDefault(kDefaultCSP);

// Rows that a guard refuses expect no policy, while the router's own 404 and 405 carry the default
// one. That difference shows which layer answered. Bodies are compared whole, including the
// newline at the end of a refusal.
TEST(GuardTest, RealRequestsOnLoopback) {
  GuardedServer server;
  httplib::Client client("127.0.0.1", server.port);
  // With these limits a server that does not answer fails a row instead of hanging the run.
  client.set_connection_timeout(5s);
  client.set_read_timeout(10s);
  const std::string own = "127.0.0.1:{port}";
  const std::vector<GuardCase> cases = {
      {"own host", "GET", "/ok", {{"Host", own}}, 200, "ok", kDefault},
      {"bare localhost", "GET", "/ok", {{"Host", "localhost"}}, 200, "ok", kDefault},
      {"ipv6 loopback", "GET", "/ok", {{"Host", "[::1]:{port}"}}, 200, "ok", kDefault},
      {"other port", "GET", "/ok", {{"Host", "localhost:1"}}, 421, "misdirected request\n", ""},
      {"case differs",
       "GET",
       "/ok",
       {{"Host", "LOCALHOST:{port}"}},
       421,
       "misdirected request\n",
       ""},
      {"foreign host",
       "GET",
       "/ok",
       {{"Host", "evil.example.com"}},
       421,
       "misdirected request\n",
       ""},
      {"own origin",
       "GET",
       "/ok",
       {{"Host", own}, {"Origin", "http://localhost:{port}"}},
       200,
       "ok",
       kDefault},
      {"foreign origin",
       "GET",
       "/ok",
       {{"Host", own}, {"Origin", "http://evil.example.com"}},
       421,
       "misdirected request\n",
       ""},
      {"origin without port",
       "GET",
       "/ok",
       {{"Host", own}, {"Origin", "http://localhost"}},
       421,
       "misdirected request\n",
       ""},
      {"https origin",
       "GET",
       "/ok",
       {{"Host", own}, {"Origin", "https://localhost:{port}"}},
       421,
       "misdirected request\n",
       ""},
      {"null origin",
       "GET",
       "/ok",
       {{"Host", own}, {"Origin", "null"}},
       421,
       "misdirected request\n",
       ""},
      {"post unmarked", "POST", "/ok", {{"Host", own}}, 403, "forbidden\n", ""},
      {"put unmarked", "PUT", "/ok", {{"Host", own}}, 403, "forbidden\n", ""},
      {"patch unmarked", "PATCH", "/ok", {{"Host", own}}, 403, "forbidden\n", ""},
      {"delete unmarked", "DELETE", "/ok", {{"Host", own}}, 403, "forbidden\n", ""},
      {"post marked", "POST", "/ok", {{"Host", own}, {"x-qov-request", "1"}}, 200, "ok", kDefault},
      {"options unmarked", "OPTIONS", "/ok", {{"Host", own}}, 200, "ok", kDefault},
      // The host check runs first.
      {"wrong host unmarked post",
       "POST",
       "/ok",
       {{"Host", "evil.example.com"}},
       421,
       "misdirected request\n",
       ""},
      {"resource read",
       "GET",
       "/api/servers/a/resources",
       {{"Host", own}},
       200,
       "ok",
       "sandbox",
       "nosniff"},
      {"resource head",
       "HEAD",
       "/api/servers/a/resources",
       {{"Host", own}},
       200,
       "",
       "sandbox",
       "nosniff"},
      {"resource post",
       "POST",
       "/api/servers/a/resources",
       {{"Host", own}, {"X-QOV-Request", "1"}},
       405,
       "method not allowed\n",
       kDefault,
       "nosniff"},
      {"no route",
       "GET",
       "/nowhere",
       {{"Host", own}},
       404,
       "404 page not found\n",
       kDefault,
       "nosniff"},
      // The route's policy survives the refusal; its other headers and body do not.
      {"route throws",
       "GET",
       "/boom",
       {{"Host", own}},
       500,
       "{\"error\":\"internal error\",\"code\":\"internal_error\",\"details\":{}}\n",
       "sandbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    for (const auto& [k, v] : c.headers) headers.emplace(k, withPort(v, server.port));
    // A request built by hand lets one loop send any method, so the rows need no separate call for
    // each verb.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = headers;
    auto res = client.send(req);
    // ASSERT rather than EXPECT: after a transport error there is no response to dereference
    // below.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), c.csp);
    // Plain-text refusals always say nosniff.
    bool refused = c.status == 421 || c.status == 403;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), refused ? "nosniff" : c.nosniff);
    if (c.status == 500) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
      EXPECT_FALSE(res->has_header("X-Route"));
    }
    if (refused) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // A failed handler does not stop the server.
  auto again = client.Get("/ok");
  // No Host is given here, so httplib sends its own, which names the address and port it connects
  // to and passes the Host guard.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// curl as a separate process, optionally under another user id; prints the status.
std::string curlStatus(int port, const std::string& as_user) {
  // `as_user` is shell text put in front of curl; when it is empty, the shell ignores the leading
  // space. The body goes to /dev/null, so a served request yields just "200". Standard error is
  // merged in, so a missing tool shows up in the returned text and thus in the failed comparison.
  std::string cmd =
      as_user + " curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
      "/ok 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  // This text equals no status, so the caller's comparison fails and shows the reason.
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What a listener is built with is what its answers carry: the web app's policy lets it
// frame the dashboards' origin, and a served request must not fall back to the default.
TEST(GuardTest, AServedAnswerCarriesTheListenersOwnPolicy) {
  // The default policy plus one directive, so an answer that fell back to the default would not
  // compare equal.
  const std::string own = std::string(kDefaultCSP) + "; frame-ancestors 'none'";
  GuardedServer server(own);
  httplib::Client client("127.0.0.1", server.port);
  auto res = client.Get("/ok", {{"Host", "127.0.0.1:" + std::to_string(server.port)}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), own);
  // The sandboxed route keeps its own.
  res = client.Get("/api/servers/a/resources",
                   {{"Host", "127.0.0.1:" + std::to_string(server.port)}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox");
}

TEST(GuardTest, RequestFromAnotherUserIsRefused) {
  // Switching to another user id takes root's privileges, so the test is skipped without them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
  GuardedServer server;
  // The control run: it shows that curl and the server work together, so the result below comes
  // from the change of user.
  EXPECT_EQ(curlStatus(server.port, ""), "200");
  // The connection is closed as soon as it is accepted: no answer at all (curl's 000).
  EXPECT_EQ(curlStatus(server.port, "setpriv --reuid=65534 --regid=65534 --clear-groups"), "000");
}

// The same guard as a handler of its own, for a server that cannot check at accept.
TEST(GuardTest, TheStackChecksThePeerOwnerWhenGivenOne) {
  auto mux = std::make_shared<Router>();
  ASSERT_FALSE(mux->Handle("GET /ok", [](Request&, Response& res) { res.body = "ok"; }));
  // 1000 equals own_uid and is served with 200; 2000 differs and gets 403.
  for (uid_t owner : {uid_t(1000), uid_t(2000)}) {
    SecurityOptions options;
    options.port = 8080;
    options.own_uid = 1000;
    // No socket stands behind the hand-made Request, so a fixed owner takes the place of the
    // kernel lookup.
    options.peer_owner = [owner](const Request&) -> base::Result<uid_t> { return owner; };
    // The router is needed twice: as `mux` to find the pattern that decides the policy, and inside
    // the last handler to serve the request.
    Handler h =
        SecurityStack(options, mux, [&](Request& req, Response& res) { mux->Serve(req, res); });
    // A GET without Origin, whose Host names options.port, passes the other guards, so the status
    // depends on the owner alone.
    Request req;
    req.method = "GET";
    req.raw_path = "/ok";
    req.headers.emplace("Host", "localhost:8080");
    Response res;
    h(req, res);
    EXPECT_EQ(res.status, owner == 1000 ? 200 : 403);
  }
}

// A client socket connected to a listener of our own, both ends known.
struct Connected {
  // UniqueFd closes the sockets with the struct, so a test must hold it for as long as it needs
  // the connection or the port.
  base::UniqueFd listener, client;
  int server_port = 0, client_port = 0;
};

// Nothing calls accept: the kernel completes the handshake for a listening socket by itself, so
// connect succeeds while the connection still waits in the queue.
Connected connectLoopback() {
  Connected c;
  c.listener.Reset(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so bind picks a free port. The getsockname below writes that port into
  // `addr`, which connect then uses as its target.
  EXPECT_EQ(::bind(c.listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(c.listener.Get(), 1), 0);
  EXPECT_EQ(::getsockname(c.listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  c.server_port = ntohs(addr.sin_port);
  c.client.Reset(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(::connect(c.client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in mine{};
  // getsockname overwrites the length, so it is set again for the second call.
  len = sizeof mine;
  EXPECT_EQ(::getsockname(c.client.Get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  c.client_port = ntohs(mine.sin_port);
  return c;
}

// Requests get threads while they are served; once every connection has closed and
// the threads have sat idle, the server holds only its own two (serving, listening).
TEST(ServerTest, AnIdleServerHoldsNoRequestThreads) {
  (void)base::WithTimeout(base::Context::Background(), 1s);  // the process's timer thread
  // Counted after the timer thread exists, or that thread would later look like one of the
  // server's.
  const int before = base::testing::ProcessThreads();
  GuardedServer server;
  {
    // Eight clients at once send three requests each, 24 in all. Joining them inside this block
    // makes sure that their own threads and connections are gone before the count below.
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", server.port);
        client.set_connection_timeout(5s);
        client.set_read_timeout(10s);
        for (int j = 0; j < 3; ++j) {
          auto res = client.Get("/ok", {{"Host", "127.0.0.1:" + std::to_string(server.port)}});
          EXPECT_TRUE(res && res->status == 200);
        }
      });
    for (std::thread& t : clients) t.join();
  }
  // Threads leave only after some idle time, so the loop polls for up to 20 s and stops as soon as
  // the count is low enough. The check after it decides.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (base::testing::ProcessThreads() > before + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(base::testing::ProcessThreads(), before + 2);
}

// The listening socket in `taken` holds the port, so opening the same one fails and the ephemeral
// fallback must step in.
TEST(ListenerTest, ATakenPortFallsBackToAnEphemeralOne) {
  Connected taken = connectLoopback();
  auto listener = ProvideHTTPListener(base::Context::Background(),
                                      "127.0.0.1:" + std::to_string(taken.server_port));
  ASSERT_TRUE(listener) << listener.error().Message();
  int port = ListenerPort(*listener->listener);
  EXPECT_NE(port, taken.server_port);
  EXPECT_GT(port, 0);
  listener->close();
  listener->close();  // harmless when repeated
}

// Only SO_REUSEADDR: a second listener of the same port, in this process or another,
// never shares it.
TEST(ListenerTest, ASecondListenerOfOurOwnPortFallsBack) {
  auto first = ProvideHTTPListener(base::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().Message();
  int port = ListenerPort(*first->listener);
  // `first` must still be open here, since that is what makes the port taken.
  auto second =
      ProvideHTTPListener(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(ListenerPort(*second->listener), port);
  first->close();
  second->close();
}

// Both lookups take the peer's end first and the server's end second. The client socket was
// created by this process, so its owner is the effective user id.
TEST(PeerOwnerTest, BothSourcesFindOurOwnSocket) {
  Connected c = connectLoopback();
  auto diag = PeerOwnerFromSockDiag("127.0.0.1", c.client_port, "127.0.0.1", c.server_port);
  ASSERT_TRUE(diag) << diag.error().Message();
  EXPECT_EQ(*diag, ::geteuid());
  auto proc = PeerOwnerFromProcNet("127.0.0.1", c.client_port, "127.0.0.1", c.server_port);
  ASSERT_TRUE(proc) << proc.error().Message();
  EXPECT_EQ(*proc, ::geteuid());
}

// A lookup without a match must come back as an error: any made-up uid would be compared with our
// own as if it were real.
TEST(PeerOwnerTest, AnUnknownPairOrAddressIsAnError) {
  Connected c = connectLoopback();
  // The pair the other way round is the server's accepted end, not yet accepted here
  // and never this port pair in the peer's direction.
  EXPECT_FALSE(LoopbackPeerOwner("127.0.0.1", c.server_port, "127.0.0.1", c.server_port));
  // Text that does not parse as an address must fail as well, even though the server port is real.
  EXPECT_FALSE(LoopbackPeerOwner("not-an-address", 1, "127.0.0.1", c.server_port));
}

}  // namespace
}  // namespace qov::httpserver
