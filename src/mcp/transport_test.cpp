#include "mcp/transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "base/channel.h"
#include "base/poller.h"
#include "base/signal.h"
#include "mcp/client.h"
#include "mcp/peer.h"
#include "testing/base.h"

namespace qov::mcp {
namespace {

using namespace std::chrono_literals;

base::Context testCtx() { return base::WithTimeout(base::Context::Background(), 20s).ctx; }

struct Pipes {
  Pipes() {
    EXPECT_EQ(pipe2(to_us, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_us, O_CLOEXEC), 0);
    conn = NewStreamConnection(to_us[0], from_us[1]);
  }
  ~Pipes() {
    conn.reset();
    if (to_us[1] >= 0) close(to_us[1]);
    close(from_us[0]);
  }
  void Feed(std::string_view bytes) {
    ASSERT_EQ(write(to_us[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  void EndInput() {
    close(to_us[1]);
    to_us[1] = -1;
  }
  int to_us[2];
  int from_us[2];
  std::unique_ptr<Connection> conn;
};

TEST(StreamConnection, FramesLinesAcrossPartialReads) {
  Pipes p;
  std::thread feeder([&] {
    p.Feed("{\"a\":");
    std::this_thread::sleep_for(5ms);
    p.Feed("1}\r\n\n  \n{\"b\":2}\n{\"c\":");
    p.Feed("3}");  // the last message has no newline
    p.EndInput();
  });
  EXPECT_EQ(p.conn->Read(testCtx()).value(), R"({"a":1})");  // CR dropped, blank lines skipped
  EXPECT_EQ(p.conn->Read(testCtx()).value(), R"({"b":2})");
  EXPECT_EQ(p.conn->Read(testCtx()).value(), R"({"c":3})");
  feeder.join();
  auto end = p.conn->Read(testCtx());
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kErrConnectionClosed));
}

TEST(StreamConnection, ReportsEveryReadThatBroughtBytesBeforeTheMessageIsWhole) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  base::Channel<bool> reads(16);
  auto conn = NewStreamConnection(in[0], out[1], {.on_read = [&] { (void)reads.TryOffer(true); }});
  std::thread reader([&] { EXPECT_EQ(conn->Read(testCtx()).value(), R"({"a":1})"); });
  ASSERT_EQ(write(in[1], "{\"a\":", 5), 5);
  EXPECT_TRUE(reads.Receive(testCtx()));  // half a message is a sign of life
  ASSERT_EQ(write(in[1], "1}\n", 3), 3);
  reader.join();
  EXPECT_TRUE(reads.TryReceive());
  conn.reset();
  close(in[1]);
  close(out[0]);
}

TEST(StreamConnection, LongAndTooLongLines) {
  int to_us[2], from_us[2];
  ASSERT_EQ(pipe2(to_us, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_us, O_CLOEXEC), 0);
  auto conn = NewStreamConnection(to_us[0], from_us[1], {.max_message_bytes = 100000});
  std::string big = "\"" + std::string(90000, 'x') + "\"";
  std::string huge = "\"" + std::string(300000, 'y') + "\"";
  std::thread feeder([&] {
    std::string all = big + "\n" + huge + "\n" + "{}\n";
    size_t off = 0;
    while (off < all.size()) {
      ssize_t n = write(to_us[1], all.data() + off, std::min<size_t>(4096, all.size() - off));
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    close(to_us[1]);
  });
  EXPECT_EQ(conn->Read(testCtx()).value(), big);
  auto too_long = conn->Read(testCtx());
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(base::Is(too_long.error(), kErrMessageTooLong));
  EXPECT_EQ(conn->Read(testCtx()).value(), "{}");  // reading goes on after it
  feeder.join();
  conn.reset();
  close(from_us[0]);
}

// A line over the limit is refused however it arrives: here it and the next one come
// whole in a single read.
TEST(StreamConnection, ATooLongLineThatArrivesInOneReadIsRefusedToo) {
  int to_us[2], from_us[2];
  ASSERT_EQ(pipe2(to_us, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_us, O_CLOEXEC), 0);
  const std::string all = std::string(300, 'z') + "\n{}\n";
  ASSERT_EQ(write(to_us[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
  close(to_us[1]);
  auto conn = NewStreamConnection(to_us[0], from_us[1], {.max_message_bytes = 256});
  auto too_long = conn->Read(testCtx());
  ASSERT_FALSE(too_long) << too_long.value().size() << " bytes passed the 256-byte limit";
  EXPECT_TRUE(base::Is(too_long.error(), kErrMessageTooLong));
  EXPECT_EQ(conn->Read(testCtx()).value(), "{}");
  conn.reset();
  close(from_us[0]);
}

TEST(StreamConnection, CloseInterruptsABlockedReadAndWrite) {
  Pipes p;
  std::thread reader([&] {
    auto r = p.conn->Read(testCtx());
    EXPECT_TRUE(!r && base::Is(r.error(), kErrConnectionClosed));
  });
  // Nobody reads from_us: the write fills the pipe and blocks until Close.
  std::thread writer([&] {
    std::string big(1 << 20, 'z');
    base::Error w = p.conn->Write(testCtx(), big);
    EXPECT_FALSE(w.Ok());
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(p.conn->Close().Ok());
  reader.join();
  writer.join();
}

TEST(StreamConnection, ContextEndsARead) {
  Pipes p;
  auto ctx = base::WithTimeout(base::Context::Background(), 20ms);
  auto r = p.conn->Read(ctx.ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded));
  p.Feed("{}\n");
  EXPECT_EQ(p.conn->Read(testCtx()).value(), "{}");  // still usable
}

TEST(StreamConnection, WriteToAGoneReaderFailsWithoutKillingTheProcess) {
  Pipes p;
  close(p.from_us[0]);
  p.from_us[0] = open("/dev/null", O_RDONLY);  // keep the destructor's close harmless
  base::Error w = p.conn->Write(testCtx(), "{}");
  ASSERT_FALSE(w.Ok());
  EXPECT_TRUE(base::Is(w, kErrConnectionClosed));
}

// Our client against a scripted server end: notifications before the initialize answer,
// garbage, and answers to unknown ids are survived; the server's exit ends the session.
// The client wrote its last requests and closed its end: each is still answered, the
// last line without its newline too, and a handler's own call fails at once instead of
// waiting for an answer that cannot come.
// Waits for `signal` with the tests' patience; false when it never came.
bool cameInTime(const base::Signal& signal) { return !signal.Wait(testCtx()); }

void expectNoMessageYet(Connection& conn) {
  auto r = conn.TryRead();
  ASSERT_FALSE(r) << *r;
  EXPECT_TRUE(base::Is(r.error(), kErrNoMessageYet)) << r.error().Message();
}

TEST(StreamConnection, AnArmedReaderIsToldOfEachArrivalAndOfTheEnd) {
  Pipes p;
  expectNoMessageYet(*p.conn);
  base::Signal first, second, third;
  ASSERT_TRUE(p.conn->ArmRead([&] { first.Close(); }));
  p.Feed("{\"a\":");
  ASSERT_TRUE(cameInTime(first));
  expectNoMessageYet(*p.conn);  // half a message is not one
  ASSERT_TRUE(p.conn->ArmRead([&] { second.Close(); }));
  p.Feed("1}\n{\"b\":2}\n");
  ASSERT_TRUE(cameInTime(second));
  EXPECT_EQ(p.conn->TryRead().value(), R"({"a":1})");
  EXPECT_EQ(p.conn->TryRead().value(), R"({"b":2})");
  expectNoMessageYet(*p.conn);
  ASSERT_TRUE(p.conn->ArmRead([&] { third.Close(); }));
  p.EndInput();
  ASSERT_TRUE(cameInTime(third));
  auto end = p.conn->TryRead();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kErrConnectionClosed));
}

TEST(StreamConnection, CloseTellsTheArmedReaderAndArmingAfterItAnswersAtOnce) {
  Pipes p;
  base::Signal told, again;
  ASSERT_TRUE(p.conn->ArmRead([&] { told.Close(); }));
  ASSERT_FALSE(p.conn->Close());
  EXPECT_TRUE(told.Closed()) << "Close returned before telling the armed reader";
  auto r = p.conn->TryRead();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrConnectionClosed));
  ASSERT_TRUE(p.conn->ArmRead([&] { again.Close(); }));
  EXPECT_TRUE(again.Closed());
}

TEST(StreamConnection, ADescriptorEpollCannotWatchIsReadByWaiting) {
  char path[] = "/tmp/qov-stream-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  const std::string text = "{\"x\":1}\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  auto conn = NewStreamConnection(fd, out[1]);
  EXPECT_FALSE(conn->ArmRead([] { ADD_FAILURE() << "a regular file was watched"; }));
  EXPECT_EQ(conn->Read(testCtx()).value(), R"({"x":1})");
  auto end = conn->Read(testCtx());
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kErrConnectionClosed));
  conn.reset();
  close(out[0]);
}

TEST(InMemoryPair, AnArmedReaderIsToldOfAWriteAndOfClose) {
  auto [a, b] = NewInMemoryPair();
  expectNoMessageYet(*b);
  base::Signal wrote, closed;
  ASSERT_TRUE(b->ArmRead([&] { wrote.Close(); }));
  ASSERT_FALSE(a->Write(testCtx(), "one"));
  EXPECT_TRUE(wrote.Closed());
  EXPECT_EQ(b->TryRead().value(), "one");
  ASSERT_TRUE(b->ArmRead([&] { closed.Close(); }));
  ASSERT_FALSE(a->Close());
  EXPECT_TRUE(closed.Closed());
  auto end = b->TryRead();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kErrConnectionClosed));
}

// Sessions over streams and in-memory pairs are read by pooled threads while messages
// come; once they are quiet, none of them holds a thread, however many there are.
TEST(Peer, QuietSessionsHoldNoThreads) {
  (void)testCtx();  // the process's timer thread
  {
    // The poller's thread, made by its first watch, stays.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    auto id = base::Poller::Shared().Add(fds[0], [](uint32_t) {});
    ASSERT_TRUE(id);
    base::Poller::Shared().Remove(*id);
    close(fds[0]);
    close(fds[1]);
  }
  // Threads of the tests before this one (a server's, a pool's) may still be ending: the
  // count is taken once it holds still.
  auto settled = [] {
    int now = base::testing::ProcessThreads();
    for (int same = 0; same < 5;) {
      std::this_thread::sleep_for(20ms);
      const int next = base::testing::ProcessThreads();
      same = next == now ? same + 1 : 0;
      now = next;
    }
    return now;
  };
  const int before = settled();
  Peer::Handlers serving;
  serving.ordered = [](const Message&) { return true; };  // answered on the reader
  serving.request = [](const base::Context&, const Message&) -> base::Result<base::json::RawJson> {
    return base::json::RawJson("\"pong\"");
  };
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::shared_ptr<Peer>> callers;
  for (int i = 0; i < 16; ++i) {
    std::unique_ptr<Connection> ours, theirs;
    if (i % 2 == 0) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      ours = NewStreamConnection(sv[0], sv[0]);
      theirs = NewStreamConnection(sv[1], sv[1]);
    } else {
      std::tie(ours, theirs) = NewInMemoryPair();
    }
    auto server = Peer::New(std::move(theirs), serving, "server");
    auto client = Peer::New(std::move(ours), {}, "client");
    server->Start();
    client->Start();
    peers.push_back(server);
    callers.push_back(client);
  }
  for (int round = 0; round < 3; ++round)
    for (auto& client : callers)
      EXPECT_EQ(client->Call(testCtx(), "ping", "{}").value(), "\"pong\"");
  auto until = std::chrono::steady_clock::now() + 20s;
  int after = settled();
  while (after > before && std::chrono::steady_clock::now() < until) after = settled();
  EXPECT_LE(after, before) << "32 quiet sessions";
  for (auto& client : callers) EXPECT_EQ(client->Call(testCtx(), "ping", "{}").value(), "\"pong\"");
  for (auto& peer : callers) (void)peer->Close();
  for (auto& peer : peers) EXPECT_TRUE(base::Is(peer->Wait(testCtx()), kErrConnectionClosed));
  for (auto& peer : peers) (void)peer->Close();
}

