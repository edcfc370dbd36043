// A long-running component: it serves until its context ends and says why it stopped.
#pragma once

#include <cstdint>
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

// Implemented by a service that is one numbered start of something (a downstream
// server's start), so that what a supervisor reports about it can name the start.
class Instanced {
 public:
  virtual ~Instanced() = default;
  virtual uint64_t InstanceID() const = 0;
};

}  // namespace qov::supervisor
