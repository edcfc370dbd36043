#include "render/disk_inputs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/files.h"

namespace qov::render {

void DiskProbes::Look(std::string_view path) {
  std::lock_guard lock(mu_);
  looked_.emplace(path);
}

void DiskProbes::Read(std::string_view path) {
  std::lock_guard lock(mu_);
  read_.emplace(path);
}

std::set<std::string> DiskProbes::LookedPaths() const {
  std::lock_guard lock(mu_);
  return looked_;
}

std::set<std::string> DiskProbes::ReadPaths() const {
  std::lock_guard lock(mu_);
  return read_;
}

namespace {

// The content's digest, or nullopt when it cannot be read whole.
std::optional<base::Sha256Digest> digestOf(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) return std::nullopt;
  return base::Sha256(*text);
}

// Files the bundler may consult beside a source: its settings for TypeScript and JSX,
// and the package description of the directories above it.
constexpr std::string_view kBesideFiles[] = {"tsconfig.json", "jsconfig.json", "package.json"};

}  // namespace

DiskInputs::Entry DiskInputs::stateOf(const std::string& path, bool read) {
  Entry e;
  e.path = path;
  e.read = read;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    e.err = errno;
  } else {
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.mode = st.st_mode;
    e.bytes = st.st_size;
    e.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) e.real = buf;
  if (read && e.err == 0 && S_ISREG(e.mode)) e.sum = digestOf(path);
  return e;
}

DiskInputs DiskInputs::Take(const DiskProbes& probes) {
  // path -> whether its content counts
  std::map<std::string, bool> paths;
  std::set<std::string> read = probes.ReadPaths();
  std::set<std::string> looked = probes.LookedPaths();
  for (const std::string& p : looked) paths.emplace(p, false);
  for (const std::string& p : read) paths[p] = true;
  // The directories holding them: an entry removed while the build ran shows only there.
  std::set<std::string> dirs;
  for (const auto& [p, _] : paths)
    if (p.starts_with('/')) dirs.insert(base::DirName(p));
  for (const std::string& d : dirs) paths.emplace(d, false);
  // The configuration files in every directory above a file read.
  std::set<std::string> above;
  for (const std::string& p : read) {
    if (!p.starts_with('/')) continue;
    for (std::string d = base::DirName(p);; d = base::DirName(d)) {
      if (!above.insert(d).second) break;
      if (d == "/") break;
    }
  }
  for (const std::string& d : above)
    for (std::string_view f : kBesideFiles) paths.emplace(base::JoinPath({d, f}), false);

  DiskInputs out;
  out.entries_.reserve(paths.size());
  for (const auto& [p, content] : paths) out.entries_.push_back(stateOf(p, content));
  return out;
}

bool DiskInputs::Unchanged() const {
  for (const Entry& e : entries_)
    if (stateOf(e.path, e.read) != e) return false;
  return true;
}

bool DiskInputs::SettledBefore(std::chrono::system_clock::time_point since) const {
  const int64_t limit =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  for (const Entry& e : entries_)
    if (e.err == 0 && e.mtime_ns >= limit) return false;
  return true;
}

}  // namespace qov::render
