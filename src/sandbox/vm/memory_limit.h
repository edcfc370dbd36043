// The memory-limit error of a run, shared by the interpreter module (which detects the
// overrun) and the program (which copies and writes values under the same limit).
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace qov::sandbox::vm {

// "execution exceeded the memory limit"; the run's error names the limit after it.
extern const base::Error kErrMemoryLimitExceeded;

// The run's error for a limit of `limit_bytes` ("... memory limit of 256 MiB").
base::Error MemoryLimitError(size_t limit_bytes);
// "256 MiB", "1 KiB", "100 bytes".
std::string FormatBytes(size_t bytes);

}  // namespace qov::sandbox::vm
