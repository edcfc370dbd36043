#include "config/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/scope_exit.h"

namespace qov::config {

using base::Error;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// HOME/.config, or the relative .config when the home directory is unknown.
std::string configBaseDir() {
  std::string home = env("HOME");
  return home.empty() ? ".config" : base::JoinPath({home, ".config"});
}

std::string dataBaseDir() {
  std::string home = env("HOME");
  return home.empty() ? ".local/share" : base::JoinPath({home, ".local/share"});
}

}  // namespace

std::string ConfigDir() {
  std::string xdg = env("XDG_CONFIG_HOME");
  return base::JoinPath({xdg.empty() ? configBaseDir() : xdg, "qov"});
}

std::string DataDir() {
  std::string xdg = env("XDG_DATA_HOME");
  return base::JoinPath({xdg.empty() ? dataBaseDir() : xdg, "qov"});
}

std::string RegistriesCacheDir() { return base::JoinPath({DataDir(), "registries"}); }

std::string MetricsSavingsDir() { return base::JoinPath({DataDir(), "metrics", "savings"}); }

Error EnsureGlobalDirs() {
  std::string config_dir = ConfigDir();
  if (Error err = base::MkdirAll(config_dir, kDirMode))
    return Wrap(err, "creating config directory");
  std::string seed = base::JoinPath({config_dir, "config.toml"});
  if (Error err = detail::SeedFileIfAbsent(seed, kGlobalSeed))
    return base::Wrapf(err, "seeding default config at {}", seed);
  if (Error err = base::MkdirAll(DataDir(), kDirMode)) return Wrap(err, "creating data directory");
  if (Error err = base::MkdirAll(RegistriesCacheDir(), kDirMode))
    return Wrap(err, "creating registries cache directory");
  return {};
}

namespace detail {

bool LinkUnsupported(int code) {
  return code == ENOSYS || code == ENOTSUP || code == EOPNOTSUPP || code == EACCES || code == EPERM;
}

Error SeedFileByExclusiveCreate(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return base::PathError("open", path, errno);
  }
  int write_err = base::WriteAll(fd, content);
  int close_err = close(fd) == 0 ? 0 : errno;
  if (write_err) return base::PathError("write", path, write_err);
  if (close_err) return base::PathError("close", path, close_err);
  return {};
}

Error SeedFileIfAbsent(const std::string& path, std::string_view content, LinkFn link_fn) {
  struct stat st;
  // Anything there, even a dangling symbolic link, is the user's: leave it.
  if (lstat(path.c_str(), &st) == 0) return {};

  std::string tmp = base::JoinPath({base::DirName(path), ".config-XXXXXX.toml"});
  int fd = mkostemps(tmp.data(), 5, O_CLOEXEC);  // mode 0600
  if (fd < 0) return Wrap(base::PathError("open", tmp, errno), "creating temp seed file");
  base::ScopeExit remove_temp([&tmp] { unlink(tmp.c_str()); });

  if (int e = base::WriteAll(fd, content)) {
    close(fd);
    return Wrap(base::PathError("write", tmp, e), "writing temp seed file");
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    close(fd);
    return Wrap(base::PathError("sync", tmp, e), "syncing temp seed file");
  }
  if (close(fd) != 0) return Wrap(base::PathError("close", tmp, errno), "closing temp seed file");

  // The link fails when the path exists, so at most one concurrent seeder publishes
  // and an existing file is never replaced.
  if (!link_fn) link_fn = ::link;
  int rc;
  do {
    rc = link_fn(tmp.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    Error err = base::SyncDir(base::DirName(path));
    int code = base::Errno(err);
    if (err && code != ENOTSUP && code != EOPNOTSUPP && code != ENOSYS && code != EINVAL)
      return err;
    return {};
  }
  int link_errno = errno;
  if (link_errno == EEXIST) return {};
  Error link_err = base::Errorf("link {} {}: {}", tmp, path, base::FromErrno(link_errno).Message());
  if (LinkUnsupported(link_errno)) {
    Error fallback = SeedFileByExclusiveCreate(path, content);
    if (!fallback) return {};
    return Error::WithCauses(fmt::format("{} (hard-link publish also failed: {})",
                                         fallback.Message(), link_err.Message()),
                             {fallback});
  }
  return Wrap(link_err, "publishing seed file");
}

}  // namespace detail
}  // namespace qov::config
