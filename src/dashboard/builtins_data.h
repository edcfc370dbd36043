// The generated tables behind the built-in component catalogue (builtins_table.cpp,
// written at build time from the component kit's sources).
#pragma once

#include <cstddef>
#include <string_view>

namespace qov::dashboard::builtins_data {

struct KitFile {
  const char* path;  // relative to the web sources
  std::string_view text;
};

struct Row {
  const char* name;
  const char* description;
  const char* const* props;
  size_t props_count;
  size_t file;  // index into kFiles
};

extern const KitFile kFiles[];
extern const size_t kFileCount;
// Sorted by name in byte order, no name twice.
extern const Row kRows[];
extern const size_t kRowCount;

}  // namespace qov::dashboard::builtins_data
