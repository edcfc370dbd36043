// Where the program itself (the executable, not a shared library) lies in memory and in
// its file, as the dynamic loader mapped it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qov::base {

struct ProgramSegment {
  uintptr_t start = 0;   // in memory
  size_t mem_size = 0;   // in memory, the zero-filled tail included
  size_t file_size = 0;  // of it read from the file
  uint64_t file_offset = 0;
};

struct ProgramImage {
  uintptr_t bias = 0;                    // memory address minus the file's virtual address
  std::vector<ProgramSegment> segments;  // the loadable ones
};

ProgramImage FindProgramImage();

// The offset in the program's file (/proc/self/exe) of the `size` bytes at `p`, when they
// lie wholly within the file bytes of one of its segments.
std::optional<uint64_t> ProgramFileOffset(const void* p, size_t size);

}  // namespace qov::base
