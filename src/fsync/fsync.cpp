/*
 * Flushes directories and replaces files atomically. WriteFileAtomic prepares a temporary file,
 * renames it over the target and finishes by calling `Dir` on the parent, so that the rename
 * itself is durable.
 */
#include "fsync/fsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "base/files.h"

namespace qov::fsync {

using base::Error;

Error Dir(const std::string& path) {
  std::string cleaned = base::CleanPath(path);
  int fd = open(cleaned.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Wrapf(base::FromErrno(errno), "fsync dir {}: open", path);
  if (::fsync(fd) != 0) {
    // Saved because `close` may overwrite errno.
    int e = errno;
    close(fd);
    return base::Wrapf(base::FromErrno(e), "fsync dir {}: sync", path);
  }
  if (close(fd) != 0) return base::Wrapf(base::FromErrno(errno), "fsync dir {}: close", path);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string dir = base::DirName(path);
  // A rename is atomic only within one filesystem, hence the target's own directory.
  std::string tmpl = base::JoinPath({dir, "." + base::BaseName(path) + ".tmp-XXXXXX"});
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Wrap(base::PathError("open", tmpl, errno), "creating temporary file");
  // Callers build the error argument first, so errno is read before the cleanup can change it.
  auto fail = [&](Error err) {
    if (fd >= 0) close(fd);
    unlink(tmpl.c_str());
    return err;
  };
  if (fchmod(fd, mode) != 0) return fail(base::PathError("chmod", tmpl, errno));
  if (int e = base::WriteAll(fd, content)) return fail(base::PathError("write", tmpl, e));
  if (::fsync(fd) != 0) return fail(base::PathError("sync", tmpl, errno));
  int closed = close(fd);
  // Marks the descriptor as closed, so that a later `fail` only unlinks and does not close it
  // twice.
  fd = -1;
  if (closed != 0) return fail(base::PathError("close", tmpl, errno));
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    return fail(base::Errorf("rename {} {}: {}", tmpl, path, base::FromErrno(e).Message()));
  }
  return Dir(dir);
}

}  // namespace qov::fsync
