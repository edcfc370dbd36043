#include "sandbox/vm/memory_limit.h"

#include <fmt/core.h>

namespace qov::sandbox::vm {

using base::Error;

const Error kErrMemoryLimitExceeded = Error::New("execution exceeded the memory limit");

std::string FormatBytes(size_t bytes) {
  if (bytes >= (size_t(1) << 30) && bytes % (size_t(1) << 30) == 0)
    return fmt::format("{} GiB", bytes >> 30);
  if (bytes >= (size_t(1) << 20) && bytes % (size_t(1) << 20) == 0)
    return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

Error MemoryLimitError(size_t limit_bytes) {
  return Error::WithCause(
      fmt::format("{} of {}", kErrMemoryLimitExceeded.Message(), FormatBytes(limit_bytes)),
      kErrMemoryLimitExceeded);
}

}  // namespace qov::sandbox::vm
