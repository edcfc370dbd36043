// The effective configuration: the built-in configuration and the three layer files
// merged in the order global, project, local, a later layer winning field by field.
//
// Every call reads the files anew and builds new records; nothing is cached and no lock
// is taken, so loads may run in several tasks at once. A writer of a layer file replaces
// it by rename, so a concurrent load sees the old or the new file whole.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "config/model.h"

namespace qov::config {

// For every alias, the lowest layer that defines it (built-in entries count as global).
// The secret scope of the alias starts from it: a project file cannot move a global
// server's secrets into its own scope (SecretScopeLayers in secret_ref.h says when a
// project file's changes take a global entry out of the global scope).
using LayerMap = std::map<std::string, Layer>;

struct MergedConfig {
  Config config;
  LayerMap layers;
  // The servers as the built-in configuration and the global layer alone define them, so
  // that what the project and local layers change in a global entry can be told.
  std::optional<ServerMap> global_servers;
};

// The largest layer file read; a longer one is refused with the limit in the message.
inline constexpr size_t kMaxLayerFileBytes = size_t{16} << 20;

// One layer file parsed and validated for `layer`. A file that does not exist is an empty
// layer (no version, no servers) and nothing is parsed; any other read error, and any
// parse or validation error, is returned unchanged. Something other than a regular file
// at `path` (a FIFO, a device, a directory) is refused without waiting on it
// (base::kErrNotRegularFile); a symbolic link to a regular file is read.
base::Result<Config> LoadLayerOrEmpty(const std::string& path, Layer layer);

// Loads the three files in the order global, project, local (the first failure ends the
// load and is returned unchanged), gives a missing layer version 1, and merges them over
// BuiltinConfig(). With no files at all the result is the built-in configuration.
base::Result<MergedConfig> LoadAndMerge(const std::string& global_path,
                                        const std::string& project_path,
                                        const std::string& local_path);

// A new configuration: `overlay` wins field by field over `base`. Neither input changes.
//   - version, runtime, registries: the overlay's when set/present (lists replaced whole);
//   - analytics: `enabled` from the overlay when set;
//   - servers: per alias; within an entry, non-empty texts, a set `enabled` and present
//     lists and `tools` of the overlay win; `headers`, `env`, input `variables` and
//     `remote.variables` are unions with the overlay winning per key (a later layer
//     cannot remove a key); an input's `value` is the overlay's when set.
Config DeepMerge(const Config& base, const Config& overlay);

}  // namespace qov::config
