#include "metrics/tokenizer/embedded_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/program_image.h"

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

const TablePages* EmbeddedTablePages() {
  static const std::unique_ptr<TablePages> pages = []() -> std::unique_ptr<TablePages> {
    const std::string_view blob = EmbeddedRankTable();
    // /proc/self/exe is the program's file even when the path it was started from now
    // holds another one.
    const std::optional<uint64_t> offset = base::ProgramFileOffset(blob.data(), blob.size());
    if (!offset) return nullptr;
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto opened = TablePages::Open(fd, *offset, blob.size(), blob.data());
    return opened ? std::move(*opened) : nullptr;
  }();
  return pages.get();
}

}  // namespace qov::metrics::tokenizer
