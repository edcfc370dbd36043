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

struct RootDeps {
  logging::Logger logger;
  SharedServerSupervisor servers;
};

// The root supervisor "qov" with SupervisorEventHook(logger) and its services in their
// order, unstarted. The `servers` supervisor runs under a plain service named "servers",
// so it keeps its own hook.
std::unique_ptr<Supervisor> NewRootSupervisor(RootDeps deps, Policy policy = {});

}  // namespace qov::supervisor
