// Paths and whole-file operations, phrased the way the program's messages expect
// ("open /x: no such file or directory"), and durable file updates.
//
// A rename or create is only durable once its directory is flushed too. Writers of
// files that must survive a crash follow one recipe, which `WriteFileAtomic` is:
// write a temporary file in the target's own directory, flush it, close it, rename it
// over the target, then flush the directory with `SyncDir`. A reader never sees a
// half-written file: it sees the old content or the new.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace qov::base {

// Lexical clean-up: collapses "//", removes "." and resolves ".." where possible;
// "" becomes ".". Symbolic links are not looked at.
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with '/' and cleans the result ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> elems);
// Everything but the last element, cleaned ("." for a bare name).
std::string DirName(std::string_view path);
// The last element ("." for an empty path, "/" for the root).
std::string BaseName(std::string_view path);
// `path` made absolute against the current directory, cleaned.
Result<std::string> AbsPath(std::string_view path);

// Creates the directory and any missing parents with `mode` (before the umask).
// An existing directory is fine; an existing non-directory is ENOTDIR.
Error MkdirAll(const std::string& path, mode_t mode);

// Removes `path` and everything below it without following symbolic links. A path that
// does not exist is fine. The error names the first entry that could not be removed.
Error RemoveAll(const std::string& path);

// What is refused where a file of the program's own is expected: a FIFO, a device, a
// socket or a directory ("open <path>: not a regular file (a FIFO)"). Only a regular
// file can be read without the risk of waiting for good.
extern const Error kErrNotRegularFile;
// A file larger than its reader allows ("read <path>: larger than 16 MiB").
extern const Error kErrFileTooLarge;

// Opens an existing file for reading without ever blocking: a FIFO with no writer would
// hold an ordinary open for good, so the open does not wait and anything but a regular
// file is then refused with kErrNotRegularFile. `extra_flags` adds to O_RDONLY (O_NOFOLLOW
// where a symbolic link is not expected). The descriptor is blocking again on return.
Result<UniqueFd> OpenRegularFile(const std::string& path, int extra_flags = 0);

// The most ReadWholeFile reads unless told otherwise.
inline constexpr size_t kMaxReadBytes = size_t{64} << 20;

// The whole content of a regular file (opened as OpenRegularFile does) of at most
// `max_bytes` bytes; a longer one is kErrFileTooLarge, read no further.
Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes = kMaxReadBytes,
                                  int extra_flags = 0);

// Writes all of `data` to `fd`, retrying short writes and EINTR; returns errno or 0.
int WriteAll(int fd, std::string_view data);

// Opens the directory (its path cleaned) read-only, flushes it to stable storage and
// closes it. Errors name the path as passed: "fsync dir %s: open|sync|close: %w".
Error SyncDir(const std::string& path);

// Renames `from` over `to`. The error reads "rename <from> <to>: <reason>" and carries the
// errno (`Errno(err)`: EXDEV across file systems, EEXIST or ENOTEMPTY for an occupied
// directory target).
Error Rename(const std::string& from, const std::string& to);

// Replaces `path` with `content` through a flushed temporary file in the same
// directory (named "." + base name + ".tmp-*"), created with `mode`. On failure the
// target is unchanged and the temporary file is removed.
Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// The first half of that recipe, for writers that rename under a lock of their own:
// writes `content` to a new file beside `path` named "<base name>.tmp.<random>",
// created with `mode`, flushed and closed, and returns its path. On failure no
// temporary file is left.
Result<std::string> WriteTempBeside(const std::string& path, std::string_view content, mode_t mode);

}  // namespace qov::base
