// The small functions the component graph hands to components instead of objects: the
// downstream client options, the post-initialisation and stderr factories, and a few
// views over shared objects. Each captures only what the graph built.
#pragma once

#include <memory>
#include <string>

#include "connectivity/server_factory.h"
#include "lifecycle/catalog.h"
#include "lifecycle/health.h"
#include "proxy/deps.h"
#include "proxy/refresh_channel.h"

namespace qov::registry {
class CatalogService;
}

namespace qov::app {

// A downstream server's list_changed notifications queue a forced refresh of that
// server's capabilities; the notification's content is not read. Requests for one
// alias merge, so a burst costs one listing.
connectivity::ClientOptionsFactory NewClientOptionsFactory(proxy::RefreshChannel refresh);

// After each new session of an alias is published: queue an ordinary refresh of its
// capabilities (not forced, establishing).
connectivity::PostInitFactory NewPostInitFactory(proxy::RefreshChannel refresh);

// Every start of an alias writes its standard error into the alias's one ring buffer.
connectivity::StderrFactory NewStderrFactory(std::shared_ptr<lifecycle::HealthRegistry> health);

// The session providers as routing looks them up.
std::shared_ptr<proxy::SessionProviderQuerier> NewSessionProviderQuerier(
    std::shared_ptr<connectivity::SessionProviderFactory> providers);

// The server catalog as a start of a catalog-sourced server reads it.
std::shared_ptr<const lifecycle::CatalogService> NewLifecycleCatalog(
    std::shared_ptr<registry::CatalogService> catalog, std::string running_version);

}  // namespace qov::app
