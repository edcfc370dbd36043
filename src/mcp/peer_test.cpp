/*
 * Checks that a request's cancellation callback can wait on work that itself needs the peer. A
 * client and a server peer share an in-memory connection, the client's call is cancelled while the
 * server's handler is blocked, and the server's callback starts a thread that notifies the client
 * and waits for that send to end. The test passes if the notification reaches the client and the
 * send returned before the callback did.
 */
#include "mcp/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/signal.h"
#include "mcp/transport.h"

namespace qov::mcp {
namespace {

base::Context Within(std::chrono::seconds s) {
  return base::WithTimeout(base::Context::Background(), s).ctx;
}

// When the caller withdraws a request (notifications/cancelled), the request's context
// callbacks run with the peer free: one that sends through the peer, from another
// thread and while it still runs, gets its notification delivered.
TEST(Peer, AWithdrawnRequestsCallbacksRunWithThePeerFree) {
  auto [ours, theirs] = NewInMemoryPair();
  auto heard = std::make_shared<base::Channel<std::string>>(8);
  Peer::Handlers client_handlers;
  client_handlers.notification = [heard](const base::Context&, const Message& m) {
    (void)heard->TryOffer(m.method);
  };
  auto client = Peer::New(std::move(ours), std::move(client_handlers), "client");

  std::shared_ptr<Peer> server;
  auto started = std::make_shared<base::Signal>();
  std::atomic<bool> sent_meanwhile{false};
  auto callback_done = std::make_shared<base::Signal>();
  std::thread sender;
  Peer::Handlers server_handlers;
  server_handlers.request = [&](const base::Context& ctx,
                                const Message&) -> base::Result<base::json::RawJson> {
    // Held by shared pointer and captured by value, so the sending thread can still close it if
    // the callback has given up waiting and the handler has returned.
    auto sent = std::make_shared<base::Signal>();
    base::DoneCallback on_withdrawn = ctx.OnDone([&, sent] {
      sender = std::thread([&, sent] {
        (void)server->Notify(Within(std::chrono::seconds(10)), "notifications/message",
                             R"({"level":"info","data":"withdrawn"})");
        sent->Close();
      });
      // A false result from Wait means the signal closed within the limit. If sending needed
      // something held during the callback, this wait would run out and the flag would stay false.
      sent_meanwhile = !sent->Wait(Within(std::chrono::seconds(10)));
      callback_done->Close();
    });
    started->Close();
    ctx.Wait();  // until withdrawn
    on_withdrawn.Stop();
    return base::json::RawJson("{}");
  };
  server = Peer::New(std::move(theirs), std::move(server_handlers), "server");
  client->Start();
  server->Start();

  auto call = base::WithCancel(base::Context::Background());
  std::thread calling([&] { (void)client->Call(call.ctx, "tools/call", "{}"); });
  // Cancelling waits for this signal, which the handler closes after registering its callback, so
  // the withdrawal meets a handler already in place.
  EXPECT_FALSE(started->Wait(Within(std::chrono::seconds(10))));
  call.cancel();
  calling.join();

  auto got = heard->Receive(Within(std::chrono::seconds(30)));
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got.value_or(""), "notifications/message");
  EXPECT_FALSE(callback_done->Wait(Within(std::chrono::seconds(30))));
  EXPECT_TRUE(sent_meanwhile) << "the send waited for the cancel callback";
  (void)client->Close();
  (void)server->Close();
  // The thread exists only if the callback ran, hence the joinable check. It uses locals by
  // reference, so it must end before they do.
  if (sender.joinable()) sender.join();
}

}  // namespace
}  // namespace qov::mcp