// Whatever thread reads the session, every line gets its answer in order: one too long
// to keep, one that is not JSON, and the request after them.
TEST(Peer, EveryLineOfAWatchedStreamGetsItsAnswer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Peer::Handlers handlers;
  handlers.request = [](const base::Context&, const Message&) -> base::Result<base::json::RawJson> {
    return base::json::RawJson("\"pong\"");
  };
  auto peer =
      Peer::New(NewStreamConnection(sv[1], sv[1], {.max_message_bytes = 64}), handlers, "server");
  peer->Start();
  auto client = NewStreamConnection(sv[0], sv[0]);
  ASSERT_FALSE(
      client->Write(testCtx(), R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":")" +
                                   std::string(300000, 'x') + "\"}}"));
  ASSERT_FALSE(client->Write(testCtx(), "not json"));
  ASSERT_FALSE(client->Write(testCtx(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto line = client->Read(testCtx());
    ASSERT_TRUE(line) << line.error().Message();
    got.push_back(*line);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], R"({"jsonrpc":"2.0","id":2,"result":"pong"})");
  EXPECT_NE(got[1].find("Invalid Request: message too long"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("Parse error"), std::string::npos) << got[2];
  (void)peer->Close();
}

TEST(Peer, AnswersTheRequestsReadBeforeInputEnded) {
  Pipes p;
  std::shared_ptr<Peer> peer;
  Peer::Handlers handlers;
  handlers.request = [&](const base::Context& ctx,
                         const Message& msg) -> base::Result<base::json::RawJson> {
    std::this_thread::sleep_for(20ms);  // still working when the input ends
    if (msg.method == "ask") {
      auto r = peer->Call(ctx, "back", "{}");
      if (r) return base::json::RawJson("\"answered\"");
      return base::json::RawJson(base::json::String(r.error().Message()));
    }
    return base::json::RawJson("{}");
  };
  peer = Peer::New(std::move(p.conn), std::move(handlers), "test");
  p.Feed(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
         "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"ask"})"
         "\n"
         R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  p.EndInput();
  peer->Start();
  ASSERT_TRUE(base::Is(peer->Wait(testCtx()), kErrConnectionClosed));

  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p.from_us[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    if (std::string line = out.substr(start, nl - start); line.find("\"method\"") == line.npos)
      lines.push_back(line);  // the handler's own call, if it went out before the end was seen
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want{
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
      R"({"jsonrpc":"2.0","id":2,"result":"connection closed"})",
      R"({"jsonrpc":"2.0","id":3,"result":{}})",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want) << out;
  (void)peer->Close();
}

// A server's answer that cannot be decoded never leaves its call waiting: the call it
// names fails at once and the session goes on; with no id to read, the connection is
// taken for broken and every call fails as closed.
TEST(Peer, AnUndecodableAnswerFailsItsCallOrEndsTheSession) {
  Pipes p;
  Peer::Handlers handlers;
  handlers.server = "srv";
  auto peer = Peer::New(std::move(p.conn), std::move(handlers), "test");
  peer->Start();
  auto short_ctx = [] { return base::WithTimeout(base::Context::Background(), 3s).ctx; };
  // Answers the next request with `answer`, once it has gone out.
  auto answer_next = [&](std::string answer) {
    return std::thread([&p, answer] {
      char c;
      while (read(p.from_us[0], &c, 1) == 1 && c != '\n') {
      }
      p.Feed(answer + "\n");
    });
  };

  std::thread t =
      answer_next(R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"x"}})");
  auto first = peer->Call(short_ctx(), "a", "{}");
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "undecodable answer: malformed response");

  t = answer_next(R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  auto second = peer->Call(short_ctx(), "b", "{}");
  t.join();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, R"({"ok":true})");

  t = answer_next("this is not json");
  auto third = peer->Call(short_ctx(), "c", "{}");
  t.join();
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), kErrConnectionClosed)) << third.error().Message();
  base::Error why = peer->Wait(short_ctx());
  ASSERT_TRUE(why);
  EXPECT_TRUE(base::Is(why, kErrConnectionClosed));
  EXPECT_NE(why.Message().find("undecodable message: Parse error"), std::string::npos)
      << why.Message();
  (void)peer->Close();
}

