/*
 * Picks who serves an alias: virtual aliases get an in-process service assembled here, and the
 * others pass unchanged to the inner factory.
 */
#include "app/composite_factory.h"

#include "base/check.h"
#include "base/format.h"
#include "config/model.h"

namespace qov::app {

std::shared_ptr<supervisor::Service> CompositeServerServiceFactory::NewServerService(
    const base::Context& ctx, std::string_view alias, const config::Server& entry,
    std::string_view reason, uint64_t instance_id) {
  if (!config::IsVirtualAlias(alias))
    return d_.inner->NewServerService(ctx, alias, entry, reason, instance_id);

  lifecycle::VirtualServerServiceParams p;
  p.alias = std::string(alias);
  p.session_writer = d_.session_writers->GetSessionWriter(alias);
  // The hook is bound to the alias's session provider, so a hook without a provider lookup is a
  // wiring error and is reported as fatal.
  if (d_.post_init) {
    if (!d_.providers)
      base::Fatal(fmt::format(
          "supervisor: composite factory has a post-init factory but no session-provider "
          "querier (alias {})",
          base::Quote(alias)));
    p.post_init = d_.post_init(alias, d_.providers->GetSessionProvider(alias));
  }
  if (d_.tool_set) {
    p.tool_provider = lifecycle::NewToolSetProvider(std::string(alias), d_.tool_set);
  } else {
    // With no tool set there is still a provider, which lists nothing, so the service is given one
    // in both branches.
    p.tool_provider = std::make_shared<lifecycle::VirtualToolProviderFunc>(
        [] { return std::vector<lifecycle::VirtualToolEntry>{}; });
  }
  p.events = d_.events;
  p.post_init_timeout = std::chrono::seconds(30);
  p.instance_id = instance_id;
  return std::make_shared<lifecycle::VirtualServerService>(std::move(p));
}

}  // namespace qov::app
