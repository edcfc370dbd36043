// The web server's connection layer against raw sockets on 127.0.0.1: what a client
// that misbehaves on the wire gets, and what the server holds meanwhile.
#include "httpserver/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/signal.h"
#include "httpserver/server.h"
#include "supervisor/service.h"

namespace qov::httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the routes of the test server saw.
struct Seen {
  std::atomic<int> echo_runs{0};
  std::atomic<int> slow_started{0};
  std::atomic<int> slow_cancelled{0};
  std::mutex mu;
  std::set<int> ports;  // guarded by mu: the client ports requests came from
  // Lets the handlers that ignore their context end (tests release it at the end).
  base::Signal release;
};

std::shared_ptr<Router> testRouter(std::shared_ptr<Seen> seen) {
  auto mux = std::make_shared<Router>();
  EXPECT_FALSE(mux->Handle("GET /ok", [seen](Request& req, Response& res) {
    {
      std::lock_guard lock(seen->mu);
      seen->ports.insert(req.remote_port);
    }
    res.SetHeader("Content-Type", "text/plain");
    res.body = "ok";
  }));
  EXPECT_FALSE(mux->Handle("POST /echo", [seen](Request& req, Response& res) {
    ++seen->echo_runs;
    res.body = std::to_string(req.body.size());
  }));
  // n bytes of the alphabet, from a given letter on.
  EXPECT_FALSE(mux->Handle("GET /bytes", [](Request& req, Response& res) {
    const size_t n = std::stoul(req.Query("n"));
    for (size_t i = 0; i < n; ++i) res.body += static_cast<char>('a' + (i + n) % 26);
  }));
  // Runs until its request is cancelled (or, at the latest, 20 s).
  EXPECT_FALSE(mux->Handle("GET /slow", [seen](Request& req, Response& res) {
    ++seen->slow_started;
    if (req.ctx.WaitFor(20s)) ++seen->slow_cancelled;
    res.body = "slow";
  }));
  // Ignores its context: takes the time the query asks for, or until released.
  EXPECT_FALSE(mux->Handle("GET /busy", [seen](Request& req, Response& res) {
    ++seen->slow_started;
    auto ms = std::chrono::milliseconds(std::stoi(req.Query("ms")));
    auto wait = base::WithTimeout(base::Context::Background(), ms);
    (void)seen->release.Wait(wait.ctx);
    res.body = "done";
  }));
  return mux;
}

HTTPServerLimits quickLimits() {
  HTTPServerLimits limits;
  limits.header_timeout = 300ms;
  limits.read_timeout = 2s;
  limits.write_timeout = 2s;
  limits.idle_timeout = 2s;
  limits.shutdown_grace = 2s;
  return limits;
}

// An HTTPServer on an ephemeral port with the routes above, served on a thread of its
// own until Shutdown (or the end of the test).
class TestServer {
 public:
  explicit TestServer(HTTPServerLimits limits = quickLimits()) : seen(std::make_shared<Seen>()) {
    auto listener = ProvideHTTPListener(base::Context::Background(), "127.0.0.1:0");
    EXPECT_TRUE(listener) << listener.error().Message();
    port = ListenerPort(*listener->listener);
    close_ = listener->close;
    server_ = std::make_unique<HTTPServer>(listener->listener, testRouter(seen), nullptr,
                                           logging::Default(), limits);
    auto c = base::WithCancel(base::Context::Background());
    cancel_ = c.cancel;
    thread_ = std::thread([this, ctx = c.ctx] {
      base::Error err = supervisor::ServeToEnd(*server_, ctx);
      std::lock_guard lock(mu_);
      served_ = err;
      ended_ = Clock::now();
      done_.Close();
    });
  }
  ~TestServer() {
    seen->release.Close();
    (void)Shutdown();
    close_();
  }

  // Ends the context and waits for Serve to return; gives what it returned.
  base::Error Shutdown() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return served_;
  }
  base::CancelFunc cancel() const { return cancel_; }
  const base::Signal& Done() const { return done_; }

  int port = 0;
  std::shared_ptr<Seen> seen;

 private:
  std::unique_ptr<HTTPServer> server_;
  std::function<void()> close_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  base::Error served_;       // guarded by mu_
  Clock::time_point ended_;  // guarded by mu_
  base::Signal done_;
};

