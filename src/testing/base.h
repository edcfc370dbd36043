// Helpers shared by the unit tests (header only; production code does not include it).
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/files.h"

namespace qov::base::testing {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/qov-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) {
          return ::remove(p) == 0 ? 0 : 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// How many entries `dir` holds ("." and ".." aside); -1 when it cannot be read.
inline int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    n += name != "." && name != "..";
  }
  closedir(d);
  return n;
}

// The two ways a context ends, for tables of waits that must end with it.
struct EndedContextCase {
  const char* name;
  bool deadline;  // ended by a deadline rather than a cancel
  const Error& want;
};
inline std::array<EndedContextCase, 2> EndedContextCases() {
  return {EndedContextCase{"cancel", false, kErrCanceled},
          EndedContextCase{"deadline", true, kErrDeadlineExceeded}};
}

#ifdef QOV_SOURCE_DIR
// The text of a file of the source tree (`path` relative to its root), or a marker text
// naming the file when it cannot be read, so that a comparison with it fails clearly.
inline std::string SourceText(std::string_view path) {
  const std::string full = std::string(QOV_SOURCE_DIR) + "/" + std::string(path);
  Result<std::string> text = ReadWholeFile(full);
  return text ? *text : "<cannot read " + full + ": " + text.error().Message() + ">";
}
#endif

}  // namespace qov::base::testing
