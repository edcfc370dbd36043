// A long-running component: it serves until its context ends and says why it stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"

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
//
// A service that waits for one thing besides its context returns `ParkUntil(wake,
// on_wake)` instead: the run holds no thread until its context ends or `wake` closes,
// whichever comes first; then `on_wake` runs once on a pooled thread (it looks at
// ctx.Done() to learn which it was). What it returns ends the run as Serve's return
// would, except that a `Park` or `ParkUntil` parks the run again: a service can wait,
// act and wait again without holding a thread.
//
//   return supervisor::ParkUntil(child_exited, [ctx, child] {
//     if (ctx.Done()) child->Kill();
//     return kErrDoNotRestart;
//   });
struct Parked {
  std::shared_ptr<const base::Signal> wake;  // null: only the context's end wakes it
  std::function<base::Error()> on_wake;
  std::string Message() const {
    return wake ? "service parked until woken or its context ends"
                : "service parked until its context ends";
  }
};
inline base::Error Park(std::function<base::Error()> on_done) {
  return base::Error::Typed(Parked{nullptr, std::move(on_done)});
}
// `wake` is never null.
inline base::Error ParkUntil(std::shared_ptr<const base::Signal> wake,
                             std::function<base::Error()> on_wake) {
  return base::Error::Typed(Parked{std::move(wake), std::move(on_wake)});
}

// Serves `service` to its end as a supervisor would, for a caller that runs one service
// itself (a test): a parked run is waited out here, as often as it parks.
inline base::Error ServeToEnd(Service& service, const base::Context& ctx) {
  base::Error err = service.Serve(ctx);
  while (const Parked* parked = base::As<Parked>(err)) {
    Parked wait = *parked;  // `err` is replaced below
    if (wait.wake) {
      (void)wait.wake->Wait(ctx);
    } else {
      ctx.Wait();
    }
    err = wait.on_wake();
  }
  return err;
}

// Implemented by a service that is one numbered start of something (a downstream
// server's start), so that what a supervisor reports about it can name the start.
class Instanced {
 public:
  virtual ~Instanced() = default;
  virtual uint64_t InstanceID() const = 0;
};

}  // namespace qov::supervisor
