#include "metrics/tokenizer/embedded_table.h"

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
