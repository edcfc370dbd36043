/*
 * Lists a directory into a name-sorted vector, and climbs from a path through its parents to tell
 * a directory not made yet from one that cannot be listed.
 */
#include "metrics/savings/store_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

#include <algorithm>

#include "base/files.h"
#include "base/scope_exit.h"

namespace qov::metrics::savings {

base::Result<std::vector<dirEntry>> listStoreDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return base::Fail(base::PathError("open", dir, errno));
  base::ScopeExit close_dir([d] { closedir(d); });
  std::vector<dirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure and sets errno only on failure, so a
    // stale value would turn the end into an error.
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      if (errno != 0) return base::Fail(base::PathError("readdirent", dir, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      // An entry whose query fails, say because it was just removed, stays listed as not regular.
      regular = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    entries.push_back({std::move(name), regular});
  }
  std::sort(entries.begin(), entries.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return entries;
}

bool storeDirAbsent(const std::string& dir) {
  std::string path = base::CleanPath(dir);
  for (bool first = true;; first = false) {
    struct stat st;
    // With only /a present, /a/b/c and /a/b give ENOENT and /a decides: true if a directory. A
    // `dir` that exists itself gives false on the first pass.
    if (stat(path.c_str(), &st) == 0) return !first && S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    std::string parent = base::DirName(path);
    if (parent == path) return true;  // the root (or ".") itself does not exist
    path = parent;
  }
}

}  // namespace qov::metrics::savings
