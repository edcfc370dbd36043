// Directory-rooted file access: a directory held open as a handle, and operations on
// paths below it that can never leave it.
//
// Code that works on a tree it does not control (a dashboard being exported, an archive
// being extracted into a staging directory) must not be steered elsewhere by what it
// finds there. Every path given to a `RootedDir` is relative and is resolved one
// component at a time from the held descriptor, never following a symbolic link and
// never admitting "..", so neither a crafted name nor a link planted in the tree reaches
// outside it. Because the directory is held by descriptor, renaming or replacing it
// after `Open` does not change what the handle sees.
//
// Relative paths use "/" as separator; "", "." and repeated or trailing separators are
// tolerated where a directory is meant ("" and "." name the root itself). Any ".."
// component or a leading "/" is refused with EXDEV-free plain error text
// "path escapes the directory"; a NUL byte anywhere with "path contains a NUL byte". Errors
// otherwise read "<op> <root>/<rel>: <reason>" and carry the errno (`base::Errno`).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace qov::base {

// The refusal of a path that would leave the root (absolute, or with a ".." component).
extern const Error kErrPathEscapes;
// The refusal of a path holding a NUL byte, which the system would cut short there.
extern const Error kErrNulInPath;
// The refusal of `OpenRead` for anything but a regular file ("not a regular file").
extern const Error kErrNotRegularFile;

class RootedDir {
 public:
  struct DirEntry {
    std::string name;
    mode_t type = 0;  // S_IFMT bits of the entry itself (a link is S_IFLNK)
  };

  RootedDir() = default;
  RootedDir(RootedDir&&) noexcept = default;
  RootedDir& operator=(RootedDir&&) noexcept = default;

  // Opens the directory at `path` (an ordinary path; a link in it is followed, as the
  // caller chose it). Not a directory: ENOTDIR.
  static Result<RootedDir> Open(const std::string& path);

  bool Valid() const { return fd_.Valid(); }
  // The path it was opened with (joined for sub-directories); for messages only.
  const std::string& Path() const { return path_; }

  // Opens a regular file read-only and non-blocking, so a named pipe or device put in
  // its place can neither stall the caller nor be read: anything but a regular file is
  // refused ("not a regular file") after the open, checked on the descriptor.
  Result<UniqueFd> OpenRead(std::string_view rel) const;
  // Creates a new file for writing with `mode` (before the umask); an existing file or
  // link of that name is EEXIST, never truncated or followed.
  Result<UniqueFd> CreateExclusive(std::string_view rel, mode_t mode) const;
  // The status of the item itself (a final link is not followed).
  Result<struct stat> Lstat(std::string_view rel) const;
  // Creates one directory; EEXIST when the name exists.
  Error Mkdir(std::string_view rel, mode_t mode) const;
  // Creates the directory and any missing parents; existing directories are fine.
  Error MkdirAll(std::string_view rel, mode_t mode) const;
  // The entries of a directory (not "." and ".."), sorted by name byte-wise.
  Result<std::vector<DirEntry>> List(std::string_view rel) const;
  // Removes a file, a link or an empty directory.
  Error Remove(std::string_view rel) const;
  // Removes the item and, for a directory, everything below it; links are removed, not
  // followed. A missing item is not an error. The root itself cannot be removed.
  Error RemoveAll(std::string_view rel) const;
  // A handle on a sub-directory (itself rooted there).
  Result<RootedDir> OpenDir(std::string_view rel) const;

  // Visits every item below the root, depth first, the names of each directory in sorted
  // order, with its path relative to the root and its link-level status. Directories are
  // visited before their content and descended into; links are never followed. The first
  // error returned by `fn` or met while reading a directory ends the walk and is returned.
  using WalkFn = std::function<Error(const std::string& rel, const struct stat& st)>;
  Error Walk(const WalkFn& fn) const;

  // Releases the handle; a second call does nothing.
  Error Close();

 private:
  RootedDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Error walkDir(int dir_fd, const std::string& prefix, const WalkFn& fn) const;

  UniqueFd fd_;
  std::string path_;
};

}  // namespace qov::base
