#include "metrics/tokenizer/embedded_table.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

// The build step writes the table to QOV_O200K_TABLE; the assembler lays its bytes into
// a read-only section, 8-byte aligned, between two symbols.
asm(".section .rodata.qov_o200k_table,\"a\",@progbits\n"
    ".balign 8\n"
    ".globl qov_o200k_table_begin\n"
    ".type qov_o200k_table_begin, @object\n"
    "qov_o200k_table_begin:\n"
    ".incbin \"" QOV_O200K_TABLE
    "\"\n"
    ".globl qov_o200k_table_end\n"
    "qov_o200k_table_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char qov_o200k_table_begin[];
extern "C" const char qov_o200k_table_end[];

namespace qov::metrics::tokenizer {

std::string_view EmbeddedRankTable() {
  return {qov_o200k_table_begin, static_cast<size_t>(qov_o200k_table_end - qov_o200k_table_begin)};
}

}  // namespace qov::metrics::tokenizer

namespace qov::metrics::tokenizer {
namespace {

struct blobPlace {
  uintptr_t begin = 0;
  size_t size = 0;
  bool found = false;
  uint64_t offset = 0;  // in the program's file
};

int findBlob(dl_phdr_info* info, size_t, void* arg) {
  auto* place = static_cast<blobPlace*>(arg);
  // Only the program itself: /proc/self/exe is its file even when the path it was
  // started from now holds another one.
  const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
  for (int i = 0; program && i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (place->begin < start || place->begin - start > ph.p_filesz ||
        ph.p_filesz - (place->begin - start) < place->size)
      continue;
    place->offset = ph.p_offset + (place->begin - start);
    place->found = true;
  }
  return 1;  // the program is the first object
}

}  // namespace

const TablePages* EmbeddedTablePages() {
  static const std::unique_ptr<TablePages> pages = []() -> std::unique_ptr<TablePages> {
    const std::string_view blob = EmbeddedRankTable();
    blobPlace place{reinterpret_cast<uintptr_t>(blob.data()), blob.size()};
    dl_iterate_phdr(&findBlob, &place);
    if (!place.found) return nullptr;
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto opened = TablePages::Open(fd, place.offset, blob.size(), blob.data());
    return opened ? std::move(*opened) : nullptr;
  }();
  return pages.get();
}

}  // namespace qov::metrics::tokenizer
