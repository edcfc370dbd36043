// The installation ID: one random UUID per user installation, kept in the data
// directory's "installation_id" and shared by every qov process of that user.
#pragma once

#include <string>

#include "base/error.h"
#include "config/dirs.h"

namespace qov::telemetry {

inline constexpr const char* kInstallIdFile = "installation_id";

// The trimmed text of the file when it holds any, else a new random UUID written there
// (file mode 0600, data directory created 0750). The new file is published whole, by a
// link that fails when another process got there first (whose ID is then returned) or,
// over a blank file, by a rename under a lock on it: processes starting together agree on
// one ID, and none reads a half-written one. Errors: "reading installation ID: %w",
// "creating data directory for installation ID: %w", "writing installation ID: %w".
base::Result<std::string> LoadOrCreateInstallID(const std::string& data_dir = config::DataDir());

}  // namespace qov::telemetry
