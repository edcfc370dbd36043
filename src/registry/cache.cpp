#include "registry/cache.h"

#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <unordered_map>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/url.h"

namespace qov::registry {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::chrono::milliseconds kLockInterval{50};
constexpr std::chrono::seconds kLockBudget{5};
constexpr mode_t kCacheFileMode = 0600;

// Runs `action` holding the advisory lock beside `path`. flock locks belong to the open
// file description, so this excludes other threads of this process as well as other
// processes.
Error withCacheFileLock(const base::Context& ctx, const std::string& path,
                        const std::function<Error()>& action) {
  base::CancelableContext budget = base::WithTimeout(ctx, kLockBudget);
  Result<base::FileLock> lock = base::FileLock::Acquire(budget.ctx, path + ".lock", kLockInterval);
  budget.cancel();
  if (!lock) return lock.error();
  return action();
}

bool missing(const Error& err) { return base::Errno(err) == ENOENT; }

std::string recordKey(const ServerResponse& r) {
  std::string key = r.server.name;
  key.push_back('\0');
  key += r.server.version;
  return key;
}

}  // namespace

Result<std::string> CacheFilename(std::string_view url) {
  Result<base::Url> parsed = base::ParseUrl(url);
  if (!parsed) return Fail(base::Wrap(parsed.error(), "invalid registry URL " + base::Quote(url)));
  std::string name = parsed->host + parsed->path;
  // A NUL would cut the name short at the system call and name another file.
  if (name.find('\0') != std::string::npos)
    return Fail(
        base::Errorf("invalid registry URL {}: NUL byte in host or path", base::Quote(url)));
  for (char& c : name)
    if (c == '/' || c == ':') c = '_';
  return name + ".json";
}

Result<std::optional<CacheFile>> ReadCacheFile(const base::Context& ctx, const std::string& path) {
  return ReadCacheFile(ctx, path, logging::Default());
}

Result<std::optional<CacheFile>> ReadCacheFile(const base::Context& ctx, const std::string& path,
                                               const logging::Logger& logger) {
  Result<std::string> data = base::ReadWholeFile(path);
  if (!data) {
    if (missing(data.error())) return std::optional<CacheFile>();
    return Fail(data.error());
  }
  Result<CacheFile> decoded = DecodeCacheFileStrict(*data);
  if (decoded) return std::optional<CacheFile>(std::move(*decoded));

  // Corrupt. Another writer may have replaced the file since it was read: look again
  // under the lock before deleting anything.
  std::optional<CacheFile> result;
  Error lock_err = withCacheFileLock(ctx, path, [&]() -> Error {
    Result<std::string> again = base::ReadWholeFile(path);
    if (!again && missing(again.error())) return {};
    if (again) {
      if (Result<CacheFile> now = DecodeCacheFileStrict(*again)) {
        result = std::move(*now);
        return {};
      }
    }
    logger.Warn("deleting corrupt cache file", logging::String("path", path),
                logging::Err(decoded.error()));
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      logger.Warn("remove corrupt cache failed", logging::String("path", path),
                  logging::Err(base::PathError("remove", path, errno)));
    return {};
  });
  if (lock_err)
    logger.Warn("corrupt cache: lock unavailable, leaving file for re-fetch",
                logging::String("path", path), logging::Err(lock_err));
  return result;
}

Error WriteCacheFile(const base::Context& ctx, const std::string& path, const CacheFile& file) {
  Result<std::string> bytes = EncodeCacheFile(file);
  if (!bytes) return bytes.error();
  // Only the rename runs under the lock: a reader or writer of another process waits
  // for a rename, not for our disk flushes. A failure leaves the old file and no
  // temporary file behind.
  Result<std::string> tmp = base::WriteTempBeside(path, *bytes, kCacheFileMode);
  if (!tmp) return tmp.error();
  if (Error err = withCacheFileLock(ctx, path, [&] { return base::Rename(*tmp, path); })) {
    unlink(tmp->c_str());
    return err;
  }
  return base::SyncDir(base::DirName(path));
}

std::vector<ServerResponse> MergeCacheEntries(std::vector<ServerResponse> cached,
                                              std::span<const ServerResponse> listed) {
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < cached.size(); ++i) index[recordKey(cached[i])] = i;
  for (const ServerResponse& record : listed) {
    std::string key = recordKey(record);
    auto it = index.find(key);
    if (OfficialMeta(record).status == "deleted") {
      if (it == index.end()) continue;
      size_t gap = it->second;
      size_t last = cached.size() - 1;
      index.erase(it);
      if (gap != last) {
        cached[gap] = std::move(cached[last]);
        index[recordKey(cached[gap])] = gap;
      }
      cached.pop_back();
    } else if (it != index.end()) {
      cached[it->second] = record;
    } else {
      index.emplace(std::move(key), cached.size());
      cached.push_back(record);
    }
  }
  return cached;
}

}  // namespace qov::registry