base::UniqueFd dial(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// Reads until `until` says it has enough, the peer closes, or `timeout` passes.
struct Read {
  std::string data;
  bool closed = false;  // the server closed (or reset) the connection
};
Read readFor(int fd, std::chrono::milliseconds timeout,
             const std::function<bool(const std::string&)>& until = nullptr) {
  Read r;
  auto deadline = Clock::now() + timeout;
  while (!(until && until(r.data))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.data.append(buf, n);
  }
  return r;
}

// The number of whole answers in `data` (each with a Content-Length).
size_t answers(const std::string& data, bool head = false) {
  size_t count = 0, at = 0;
  while (true) {
    size_t end = data.find("\r\n\r\n", at);
    if (end == std::string::npos) return count;
    size_t cl = data.find("Content-Length: ", at);
    size_t len = 0;
    if (cl != std::string::npos && cl < end) len = std::stoul(data.substr(cl + 16));
    if (!head && data.size() < end + 4 + len) return count;
    at = end + 4 + (head ? 0 : len);
    ++count;
  }
}

// One request and its answer on a connection of its own.
Read roundTrip(int port, const std::string& request, std::chrono::milliseconds timeout = 5s) {
  base::UniqueFd fd = dial(port);
  EXPECT_TRUE(sendAll(fd.Get(), request));
  return readFor(fd.Get(), timeout, [](const std::string& d) { return answers(d) >= 1; });
}

std::string get(int port, std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n" + std::string(extra) + "\r\n";
}

int statusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

TEST(ConnTest, AHeadThatTricklesInIsCutOffAtTheHeaderLimit) {
  TestServer server;
  base::UniqueFd fd = dial(server.port);
  auto start = Clock::now();
  ASSERT_TRUE(sendAll(fd.Get(), "GET /ok HTTP/1.1\r\n"));
  // One header line every 100 ms, never the blank line: 3 s worth if nobody stops it.
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    Read r = readFor(fd.Get(), 100ms);
    closed = r.closed;
    if (!closed && !sendAll(fd.Get(), "X-Line-" + std::to_string(i) + ": v\r\n")) closed = true;
  }
  auto took = Clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
  // The server is no worse for it.
  EXPECT_EQ(statusOf(roundTrip(server.port, get(server.port, "/ok")).data), 200);
}

