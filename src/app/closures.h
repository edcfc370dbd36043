// The small functions the component graph hands to components instead of objects: the
// downstream client options, the post-initialisation and stderr factories, and a few
// views over shared objects. Each captures only what the graph built.
#pragma once

#include <memory>
#include <string>

#include "app/adapters.h"
#include "connectivity/server_factory.h"
#include "dashboard/importgate/satisfaction.h"
#include "lifecycle/catalog.h"
#include "lifecycle/health.h"
#include "proxy/deps.h"
#include "proxy/fanout.h"
#include "proxy/refresh_channel.h"
#include "proxy/reverse.h"
#include "proxy/subscriptions.h"

namespace qov::registry {
class CatalogService;
}

namespace qov::app {

// What the client options of every downstream server are made from.
struct ClientOptionsDeps {
  lifecycle::Surface surface = lifecycle::Surface::kStdio;
  std::shared_ptr<proxy::ClientSessionHandle> session;      // the client's session, once bound
  std::shared_ptr<proxy::MCPServerHandle> server;           // the client-facing server
  std::shared_ptr<const proxy::CallAttributor> attributor;  // admission
  proxy::RefreshChannel refresh;
};

// A downstream server's list_changed notifications queue a forced refresh of that
// server's capabilities (the notification's content is not read; requests for one
// alias merge, so a burst costs one listing). Its log messages, progress and resource
// updates are relayed to the client, and its sampling and elicitation requests too
// while a caller is waiting on it.
connectivity::ClientOptionsFactory NewClientOptionsFactory(ClientOptionsDeps deps);

// After each new session of an alias is published: replay the client's subscriptions
// of that server on it, then queue an ordinary refresh of its capabilities (not forced,
// establishing).
connectivity::PostInitFactory NewPostInitFactory(
    proxy::RefreshChannel refresh, std::shared_ptr<proxy::SubscriptionTracker> tracker,
    admission::Admit shared_admit);

// Every start of an alias writes its standard error into the alias's one ring buffer.
connectivity::StderrFactory NewStderrFactory(std::shared_ptr<lifecycle::HealthRegistry> health);

// The session providers as routing and the fan-out look them up.
std::shared_ptr<proxy::SessionProviderEnumerator> NewSessionProviderQuerier(
    std::shared_ptr<connectivity::SessionProviderFactory> providers);

// The server catalog as a start of a catalog-sourced server reads it.
std::shared_ptr<const lifecycle::CatalogService> NewLifecycleCatalog(
    std::shared_ptr<registry::CatalogService> catalog, std::string running_version);

// The configured servers as the import gates and bindings see them, read from the
// current configuration snapshot on every call.
dashboard::importgate::ConfiguredServersFunc ProvideConfiguredServersFunc(
    CurrentConfigFunc current);

}  // namespace qov::app
