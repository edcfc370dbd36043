// The server-service factory the reconciler is given: the built-in ui_builder alias is
// served in process, every other alias goes to the real transports.
#pragma once

#include <memory>

#include "connectivity/server_factory.h"
#include "lifecycle/reconciler.h"
#include "lifecycle/virtual_server.h"
#include "proxy/deps.h"

namespace qov::app {

struct CompositeServerServiceFactoryDeps {
  std::shared_ptr<lifecycle::ServerServiceFactory> inner;             // required
  std::shared_ptr<const lifecycle::ToolSet> tool_set;                 // none: no tools yet
  std::shared_ptr<lifecycle::SessionWriterRegistry> session_writers;  // required
  std::shared_ptr<proxy::SessionProviderQuerier> providers;           // required with post_init
  connectivity::PostInitFactory post_init;                            // optional
  std::shared_ptr<lifecycle::LifecycleChannel> events;
};

class CompositeServerServiceFactory final : public lifecycle::ServerServiceFactory {
 public:
  explicit CompositeServerServiceFactory(CompositeServerServiceFactoryDeps deps)
      : d_(std::move(deps)) {}
  std::shared_ptr<supervisor::Service> NewServerService(const base::Context& ctx,
                                                        std::string_view alias,
                                                        const config::Server& entry,
                                                        std::string_view reason,
                                                        uint64_t instance_id) override;

 private:
  CompositeServerServiceFactoryDeps d_;
};

}  // namespace qov::app
