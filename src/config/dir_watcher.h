// Change notification for the entries of a few directories (inotify).
//
// Directories are watched rather than the files themselves: an editor that saves by
// writing a new file and renaming it over the old one replaces the inode, and a watch on
// the old inode would see nothing after the first save.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace qov::config {

class DirWatcher {
 public:
  // What happened to an entry; an event may carry several.
  enum Op : uint32_t {
    kCreate = 1,  // created, or renamed into the directory
    kWrite = 2,
    kRemove = 4,
    kRename = 8,  // renamed away
    kChmod = 16,  // metadata: mode, owner, times
  };

  struct Event {
    std::string name;  // the entry's base name
    uint32_t ops = 0;  // Op bits
  };

  struct Batch {
    std::vector<Event> events;
    // The kernel dropped events: anything may have changed.
    bool overflowed = false;
  };

  // A watcher with no directory yet.
  static base::Result<DirWatcher> New();

  // Starts watching the entries of `dir`.
  base::Error Add(const std::string& dir);

  // Readable when events are pending: for poll.
  int Fd() const { return fd_.Get(); }

  // Every pending event, without waiting (an empty batch when there is none).
  base::Result<Batch> Read();

 private:
  explicit DirWatcher(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace qov::config
