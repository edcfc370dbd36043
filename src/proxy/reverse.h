// Reverse flows: what downstream servers send back towards the AI client.
//
// Elicitation and sampling reach the client only while a caller is at work on the
// server that asks (a running script's process hold, or a client request holding the
// server exclusively); otherwise the server is told nobody is waiting. Sampling offers
// tools and resources under the alias's prefix and gets the tool names back without it.
// Log messages are labelled with the alias and resource updates carry its prefix. Only
// the stdio surface relays these; the dashboard surface gets none of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "lifecycle/state.h"
#include "logging/logger.h"
#include "mcp/protocol.h"

namespace qov::mcp {
class ServerSession;
}

namespace qov::proxy {

// "reverse: no client session available"
extern const base::Error kErrReverseNoClientSession;

// What reverse flows need of the client's session.
class ClientSessionHandle {
 public:
  virtual ~ClientSessionHandle() = default;
  virtual base::Result<base::json::RawJson> CreateMessageWithTools(
      const base::Context& ctx, const base::json::RawJson& params) = 0;
  virtual base::Result<base::json::RawJson> Elicit(const base::Context& ctx,
                                                   const base::json::RawJson& params) = 0;
  virtual base::Result<base::json::RawJson> ListRoots(const base::Context& ctx) = 0;
  virtual base::Error Log(const base::Context& ctx, mcp::LogLevel level, std::string_view logger,
                          const base::json::RawJson& data) = 0;
  virtual base::Error NotifyProgress(const base::Context& ctx,
                                     const base::json::RawJson& params) = 0;
};

// Stands for the client's stdio session, which connects after the downstream servers
// are wired: bound by the start-up service, unbound when the session ends. The mutex
// guards only the pointer and is never held across a forwarded call.
class LazySessionHandle final : public ClientSessionHandle {
 public:
  void SetSession(std::shared_ptr<mcp::ServerSession> session);
  std::shared_ptr<mcp::ServerSession> Session() const;

  base::Result<base::json::RawJson> CreateMessageWithTools(
      const base::Context& ctx, const base::json::RawJson& params) override;
  base::Result<base::json::RawJson> Elicit(const base::Context& ctx,
                                           const base::json::RawJson& params) override;
  base::Result<base::json::RawJson> ListRoots(const base::Context& ctx) override;
  base::Error Log(const base::Context& ctx, mcp::LogLevel level, std::string_view logger,
                  const base::json::RawJson& data) override;
  base::Error NotifyProgress(const base::Context& ctx, const base::json::RawJson& params) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<mcp::ServerSession> session_;  // guarded by mu_
};

// The client-facing server's resource-updated notice to the sessions subscribed to a
// (prefixed) URI.
class MCPServerHandle {
 public:
  virtual ~MCPServerHandle() = default;
  virtual base::Error ResourceUpdated(const base::Context& ctx, std::string_view uri) = 0;
};

// Whether a caller is waiting on a server (admission implements it).
class CallAttributor {
 public:
  virtual ~CallAttributor() = default;
  virtual admission::Attribution Attribute(std::string_view alias) const = 0;
};

struct ReverseCallbacks {
  std::function<base::Result<base::json::RawJson>(const base::Context&, const base::json::RawJson&)>
      elicit;
  std::function<base::Result<base::json::RawJson>(const base::Context&, const base::json::RawJson&)>
      create_message;
  std::function<base::Result<base::json::RawJson>(const base::Context&)> list_roots;
};

struct ReverseNotificationHandlers {
  std::function<void(const base::Context&, const base::json::RawJson&)> logging_message;
  std::function<void(const base::Context&, const base::json::RawJson&)> progress;
  std::function<void(const base::Context&, const base::json::RawJson&)> resource_updated;
};

// None on a surface without reverse flows (the dashboard); the unset surface stops the
// process (a programming error).
std::optional<ReverseCallbacks> NewReverseCallbacks(
    lifecycle::Surface surface, std::string alias, std::shared_ptr<ClientSessionHandle> session,
    std::shared_ptr<const CallAttributor> attributor, logging::Logger logger = logging::Default());
std::optional<ReverseNotificationHandlers> NewReverseNotificationHandlers(
    lifecycle::Surface surface, std::string alias, std::shared_ptr<ClientSessionHandle> session,
    std::shared_ptr<MCPServerHandle> server, logging::Logger logger = logging::Default());

// The tool-use names of a sampling result with their "<alias>__" prefix taken off.
base::json::RawJson UnrewriteSamplingToolNames(const base::json::RawJson& result,
                                               const logging::Logger& logger = logging::Default());

}  // namespace qov::proxy