TEST(ClientRawInput, SurvivesAMisbehavingServer) {
  auto [ours, theirs] = NewInMemoryPair();
  base::Channel<std::string> notes(8);
  ClientOptions co;
  co.info = {"c", "1", ""};
  co.on_log_message = [&](auto&, const base::json::RawJson& p) {
    (void)notes.TryOffer(std::string(p));
  };
  Client client(std::move(co));
  std::thread fake([&, conn = theirs.get()] {
    auto init = conn->Read(testCtx());
    ASSERT_TRUE(init);
    auto msg = DecodeMessage(*init);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->method, "initialize");
    (void)conn->Write(
        testCtx(),
        R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"early"}})");
    (void)conn->Write(
        testCtx(),
        EncodeResult(
            msg->id,
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"9"}})"));
    EXPECT_EQ(DecodeMessage(conn->Read(testCtx()).value())->method, "notifications/initialized");
    (void)conn->Write(testCtx(), R"({"jsonrpc":"2.0","id":12345,"result":{}})");
    auto ping = DecodeMessage(conn->Read(testCtx()).value());
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->method, "ping");
    (void)conn->Write(testCtx(), EncodeResult(ping->id, "{}"));
    // A line that is no message and names no call: the client takes the stream for
    // broken, and the call it is waiting for fails as closed.
    (void)conn->Write(testCtx(), "%%% garbage");
    (void)conn->Read(testCtx());
    (void)conn->Close();
  });
  ConnectionTransport t(std::move(ours));
  auto s = client.Connect(testCtx(), t);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Initialize().protocol_version, "2025-06-18");
  EXPECT_EQ(notes.Receive(testCtx()).value(), R"({"level":"info","data":"early"})");
  EXPECT_TRUE((*s)->Ping(testCtx()).Ok());
  auto lost = (*s)->List(testCtx(), kListTools);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), kErrConnectionClosed));
  fake.join();
}

TEST(ClientRawInput, UnsupportedVersionFailsTheHandshake) {
  auto [ours, theirs] = NewInMemoryPair();
  std::thread fake([conn = theirs.get()] {
    auto msg = DecodeMessage(conn->Read(testCtx()).value());
    (void)conn->Write(
        testCtx(),
        EncodeResult(
            msg->id,
            R"({"protocolVersion":"1999-01-01","capabilities":{},"serverInfo":{"name":"old","version":"1"}})"));
  });
  ClientOptions co;
  co.info = {"c", "1", ""};
  Client client(std::move(co));
  ConnectionTransport t(std::move(ours));
  auto s = client.Connect(testCtx(), t);
  fake.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "server answered unsupported protocol version \"1999-01-01\"");
}

}  // namespace
}  // namespace qov::mcp
