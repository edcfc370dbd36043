// The o200k_base rank table as the build step made it, carried in the program's
// read-only data (see rank_table.h for its layout).
#pragma once

#include <string_view>

namespace qov::metrics::tokenizer {

// The carried blob; its pages are read in place, never copied.
std::string_view EmbeddedRankTable();

}  // namespace qov::metrics::tokenizer
