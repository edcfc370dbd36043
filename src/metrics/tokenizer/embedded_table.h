// The o200k_base rank table as the build step made it, carried in the program's
// read-only data (see rank_table.h for its layout).
#pragma once

#include <string_view>

#include "metrics/tokenizer/rank_table.h"

namespace qov::metrics::tokenizer {

// The carried blob, in place.
std::string_view EmbeddedRankTable();

// The carried blob read page by page from the program's file as lookups need it, for
// the process's lifetime; null when the file cannot be read (the blob is then read in
// place).
const TablePages* EmbeddedTablePages();

}  // namespace qov::metrics::tokenizer
