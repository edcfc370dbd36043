// The event hooks of the program's two supervisors: the logging hook both use, and the
// hook of the `servers` supervisor, which also tells the health observer about panics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "logging/logger.h"
#include "supervisor/supervisor.h"

namespace qov::supervisor {

// One record per event: "service terminated" (WARN, service, error), "service panicked"
// (ERROR, service, panic), "service stop timeout" (WARN, service), "supervisor backoff"
// (DEBUG); nothing for a resume.
EventHook SupervisorEventHook(logging::Logger logger);

// What the servers hook reports of a server service that panicked.
struct ServerPanic {
  std::string alias;
  std::string value;  // the panic value as text
  std::string stack;
  uint64_t instance_id = 0;  // the start it belongs to; 0 when the service does not say
};
// Offers a report without waiting; false when it could not be taken (a full channel).
using PanicSink = std::function<bool(ServerPanic)>;

// For a panic: the alias is the text inside "ServerService(...)", else the whole service
// name; the instance is the service's InstanceID when it is Instanced. The report goes
// to `sink`, and a refused one is logged ERROR "lifecycle channel full, dropped Panicked
// event" (alias). Then every event goes through SupervisorEventHook(logger).
EventHook ServersEventHook(PanicSink sink, logging::Logger logger);

}  // namespace qov::supervisor
