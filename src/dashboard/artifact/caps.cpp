/*
 * Builds the typed error for an exceeded cap and renders its text, which leaves out the pool
 * share; comparing against the limit is the caller's job.
 */
#include "dashboard/artifact/caps.h"

#include <fmt/core.h>

namespace qov::dashboard::artifact {

std::string CapExceededError::Message() const {
  return fmt::format("artifact cap exceeded: {} limit {}, actual {}", cap, limit, actual);
}

base::Error NewCapExceededError(CapKind cap, int64_t limit, int64_t actual, PoolShare pool) {
  return base::Error::Typed(
      CapExceededError{std::string(cap), limit, actual, pool.bytes, pool.files});
}

}  // namespace qov::dashboard::artifact
