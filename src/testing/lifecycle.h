// Helpers shared by the lifecycle tests (header only; production code does not include it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/wait.h"
#include "lifecycle/health.h"
#include "lifecycle/reconciler.h"
#include "lifecycle/server_service.h"
#include "lifecycle/session.h"
#include "lifecycle/state.h"
#include "logging/handler.h"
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

// A configuration whose snapshot the test replaces; each replacement fires the
// subscribers, as a reload of the configuration service does.
class FakeConfig final : public ConfigProvider {
 public:
  void Set(config::ServerMap servers) {
    auto cfg = std::make_shared<config::Config>();
    cfg->servers = std::move(servers);
    std::map<uint64_t, std::shared_ptr<base::Signal>> fire;
    {
      std::lock_guard lock(mu_);
      cfg_ = std::move(cfg);
      fire.swap(subs_);
    }
    for (auto& [id, sig] : fire) sig->Close();
  }
  std::shared_ptr<const config::Config> Current() const override {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  config::ConfigService::Subscription On(const base::Context&) override {
    auto sig = std::make_shared<base::Signal>();
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_;
    subs_[id] = sig;
    return {sig, [this, id] {
              std::lock_guard lock(mu_);
              subs_.erase(id);
            }};
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const config::Config> cfg_;
  std::map<uint64_t, std::shared_ptr<base::Signal>> subs_;
  uint64_t next_ = 0;
};

inline config::Server Entry(std::string command, std::vector<std::string> args,
                            bool enabled = true) {
  config::Server s;
  s.command = std::move(command);
  s.args = std::move(args);
  s.enabled = enabled;
  return s;
}

// Keeps every record's message and attributes (of any level) for inspection.
class CapturingHandler final : public logging::Handler,
                               public std::enable_shared_from_this<CapturingHandler> {
 public:
  struct Line {
    std::string msg;
    std::vector<logging::Attr> attrs;
    const logging::Value* Find(std::string_view key) const {
      for (const auto& a : attrs)
        if (a.key == key) return &a.value;
      return nullptr;
    }
  };
  bool Enabled(logging::Level) const override { return true; }
  base::Error Handle(const base::Context&, const logging::Record& r) const override {
    {
      std::lock_guard lock(mu_);
      lines_.push_back({r.msg, r.attrs});
    }
    added_.notify_all();
    return {};
  }
  std::shared_ptr<logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return std::const_pointer_cast<CapturingHandler>(shared_from_this());
  }
  std::shared_ptr<logging::Handler> WithGroup(std::string_view) const override {
    return std::const_pointer_cast<CapturingHandler>(shared_from_this());
  }
  std::vector<Line> With(std::string_view msg) const {
    std::lock_guard lock(mu_);
    return withLocked(msg);
  }
  std::vector<Line> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until `n` records with `msg` were kept; false when `ctx` ended first.
  bool WaitFor(const base::Context& ctx, std::string_view msg, size_t n) const {
    std::unique_lock lock(mu_);
    return base::WaitOrDone(ctx, lock, added_, [&] { return withLocked(msg).size() >= n; });
  }

 private:
  std::vector<Line> withLocked(std::string_view msg) const {
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.msg == msg) out.push_back(l);
    return out;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  mutable std::vector<Line> lines_;
};

}  // namespace qov::lifecycle::testing
