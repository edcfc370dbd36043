// Approximate matching for qov__explore: which texts contain every character of a query
// in order, and how well.
//
// A text matches when all the query's characters occur in it in order; letters are
// compared without regard to case (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// capitals fold to their small letters). Each match gets the score of its best
// alignment, found by dynamic programming over (query character, text position):
//
//   every matched character               +16
//   ... at the start of the text or of a word (after a character that is not a letter
//       or digit, or an upper-case letter after a lower-case one)   +12
//   ... right after the previous matched character                  +20
//   ... whose case is exactly the query's                           +1
//   every text character skipped between two matched ones           -2
//   every text character before the first match                    -1, at most -12
//
// so "gi" scores higher in "get_issues" (two word starts) than in "long_string", a run
// of adjacent matches beats the same characters spread out, and an early match beats a
// late one. Matches come best score first; equal scores keep the texts' order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/runner.h"

namespace qov::sandbox {

struct FuzzyMatch {
  size_t index;  // into the texts given
  int score;
  bool operator==(const FuzzyMatch&) const = default;
};

// The texts that match `query`, best first. An empty query matches nothing.
std::vector<FuzzyMatch> FuzzyFind(std::string_view query, const std::vector<std::string>& texts);

// The script's `fuzzy(query, items, key?)`: an array of {item, score}, best first, over
// the items that are texts (without a key) or plain objects holding a text under `key`.
// Bad arguments give an empty array; a query or key whose conversion to text throws
// lets the exception reach the script. `item` is a copy of the candidate.
syncFunc NewFuzzyFunc();

}  // namespace qov::sandbox
