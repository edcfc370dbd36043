// Helpers shared by the lifecycle tests (header only; production code does not include it).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/context.h"
#include "lifecycle/health.h"
#include "lifecycle/server_service.h"
#include "lifecycle/session.h"
#include "lifecycle/state.h"
#include "mcp/client.h"
#include "mcp/server.h"

namespace qov::lifecycle::testing {

// Bounds every wait of a test, so that a fault fails the test instead of hanging it.
inline base::Context Patience(std::chrono::seconds s = std::chrono::seconds(30)) {
  return base::WithTimeout(base::Context::Background(), s).ctx;
}

// The client factory of the tests: identity only, no middleware.
inline std::unique_ptr<mcp::Client> NewTestClient() {
  mcp::ClientOptions options;
  options.info = {"qov", "0.0.0", ""};
  return std::make_unique<mcp::Client>(std::move(options));
}

// A real client session over an in-memory pair to a small server with one tool.
struct InMemoryServer {
  InMemoryServer() : server(serverOptions()) {
    mcp::JsonObject tool;
    tool.SetString("name", "ping_tool").Set("inputSchema", R"({"type":"object"})");
    (void)server.AddTool(tool, [](auto&, auto&) -> base::Result<mcp::JsonObject> {
      return mcp::TextResult("pong");
    });
  }
  // A new session each call (each over a pair of its own).
  ClientSessionPtr Connect() {
    auto [client_end, server_end] = mcp::NewInMemoryPair();
    server_sessions.push_back(server.Connect(std::move(server_end)));
    mcp::ConnectionTransport transport(std::move(client_end));
    auto session = NewTestClient()->Connect(Patience(), transport);
    EXPECT_TRUE(session) << session.error().Message();
    return session ? *session : nullptr;
  }
  static mcp::ServerOptions serverOptions() {
    mcp::ServerOptions o;
    o.info = {"in-memory", "1.0.0", ""};
    o.capabilities.tools = true;
    return o;
  }
  mcp::Server server;
  std::vector<std::shared_ptr<mcp::ServerSession>> server_sessions;
};

class CountingRestarter final : public RestartRequester {
 public:
  void RestartServer(std::string_view alias) override {
    ++count;
    (void)requests.TryOffer(std::string(alias));
  }
  std::atomic<int> count{0};
  base::Channel<std::string> requests{64};
};

// What the health observer does with the events, as far as these tests need: it records
// each event's transition in the registry and keeps the events for inspection.
inline void Record(HealthRegistry& health, const LifecycleEvent& e) {
  if (auto* s = std::get_if<Starting>(&e.variant))
    health.RecordTransition(e.alias, State::kStarting, s->reason, "");
  else if (std::holds_alternative<Running>(e.variant))
    health.RecordTransition(e.alias, State::kRunning, "", "");
  else if (auto* t = std::get_if<Terminated>(&e.variant))
    health.RecordTransition(e.alias, State::kStopped,
                            std::string(TerminationReasonFromError(t->err)),
                            t->err ? t->err.Message() : "");
}

}  // namespace qov::lifecycle::testing
