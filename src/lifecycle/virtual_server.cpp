#include "lifecycle/virtual_server.h"

#include <fmt/core.h>

#include "base/check.h"
#include "logging/logger.h"
#include "mcp/client.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"
#include "mcprecover/mcprecover.h"

namespace qov::lifecycle {

namespace {

class ToolSetProvider final : public VirtualToolProvider {
 public:
  ToolSetProvider(std::string alias, std::shared_ptr<const ToolSet> tools)
      : prefix_(std::move(alias) + "__"), tools_(std::move(tools)) {}

  std::vector<VirtualToolEntry> VirtualTools() const override {
    std::vector<VirtualToolEntry> entries =
        tools_ ? tools_->Entries() : std::vector<VirtualToolEntry>{};
    for (VirtualToolEntry& entry : entries) {
      std::string name = entry.tool.GetString("name");
      if (name.starts_with(prefix_)) entry.tool.SetString("name", name.substr(prefix_.size()));
    }
    return entries;
  }

 private:
  std::string prefix_;
  std::shared_ptr<const ToolSet> tools_;
};

}  // namespace

std::shared_ptr<VirtualToolProvider> NewToolSetProvider(std::string alias,
                                                        std::shared_ptr<const ToolSet> tools) {
  return std::make_shared<ToolSetProvider>(std::move(alias), std::move(tools));
}

VirtualServerService::VirtualServerService(VirtualServerServiceParams params)
    : p_(std::move(params)) {
  if (!p_.session_writer) p_.session_writer = std::make_shared<NopSessionWriter>();
  if (p_.post_init_timeout <= std::chrono::nanoseconds::zero())
    p_.post_init_timeout = kDefaultPostInitTimeout;
  QOV_CHECK(p_.tool_provider,
            fmt::format("lifecycle: virtual server service \"{}\" has no tool provider", p_.alias));
}

std::string VirtualServerService::String() const { return "ServerService(" + p_.alias + ")"; }

base::Error VirtualServerService::Serve(const base::Context& ctx) {
  std::vector<VirtualToolEntry> tools = p_.tool_provider->VirtualTools();

  mcp::ServerOptions options;
  options.info = {"qov-virtual", "0.0.0", ""};
  options.capabilities.tools = true;
  // The server, its client and their sessions live as long as the run, which parks
  // once they are up: in declaration order, as the locals they once were.
  struct Live {
    std::unique_ptr<mcp::Server> server;
    std::shared_ptr<mcp::ServerSession> server_session;
    std::unique_ptr<mcp::Client> client;
    std::unique_ptr<mcp::ConnectionTransport> transport;
    ClientSessionPtr published;
  };
  auto live = std::make_shared<Live>();
  live->server = std::make_unique<mcp::Server>(std::move(options));
  mcp::Server& server = *live->server;
  // A handler that throws is answered with the gateway's refusal; the session goes on.
  server.AddReceivingMiddleware(mcprecover::Middleware({.surface = "", .server = p_.alias}));
  for (VirtualToolEntry& entry : tools) {
    std::string name = entry.tool.GetString("name");
    if (base::Error err = server.AddTool(std::move(entry.tool), std::move(entry.handler)))
      logging::Default().Warn("virtual server tool not registered",
                              logging::String("server", p_.alias), logging::String("tool", name),
                              logging::Err(err));
  }

  auto [client_end, server_end] = mcp::NewInMemoryPair();
  // Serving a connection starts at once and cannot fail; a broken pair shows in the
  // client's handshake below.
  live->server_session = server.Connect(std::move(server_end));

  mcp::ClientOptions client_options;
  client_options.info = {"qov-virtual-client", "0.0.0", ""};
  live->client = std::make_unique<mcp::Client>(std::move(client_options));
  live->transport = std::make_unique<mcp::ConnectionTransport>(std::move(client_end));
  auto session = live->client->Connect(ctx, *live->transport, kDownstreamProtocolVersion);
  if (!session) {
    (void)live->server_session->Close();
    return terminate(ctx, session.error());
  }
  live->published = *session;
  const ClientSessionPtr& published = live->published;

  send(ctx, Starting{std::string(kReasonInitializing)});
  if (p_.session_writer->Publish(published) != 0) runPostInit(ctx, published);
  send(ctx, Running{});

  return supervisor::Park([this, live] {
    p_.session_writer->Invalidate(kReasonCompleted);
    (void)live->published->Close();
    (void)live->server_session->Close();
    return supervisor::kErrDoNotRestart;
  });
}

base::Error VirtualServerService::terminate(const base::Context& ctx, base::Error err) {
  logging::Default().Warn("virtual server failed to connect", logging::String("server", p_.alias),
                          logging::Err(err));
  p_.session_writer->Invalidate(kReasonError);
  send(ctx, Terminated{std::move(err)});
  return supervisor::kErrDoNotRestart;
}

void VirtualServerService::runPostInit(const base::Context& ctx, const ClientSessionPtr& session) {
  if (!p_.post_init) return;
  auto bounded = base::WithTimeout(ctx, p_.post_init_timeout);
  base::Error err = p_.post_init(bounded.ctx, session, &session->Initialize().capabilities);
  bounded.cancel();
  if (err)
    logging::Default().Warn("post-init setup failed for virtual server",
                            logging::String("server", p_.alias), logging::Err(err));
}

void VirtualServerService::send(const base::Context& ctx, LifecycleVariant variant) {
  if (p_.events)
    SendLifecycleEvent(ctx, *p_.events, {p_.alias, std::move(variant), p_.instance_id});
}

}  // namespace qov::lifecycle
