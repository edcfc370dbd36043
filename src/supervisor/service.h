// A long-running component: it serves until its context ends and says why it stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qov::supervisor {

class Service {
 public:
  virtual ~Service() = default;
  // The name supervisors log it under.
  virtual std::string String() const = 0;
  // Runs until the context ends (returning the context's error) or the service fails.
  virtual base::Error Serve(const base::Context& ctx) = 0;
};

// A service that ends with this error (also wrapped) is removed from its supervisor
// and not restarted: it has finished for good, or something else restarts it.
inline const base::Error kErrDoNotRestart = base::Error::New("do not restart");

// A service whose work is done until its context ends gives its thread back by returning
// `Park(on_done)` from Serve: the run goes on holding no thread, and once its context
// ends `on_done` runs on a pooled thread; what it returns (or throws) is how the run
// ended, as if Serve had returned it.
//
//   ... set up ...
//   return supervisor::Park([this, session] { session->Close(); return kErrDoNotRestart; });
struct Parked {
  std::function<base::Error()> on_done;
  std::string Message() const { return "service parked until its context ends"; }
};
inline base::Error Park(std::function<base::Error()> on_done) {
  return base::Error::Typed(Parked{std::move(on_done)});
}

// Serves `service` to its end as a supervisor would, for a caller that runs one service
// itself (a test): a parked run is waited out here.
inline base::Error ServeToEnd(Service& service, const base::Context& ctx) {
  base::Error err = service.Serve(ctx);
  const Parked* parked = base::As<Parked>(err);
  if (!parked) return err;
  std::function<base::Error()> on_done = parked->on_done;
  ctx.Wait();
  return on_done();
}

// Implemented by a service that is one numbered start of something (a downstream
// server's start), so that what a supervisor reports about it can name the start.
class Instanced {
 public:
  virtual ~Instanced() = default;
  virtual uint64_t InstanceID() const = 0;
};

}  // namespace qov::supervisor
