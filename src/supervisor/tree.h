// The program's supervision tree: the `servers` supervisor, which runs one service per
// running downstream server, and the root supervisor "qov", which runs the process-wide
// services and is what the process run serves until it is told to stop.
#pragma once

#include <memory>

#include "base/error.h"
#include "logging/logger.h"
#include "supervisor/hooks.h"
#include "supervisor/supervisor.h"

namespace qov::supervisor {

// The `servers` supervisor as the rest of the program holds it. The reconciler adds and
// removes server services through Add and Remove; the supervisor's other operations
// are on `supervisor`.
struct SharedServerSupervisor {
  std::shared_ptr<Supervisor> supervisor;

  ServiceToken Add(std::shared_ptr<Service> service) const {
    return supervisor->Add(std::move(service));
  }
  // Does not wait for the service to end.
  base::Error Remove(ServiceToken token) const { return supervisor->Remove(token); }
};

// The supervisor "servers" with ServersEventHook(panics, logger). It starts nothing:
// it runs while the root runs its "servers" service.
SharedServerSupervisor ProvideServerSupervisor(PanicSink panics, logging::Logger logger,
                                               Policy policy = {});

// The services of the root tree, built by the component graph. A service that is null
// is left out (its component is not part of this build of the graph).
struct RootDeps {
  logging::Logger logger;
  SharedServerSupervisor servers;
  bool view_mode = false;
  std::shared_ptr<Service> config;
  std::shared_ptr<Service> catalog;
  std::shared_ptr<Service> http_server;
  std::shared_ptr<Service> dashboard_http_server;  // the dashboards' own origin
  std::shared_ptr<Service> health_observer;
  std::shared_ptr<Service> reconciler;
  std::shared_ptr<Service> savings_export;
  std::shared_ptr<Service> shared_discovery;
  std::shared_ptr<Service> refresh;
  std::shared_ptr<Service> surface_event_broker;
  std::shared_ptr<Service> dashboard_registrar;
  std::shared_ptr<Service> dashboard_startup;
  // Not run in view mode: there is no AI client on standard input then.
  std::shared_ptr<Service> stdio_registrar;
  std::shared_ptr<Service> stdio_startup;
};

// The root supervisor "qov" with SupervisorEventHook(logger) and its services in their
// fixed order (configuration, catalog, web server, dashboards' web server, "servers", health
// observer, reconciler, savings export, shared discovery, refresh, surface-event broker, the
// dashboard registrar and start-up, then the stdio registrar and start-up), unstarted.
// The `servers` supervisor runs under a plain service named "servers", so it keeps its
// own hook.
std::unique_ptr<Supervisor> NewRootSupervisor(RootDeps deps, Policy policy = {});

}  // namespace qov::supervisor
