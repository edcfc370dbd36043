/*
 * Each offset lookup walks the loader's list afresh, copies the first object's loadable segments,
 * and searches them for one holding the bytes.
 */
#include "base/program_image.h"

#include <link.h>

namespace qov::base {

namespace {

int firstObject(dl_phdr_info* info, size_t, void* arg) {
  auto* image = static_cast<ProgramImage*>(arg);
  image->bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    image->segments.push_back({info->dlpi_addr + ph.p_vaddr, ph.p_memsz, ph.p_filesz, ph.p_offset});
  }
  return 1;  // the dynamic loader lists the program first
}

}  // namespace

ProgramImage FindProgramImage() {
  ProgramImage image;
  // The callback's nonzero return ends the walk after one object.
  dl_iterate_phdr(&firstObject, &image);
  return image;
}

std::optional<uint64_t> ProgramFileOffset(const void* p, size_t size) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  for (const ProgramSegment& s : FindProgramImage().segments) {
    // Subtracting only after the bounds checks avoids unsigned wraparound: with file_size 100, 8
    // bytes at distance 96 fail, since 4 < 8.
    if (at < s.start || at - s.start > s.file_size || s.file_size - (at - s.start) < size) continue;
    return s.file_offset + (at - s.start);
  }
  return std::nullopt;
}

}  // namespace qov::base
