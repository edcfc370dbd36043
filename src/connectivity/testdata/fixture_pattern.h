// The bytes the fixture server writes to standard error on request, so that a test can
// rebuild exactly what a ring of the last N bytes must hold: 64-byte lines, each
// numbered, so that any shift shows.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qov::connectivity::testdata {

inline std::string StderrPattern(size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  char line[80];
  for (size_t n = 0; out.size() < bytes; ++n) {
    std::snprintf(line, sizeof line, "stderr line %08zu %042d\n", n, 0);
    out += line;
  }
  out.resize(bytes);
  return out;
}

}  // namespace qov::connectivity::testdata