TEST(ConnTest, AConnectionThatSendsNothingIsClosedAtTheHeaderLimit) {
  TestServer server;
  base::UniqueFd fd = dial(server.port);
  auto start = Clock::now();
  Read r = readFor(fd.Get(), 3s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST(ConnTest, AnOversizedContentLengthIsRefusedBeforeTheBody) {
  TestServer server;
  base::UniqueFd fd = dial(server.port);
  std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                     "\r\nX-QOV-Request: 1\r\nContent-Length: 536870912\r\n\r\n";
  ASSERT_TRUE(sendAll(fd.Get(), head));
  // The answer comes with no byte of the body sent.
  Read r = readFor(fd.Get(), 3s, [](const std::string& d) { return answers(d) >= 1; });
  EXPECT_EQ(statusOf(r.data), 413);
  EXPECT_NE(r.data.find("request body too large\n"), std::string::npos);
  EXPECT_NE(r.data.find("Connection: close"), std::string::npos);
  // The server does not wait for the 512 MiB: the client's sending fails long before.
  ::fcntl(fd.Get(), F_SETFL, O_NONBLOCK);
  std::string chunk(1 << 20, 'x');
  size_t sent = 0;
  auto until = Clock::now() + 5s;
  while (Clock::now() < until && sent < (64u << 20)) {
    ssize_t n = ::send(fd.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    break;  // reset or closed by the server
  }
  EXPECT_LT(sent, 64u << 20);
  EXPECT_EQ(server.seen->echo_runs.load(), 0);
}

TEST(ConnTest, AGuardRefusesBeforeTheBodyIsRead) {
  TestServer server;
  // No X-QOV-Request: 403 at once, though the body never comes.
  Read r = roundTrip(server.port,
                     "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                         "\r\nContent-Length: 1000\r\n\r\n");
  EXPECT_EQ(statusOf(r.data), 403);
  EXPECT_TRUE(r.data.ends_with("\r\n\r\nforbidden\n"));
  // A foreign Host: 421, also before the body.
  r = roundTrip(server.port,
                "POST /echo HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000\r\n\r\n");
  EXPECT_EQ(statusOf(r.data), 421);
  EXPECT_EQ(server.seen->echo_runs.load(), 0);
}

TEST(ConnTest, AChunkedBodyGrowingPastTheCapIsCutOff) {
  TestServer server;
  base::UniqueFd fd = dial(server.port);
  ASSERT_TRUE(
      sendAll(fd.Get(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                            "\r\nX-QOV-Request: 1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  int sent = 0;
  Read r;
  // 64 KiB at a time, at most 4 MiB, and never the last chunk: a server that waited for
  // the body's end before looking at its size would never answer. The 1 MiB cap is
  // passed after 17.
  for (; sent < 64; ++sent) {
    if (!sendAll(fd.Get(), chunk)) break;
    r = readFor(fd.Get(), 20ms, [](const std::string& d) { return answers(d) >= 1; });
    if (!r.data.empty() || r.closed) break;
  }
  if (r.data.empty())
    r = readFor(fd.Get(), 2s, [](const std::string& d) { return answers(d) >= 1; });
  EXPECT_EQ(statusOf(r.data), 413);
  EXPECT_GE(sent, 16);
  EXPECT_EQ(server.seen->echo_runs.load(), 0);
}

TEST(ConnTest, BodiesWithinTheCapReachTheRoute) {
  TestServer server;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
  // Sized, chunked, and sized after a 100-continue.
  Read r = roundTrip(server.port, "POST /echo HTTP/1.1\r\n" + host +
                                      "X-QOV-Request: 1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(r.data.ends_with("\r\n\r\n5")) << r.data;
  r = roundTrip(server.port, "POST /echo HTTP/1.1\r\n" + host +
                                 "X-QOV-Request: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_TRUE(r.data.ends_with("\r\n\r\n7")) << r.data;
  base::UniqueFd fd = dial(server.port);
  ASSERT_TRUE(sendAll(fd.Get(), "POST /echo HTTP/1.1\r\n" + host +
                                    "X-QOV-Request: 1\r\nExpect: 100-continue\r\n"
                                    "Content-Length: 1048576\r\n\r\n"));
  Read cont =
      readFor(fd.Get(), 2s, [](const std::string& d) { return d.find("\r\n\r\n") != d.npos; });
  EXPECT_EQ(cont.data, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sendAll(fd.Get(), std::string(1048576, 'b')));
  r = readFor(fd.Get(), 5s, [](const std::string& d) { return answers(d) >= 1; });
  EXPECT_TRUE(r.data.ends_with("\r\n\r\n1048576")) << r.data;
  EXPECT_EQ(server.seen->echo_runs.load(), 3);
}

TEST(ConnTest, MalformedRequestsGetTheirStatusAndTheConnectionCloses) {
  TestServer server;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"http 2", "GET /ok HTTP/2.0\r\n" + host + "\r\n", 505},
      {"header without colon", "GET /ok HTTP/1.1\r\n" + host + "Broken\r\n\r\n", 400},
      {"differing lengths",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"unknown coding",
       "POST /echo HTTP/1.1\r\n" + host + "X-QOV-Request: 1\r\nTransfer-Encoding: br\r\n\r\n", 501},
      {"head too large",
       "GET /ok HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"no end of head past the cap", "GET /ok HTTP/1.1\r\nX-Big: " + std::string(70000, 'a'), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = dial(server.port);
    (void)sendAll(fd.Get(), c.request);
    Read r = readFor(fd.Get(), 3s);  // to the close
    EXPECT_EQ(statusOf(r.data), c.status) << r.data.substr(0, 200);
    EXPECT_NE(r.data.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(r.closed);
  }
}

TEST(ConnTest, OneConnectionServesManyRequests) {
  TestServer server;
  base::UniqueFd fd = dial(server.port);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(sendAll(fd.Get(), get(server.port, "/ok")));
    Read r = readFor(fd.Get(), 2s, [](const std::string& d) { return answers(d) >= 1; });
    ASSERT_EQ(statusOf(r.data), 200) << i;
    ASSERT_NE(r.data.find("Keep-Alive: timeout=2\r\n"), std::string::npos);
    ASSERT_TRUE(r.data.ends_with("\r\n\r\nok"));
  }
  std::lock_guard lock(server.seen->mu);
  EXPECT_EQ(server.seen->ports.size(), 1u);
}

// A connection keeps its answer buffer from one answer to the next (when small): each
// answer is whole and only its own, whatever the size of the one before.
TEST(ConnTest, AnswersOfEverySizeFollowOneAnotherOnOneConnection) {
  TestServer server;
  base::UniqueFd fd = dial(server.port);
  for (size_t n : {10, 40000, 3, 16384, 0, 16500, 200000, 7, 1}) {
    ASSERT_TRUE(sendAll(fd.Get(), get(server.port, "/bytes?n=" + std::to_string(n))));
    Read r = readFor(fd.Get(), 3s, [n](const std::string& d) {
      const size_t head = d.find("\r\n\r\n");
      return head != std::string::npos && d.size() >= head + 4 + n;
    });
    std::string body;
    for (size_t i = 0; i < n; ++i) body += static_cast<char>('a' + (i + n) % 26);
    ASSERT_EQ(statusOf(r.data), 200) << n;
    EXPECT_NE(r.data.find("Content-Length: " + std::to_string(n) + "\r\n"), std::string::npos) << n;
    EXPECT_EQ(r.data.substr(r.data.find("\r\n\r\n") + 4), body) << n;
  }
}

// With the server's own limits a kept connection waits 120 s for its next request,
// well past the few seconds browsers and clients are used to losing it after.
TEST(ConnTest, AKeptConnectionWaitsForItsNextRequest) {
  TestServer server{HTTPServerLimits{}};
  base::UniqueFd fd = dial(server.port);
  ASSERT_TRUE(sendAll(fd.Get(), get(server.port, "/ok")));
  Read first = readFor(fd.Get(), 2s, [](const std::string& d) { return answers(d) >= 1; });
  EXPECT_EQ(statusOf(first.data), 200);
  EXPECT_NE(first.data.find("Keep-Alive: timeout=120\r\n"), std::string::npos);
  Read quiet = readFor(fd.Get(), 3500ms);
  EXPECT_FALSE(quiet.closed);
  ASSERT_TRUE(sendAll(fd.Get(), get(server.port, "/ok")));
  Read second = readFor(fd.Get(), 2s, [](const std::string& d) { return answers(d) >= 1; });
  EXPECT_EQ(statusOf(second.data), 200);
  std::lock_guard lock(server.seen->mu);
  EXPECT_EQ(server.seen->ports.size(), 1u);
}

TEST(ConnTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server;
  base::UniqueFd fd = dial(server.port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
  ASSERT_TRUE(sendAll(fd.Get(), "POST /echo HTTP/1.1\r\n" + host +
                                    "X-QOV-Request: 1\r\nContent-Length: 3\r\n\r\nabc" +
                                    get(server.port, "/nowhere") + get(server.port, "/ok") +
                                    "POST /echo HTTP/1.1\r\n" + host +
                                    "X-QOV-Request: 1\r\nContent-Length: 1\r\n\r\nz"));
  Read r = readFor(fd.Get(), 3s, [](const std::string& d) { return answers(d) >= 4; });
  ASSERT_EQ(answers(r.data), 4u) << r.data;
  size_t a = r.data.find("\r\n\r\n3HTTP/1.1 404");
  size_t b = r.data.find("404 page not found\nHTTP/1.1 200");
  size_t c = r.data.find("\r\n\r\nokHTTP/1.1 200");
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  EXPECT_NE(c, std::string::npos);
  EXPECT_TRUE(r.data.ends_with("\r\n\r\n1"));
}

TEST(ConnTest, ClosingAndHttp10) {
  TestServer server;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"1.1 default", get(server.port, "/ok"), true},
      {"1.1 close", get(server.port, "/ok", "Connection: close\r\n"), false},
      {"1.0 default", "GET /ok HTTP/1.0\r\n" + host + "\r\n", false},
      {"1.0 keep-alive", "GET /ok HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = dial(server.port);
    ASSERT_TRUE(sendAll(fd.Get(), c.request));
    Read r = readFor(fd.Get(), 1s);  // to the close, or a second of quiet
    EXPECT_EQ(statusOf(r.data), 200);
    EXPECT_EQ(r.closed, !c.kept);
    EXPECT_EQ(r.data.find("Connection: close") != std::string::npos, !c.kept);
  }
}

TEST(ConnTest, HeadGetsTheHeadersAlone) {
  TestServer server;
  base::UniqueFd fd = dial(server.port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
  ASSERT_TRUE(sendAll(fd.Get(), "HEAD /ok HTTP/1.1\r\n" + host + "\r\n" + get(server.port, "/ok")));
  Read r = readFor(fd.Get(), 2s, [](const std::string& d) { return d.ends_with("\r\n\r\nok"); });
  // The HEAD answer says the GET's length, and the next answer follows right after it.
  size_t second = r.data.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << r.data;
  std::string first = r.data.substr(0, second);
  EXPECT_TRUE(first.ends_with("\r\n\r\n"));
  EXPECT_NE(first.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_TRUE(r.data.ends_with("\r\n\r\nok"));
}

TEST(ConnTest, AClientThatGoesAwayCancelsItsRequest) {
  TestServer server;
  struct Case {
    std::string name;
    bool reset;
  };
  for (const Case& c : {Case{"close", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.name);
    int before = server.seen->slow_cancelled.load();
    int started = server.seen->slow_started.load();
    {
      base::UniqueFd fd = dial(server.port);
      ASSERT_TRUE(sendAll(fd.Get(), get(server.port, "/slow")));
      auto until = Clock::now() + 5s;
      while (server.seen->slow_started.load() == started && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
      ASSERT_GT(server.seen->slow_started.load(), started);
      if (c.reset) {
        linger l{1, 0};  // close with a reset
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    }
    auto until = Clock::now() + 5s;
    while (server.seen->slow_cancelled.load() == before && Clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.seen->slow_cancelled.load(), before + 1);
  }
  // Without the client leaving, the same route runs on (it is not cancelled by the
  // half-second here).
  base::UniqueFd fd = dial(server.port);
  int before = server.seen->slow_cancelled.load();
  ASSERT_TRUE(sendAll(fd.Get(), get(server.port, "/slow")));
  EXPECT_FALSE(readFor(fd.Get(), 500ms).closed);
  EXPECT_EQ(server.seen->slow_cancelled.load(), before);
}

TEST(ConnTest, ShutdownLetsARunningRequestFinishWithinTheGrace) {
  TestServer server;
  base::UniqueFd busy = dial(server.port);
  base::UniqueFd idle = dial(server.port);
  ASSERT_TRUE(sendAll(idle.Get(), get(server.port, "/ok")));
  ASSERT_EQ(
      statusOf(readFor(idle.Get(), 2s, [](const std::string& d) { return answers(d) >= 1; }).data),
      200);
  ASSERT_TRUE(sendAll(busy.Get(), get(server.port, "/busy?ms=400")));
  auto until = Clock::now() + 5s;
  while (server.seen->slow_started.load() == 0 && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto start = Clock::now();
  server.cancel()();
  // The idle connection closes at once; the running request is answered, then closed.
  Read closed = readFor(idle.Get(), 1s);
  EXPECT_TRUE(closed.closed);
  EXPECT_LT(Clock::now() - start, 300ms);
  Read r = readFor(busy.Get(), 3s);
  EXPECT_EQ(statusOf(r.data), 200);
  EXPECT_TRUE(r.data.ends_with("\r\n\r\ndone"));
  EXPECT_NE(r.data.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(server.Shutdown());
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST(ConnTest, ARequestRunningPastTheGraceGivesTheDeadlineError) {
  HTTPServerLimits limits = quickLimits();
  limits.shutdown_grace = 300ms;
  TestServer server(limits);
  base::UniqueFd busy = dial(server.port);
  ASSERT_TRUE(sendAll(busy.Get(), get(server.port, "/busy?ms=10000")));
  auto until = Clock::now() + 5s;
  while (server.seen->slow_started.load() == 0 && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto start = Clock::now();
  base::Error err = server.Shutdown();
  EXPECT_EQ(err.Message(), "httpserver: shutdown: context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 2s);
  // Its connection is gone with the server; the handler ends when released.
  EXPECT_TRUE(readFor(busy.Get(), 1s).closed);
}

TEST(ConnTest, BeyondTheConnectionCapTheLongestIdleGoes) {
  HTTPServerLimits limits = quickLimits();
  limits.max_connections = 4;
  limits.header_timeout = 5s;
  TestServer server(limits);
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(dial(server.port));
    std::this_thread::sleep_for(20ms);  // so that the first is the longest idle
  }
  // A fifth gets served; the oldest idle one was closed to make room.
  EXPECT_EQ(statusOf(roundTrip(server.port, get(server.port, "/ok")).data), 200);
  EXPECT_TRUE(readFor(idle[0].Get(), 1s).closed);
  // With every place taken by a running request, a newcomer is closed unanswered.
  std::vector<base::UniqueFd> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(dial(server.port));
    ASSERT_TRUE(sendAll(busy.back().Get(), get(server.port, "/busy?ms=3000")));
  }
  auto until = Clock::now() + 5s;
  while (server.seen->slow_started.load() < 4 && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  Read refused = roundTrip(server.port, get(server.port, "/ok"), 1s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.data, "");
}

// A child process that drops to another user and holds `count` connections to the
// port, each having sent part of a head, until its pipe closes. It writes how many of
// them the server had closed after a moment.
pid_t holdConnectionsAsAnotherUser(int port, int count, int* report_fd, int* hold_fd) {
  int report[2], hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      const char part[] = "GET /ok HTTP/1.1\r\nX-Slow: 1\r\n";
      (void)::send(fd, part, sizeof part - 1, MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    ::usleep(300 * 1000);
    int closed = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 1000) > 0 && ::recv(fd, &c, 1, 0) <= 0) ++closed;
    }
    (void)!::write(report[1], &closed, sizeof closed);
    char c;
    (void)!::read(hold[0], &c, 1);  // until the parent lets go
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  *report_fd = report[0];
  *hold_fd = hold[1];
  return pid;
}

TEST(ConnTest, ConnectionsOfAnotherUserAreClosedAtOnceAndHoldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TestServer server;
  int report_fd = -1, hold_fd = -1;
  pid_t child = holdConnectionsAsAnotherUser(server.port, 40, &report_fd, &hold_fd);
  ASSERT_GT(child, 0);
  base::UniqueFd report(report_fd), hold(hold_fd);
  int closed = -1;
  ASSERT_EQ(::read(report.Get(), &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
  EXPECT_EQ(closed, 40);
  // While the other user's process is still there, every request of ours answers at once.
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    EXPECT_EQ(statusOf(roundTrip(server.port, get(server.port, "/ok"), 2s).data), 200);
    EXPECT_LT(Clock::now() - start, 500ms);
  }
  hold.Reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ConnTest, TwoServersInOneProcessEachServeTheirOwnPort) {
  TestServer one, two;
  EXPECT_NE(one.port, two.port);
  EXPECT_EQ(statusOf(roundTrip(one.port, get(one.port, "/ok")).data), 200);
  EXPECT_EQ(statusOf(roundTrip(two.port, get(two.port, "/ok")).data), 200);
  // Each one's guard knows only its own port.
  EXPECT_EQ(statusOf(roundTrip(one.port, get(two.port, "/ok")).data), 421);
  std::lock_guard lock1(one.seen->mu), lock2(two.seen->mu);
  EXPECT_EQ(one.seen->ports.size(), 1u);
  EXPECT_EQ(two.seen->ports.size(), 1u);
}

}  // namespace
}  // namespace qov::httpserver
