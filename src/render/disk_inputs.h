// What a dashboard build found on disk, so that its output can be kept for as long as
// a fresh build would give the same bytes.
//
// A dashboard build reads files the agent edits, and which file an import reaches
// depends on which candidates exist (./Widget is Widget.jsx when there is one, else
// Widget.js...) and where links lead. The resolve callbacks therefore note every path
// they look at and every file they hand to the bundler; `DiskInputs` then records, for
// each, its status (kind, device, inode, size, modification time), where it really
// leads, and for the files read their content's digest, together with the directories
// they lie in and the configuration files the bundler may read beside a source
// (tsconfig.json, jsconfig.json, package.json up to the root). The output is kept while
// all of that reads the same again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"

namespace qov::render {

// The paths one build looked at and read; filled concurrently by its callbacks.
class DiskProbes {
 public:
  // A path whose existence, kind or real location the build depended on.
  void Look(std::string_view path);
  // A file the bundler reads (what an import resolved to).
  void Read(std::string_view path);

  std::set<std::string> LookedPaths() const;
  std::set<std::string> ReadPaths() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> looked_;  // guarded by mu_
  std::set<std::string> read_;    // guarded by mu_
};

class DiskInputs {
 public:
  // The state of what `probes` names, now.
  static DiskInputs Take(const DiskProbes& probes);

  // Whether every path reads as it did when this was taken.
  bool Unchanged() const;

  // Whether nothing recorded was modified at or after `since`: a file written while the
  // build ran may have been read before or after the change, so such a build is not
  // kept. The clock of file times is coarse; callers pass the build's start less a
  // margin.
  bool SettledBefore(std::chrono::system_clock::time_point since) const;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string path;
    bool read = false;  // its content counts too
    int err = 0;        // errno of stat; 0 when it exists
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t bytes = 0;
    int64_t mtime_ns = 0;
    std::string real;                       // realpath; "" when it has none
    std::optional<base::Sha256Digest> sum;  // content, for a regular file read
    bool operator==(const Entry&) const = default;
  };
  static Entry stateOf(const std::string& path, bool read);

  std::vector<Entry> entries_;  // sorted by path
};

}  // namespace qov::render
