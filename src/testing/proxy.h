// Helpers shared by the proxy tests and benchmarks (header only; production code does
// not include it): in-process downstream servers behind real session providers.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "lifecycle/session.h"
#include "mcp/client.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "proxy/deps.h"

namespace qov::proxy::testing {

inline base::Context Patience(std::chrono::seconds s = std::chrono::seconds(30)) {
  return base::WithTimeout(base::Context::Background(), s).ctx;
}

// A downstream MCP server in process; each Connect gives a client session of its own.
struct Downstream {
  explicit Downstream(std::string name, mcp::ServerCapabilities caps = ToolsOnly(),
                      size_t page_size = 1000)
      : name(name), server(options(name, caps, page_size)) {}

  static mcp::ServerCapabilities ToolsOnly() {
    mcp::ServerCapabilities c;
    c.tools = true;
    return c;
  }
  static mcp::ServerOptions options(const std::string& name, mcp::ServerCapabilities caps,
                                    size_t page_size) {
    mcp::ServerOptions o;
    o.page_size = page_size;
    o.info = {name, "1.0.0", ""};
    o.capabilities = caps;
    return o;
  }

  lifecycle::ClientSessionPtr Connect() {
    auto [client_end, server_end] = mcp::NewInMemoryPair();
    auto served = server.Connect(std::move(server_end));  // starts reading: not under mu
    {
      std::lock_guard lock(mu);
      sessions.push_back(std::move(served));
    }
    mcp::ConnectionTransport transport(std::move(client_end));
    mcp::ClientOptions options;
    options.info = {"qov", "0.0.0", ""};
    mcp::Client client(std::move(options));
    auto session = client.Connect(Patience(), transport);
    return session ? *session : nullptr;
  }

  std::string name;
  mcp::Server server;
  std::mutex mu;
  std::vector<std::shared_ptr<mcp::ServerSession>> sessions;  // guarded by mu
};

// Restart requests land on a channel for the test to act on.
class ChannelRestarter final : public lifecycle::RestartRequester {
 public:
  void RestartServer(std::string_view alias) override {
    (void)requests.TryOffer(std::string(alias));
  }
  base::Channel<std::string> requests{64};
};

// A provider with its issuer, and the writer of the current start.
struct Provided {
  std::shared_ptr<lifecycle::SessionProvider> provider;
  std::shared_ptr<lifecycle::SessionWriterIssuer> issuer;
  std::shared_ptr<lifecycle::SessionWriter> writer;
  // Publishes a fresh session of `down` through a new writer.
  uint64_t Publish(Downstream& down, std::string description = {}) {
    writer = issuer->IssueWriter(std::move(description));
    return writer->Publish(down.Connect());
  }
};

inline Provided NewProvided(std::string alias, std::shared_ptr<lifecycle::RestartRequester> r) {
  auto views = lifecycle::NewSessionProvider(std::move(alias), std::move(r), {});
  return {views.provider, views.issuer, nullptr};
}

class MapQuerier final : public SessionProviderQuerier {
 public:
  std::shared_ptr<lifecycle::SessionProvider> GetSessionProvider(
      std::string_view alias) const override {
    std::lock_guard lock(mu_);
    auto it = providers_.find(alias);
    return it == providers_.end() ? nullptr : it->second;
  }
  void Set(std::string alias, std::shared_ptr<lifecycle::SessionProvider> p) {
    std::lock_guard lock(mu_);
    providers_[std::move(alias)] = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<lifecycle::SessionProvider>, std::less<>> providers_;
};

// A tool definition with an object schema.
inline mcp::JsonObject Tool(std::string_view name) {
  mcp::JsonObject t;
  t.SetString("name", name).Set("inputSchema", R"({"type":"object"})");
  return t;
}

// Registers one prompt ("review"), one resource ("file:///readme") and one template
// ("file:///{path}") on `server`, each answering with an empty result.
inline void AddPromptResourceAndTemplate(mcp::Server& server) {
  mcp::JsonObject prompt;
  prompt.SetString("name", "review");
  (void)server.AddPrompt(prompt, [](auto&, auto&) -> base::Result<base::json::RawJson> {
    return base::json::RawJson(R"({"messages":[]})");
  });
  mcp::JsonObject resource;
  resource.SetString("uri", "file:///readme").SetString("name", "readme");
  (void)server.AddResource(resource, [](auto&, auto&) -> base::Result<base::json::RawJson> {
    return base::json::RawJson(R"({"contents":[]})");
  });
  mcp::JsonObject tmpl;
  tmpl.SetString("uriTemplate", "file:///{path}").SetString("name", "files");
  (void)server.AddResourceTemplate(tmpl, [](auto&, auto&) -> base::Result<base::json::RawJson> {
    return base::json::RawJson(R"({"contents":[]})");
  });
}

}  // namespace qov::proxy::testing
