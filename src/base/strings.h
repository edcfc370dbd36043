// ASCII text helpers for protocol texts: header names, schemes, host names, date names.
#pragma once

#include <string>
#include <string_view>

namespace qov::base {

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
// Every other byte (UTF-8 sequences included) must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// `text` with its ASCII upper-case letters made lower-case; other bytes unchanged.
std::string ToLowerAscii(std::string_view text);

// `text` with & < > " and ' written as HTML character references, safe in element
// content and in quoted attribute values.
std::string HtmlEscape(std::string_view text);

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qov::base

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
