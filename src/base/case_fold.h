// Simple Unicode case folding, for comparing names the way case-insensitive file systems
// (and the people reading them) do. The table is generated from the Unicode data by
// scripts/gen_case_fold.pl.
#pragma once

#include <string>
#include <string_view>

namespace qov::base {

// Simple Unicode case folding (CaseFolding.txt statuses C and S): the one code point
// that `rune` folds to; runes without a folding map to themselves. Two runes are equal
// under simple case folding exactly when they fold to the same rune (a, A; k, K and the
// Kelvin sign; ß and ẞ, but not ß and "ss", which needs full folding).
char32_t SimpleFoldRune(char32_t rune);

// `text` with every rune simple-folded, re-encoded as UTF-8; an invalid byte counts as
// U+FFFD. Two texts are equal under simple case folding when their keys are equal.
std::string SimpleFoldKey(std::string_view text);

}  // namespace qov::base
