// Registry cache files: one JSON file per registry in the registries cache directory,
// shared by every qov process of the user.
//
// A cache lets a new process show the catalog before any fetch and carries the cursor of
// incremental refreshes. Writers replace the file by rename under an advisory lock on a
// file beside it (the cache file's name + ".lock", created on first use and never
// removed), so readers take no lock and always see a whole file. A reader that finds a
// corrupt file deletes it (under the lock, after checking that nobody replaced it
// meanwhile): the caller then sees no cache and fetches the registry anew.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "registry/records.h"

namespace qov::registry {

// The cache file name of a registry URL: host (with port as written) and decoded path,
// "/" and ":" replaced by "_", plus ".json" (http://localhost:8080/v0.1 ->
// localhost_8080_v0.1.json). Scheme, user, query and fragment take no part. An URL
// that does not parse gives "invalid registry URL %q: %w".
base::Result<std::string> CacheFilename(std::string_view url);

// The cache at `path`, or none when the file is missing or was corrupt (corruption is
// logged at WARN on `logger`, never returned). Other read errors are returned.
base::Result<std::optional<CacheFile>> ReadCacheFile(const base::Context& ctx,
                                                     const std::string& path,
                                                     const logging::Logger& logger);
// The same on the process default logger.
base::Result<std::optional<CacheFile>> ReadCacheFile(const base::Context& ctx,
                                                     const std::string& path);

// Replaces the cache at `path` durably (owner read and write only). The lock is tried
// every 50 ms for at most 5 s; when it is not had by then, the old file stays and the
// deadline's error is returned. The cache directory must exist.
base::Error WriteCacheFile(const base::Context& ctx, const std::string& path,
                           const CacheFile& file);

// An incremental listing merged into the cached records. A record is keyed by server
// name and version; a listed "deleted" record removes the cached one (the last cached
// record moves into its place), any other replaces it in place or is appended.
std::vector<ServerResponse> MergeCacheEntries(std::vector<ServerResponse> cached,
                                              std::span<const ServerResponse> listed);

}  // namespace qov::registry
