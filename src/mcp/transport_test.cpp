#include "mcp/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/channel.h"
#include "mcp/client.h"
#include "mcp/peer.h"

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
