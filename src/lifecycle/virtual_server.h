// A downstream server that runs inside the gateway.
//
// The built-in `ui_builder` server has no process and no transport: its tools are the
// program's own. `VirtualServerService` serves them from an in-process MCP server over
// an in-memory connection and publishes an ordinary client session to it through the
// start's session writer, so that discovery, dispatch and subscriptions reach its tools
// exactly as they reach any other server's, and the reconciler starts and stops it like
// any server service.
//
// Its events on the lifecycle channel: Starting ("initializing") once both ends are
// connected, Running once the session is published; Terminated only when a side fails
// to connect. Stopping it sends nothing: the reconciler's Disabled or Deleted event, or
// the next start's Starting, moves the health entry on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lifecycle/server_service.h"
#include "lifecycle/session.h"
#include "lifecycle/state.h"
#include "mcp/server.h"
#include "supervisor/service.h"

namespace qov::lifecycle {

using config::kUIBuilderAlias;

// An ordered set of tools built elsewhere (the UI-builder authoring tools), each
// definition named with its server's alias and "__" in front ("ui_builder__...").
class ToolSet {
 public:
  virtual ~ToolSet() = default;
  virtual std::vector<mcp::ToolEntry> Entries() const = 0;
};

// A tool of a virtual server and the handler that answers its calls.
using VirtualToolEntry = mcp::ToolEntry;

class VirtualToolProvider {
 public:
  virtual ~VirtualToolProvider() = default;
  // Asked once per start.
  virtual std::vector<VirtualToolEntry> VirtualTools() const = 0;
};

// A function as a provider.
class VirtualToolProviderFunc final : public VirtualToolProvider {
 public:
  explicit VirtualToolProviderFunc(std::function<std::vector<VirtualToolEntry>()> fn)
      : fn_(std::move(fn)) {}
  std::vector<VirtualToolEntry> VirtualTools() const override { return fn_(); }

 private:
  std::function<std::vector<VirtualToolEntry>()> fn_;
};

// Serves copies of `tools`' entries with "<alias>__" cut from the front of each name
// (`ui_builder__create_dashboard` is served as `create_dashboard`: the surfaces put the
// prefix back). A name without the prefix is served as it is.
std::shared_ptr<VirtualToolProvider> NewToolSetProvider(std::string alias,
                                                        std::shared_ptr<const ToolSet> tools);

struct VirtualServerServiceParams {
  std::string alias;
  std::shared_ptr<const VirtualToolProvider> tool_provider;  // required
  std::shared_ptr<LifecycleChannel> events;                  // none: no events are sent
  std::shared_ptr<SessionWriter> session_writer;             // NopSessionWriter when null
  PostInitCallback post_init;                                // none: nothing to do
  std::chrono::nanoseconds post_init_timeout{};              // 30 s when zero or negative
  uint64_t instance_id = 0;                                  // the start number
};

class VirtualServerService final : public supervisor::Service, public supervisor::Instanced {
 public:
  static constexpr std::chrono::seconds kDefaultPostInitTimeout{30};

  // Stops the program without a tool provider.
  explicit VirtualServerService(VirtualServerServiceParams params);

  // "ServerService(<alias>)", the name form of every server service.
  std::string String() const override;
  // Serves until `ctx` ends; always supervisor::kErrDoNotRestart. A failing post-init
  // step is logged and tolerated: the in-process server stays published.
  base::Error Serve(const base::Context& ctx) override;
  uint64_t InstanceID() const override { return p_.instance_id; }

 private:
  void runPostInit(const base::Context& ctx, const ClientSessionPtr& session);
  void send(const base::Context& ctx, LifecycleVariant variant);
  base::Error terminate(const base::Context& ctx, base::Error err);

  VirtualServerServiceParams p_;
};

}  // namespace qov::lifecycle
