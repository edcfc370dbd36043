// A long-running component: it serves until its context ends and says why it stopped.
#pragma once

#include <string>

#include "base/context.h"

namespace qov::supervisor {

class Service {
 public:
  virtual ~Service() = default;
  // The name supervisors log it under.
  virtual std::string String() const = 0;
  // Runs until the context ends (returning the context's error) or the service fails.
  virtual base::Error Serve(const base::Context& ctx) = 0;
};

}  // namespace qov::supervisor
