// Paths and whole-file operations, phrased the way the program's messages expect
// ("open /x: no such file or directory").
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"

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

// The whole content of a file.
Result<std::string> ReadWholeFile(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes and EINTR; returns errno or 0.
int WriteAll(int fd, std::string_view data);

}  // namespace qov::base
