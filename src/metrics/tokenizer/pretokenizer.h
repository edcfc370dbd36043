// The o200k_base pre-tokenizer: splits a text into the pieces that byte-pair merging
// then encodes one by one. It is the published pattern
//
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
//
// matched leftmost-first, written out as a scanner over character classes of Unicode 16
// (the classes the encoding's published counts were made with; \s is White_Space, so
// U+0085 is a space and U+FEFF is not). Bytes that are not UTF-8 match no part of the
// pattern: each run of them is a piece of its own, and the pattern sees it as the end
// of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qov::metrics::tokenizer {

// The classes the pattern tells characters apart by (values fixed by the generated
// table, gen/unicode_classes.mjs).
enum CharClass : uint8_t {
  kClassOther = 0,    // punctuation, symbols, controls, unassigned
  kClassUpper = 1,    // Lu, Lt
  kClassLower = 2,    // Ll
  kClassLetter = 3,   // Lm, Lo: on both sides of a word's case split
  kClassMark = 4,     // M: joins words, but is no letter
  kClassNumber = 5,   // N
  kClassSpace = 6,    // White_Space other than the line breaks
  kClassNewline = 7,  // CR, LF
};

// The class of code point `cp` (at most U+10FFFF).
CharClass ClassOf(char32_t cp);

// The end of the piece of `text` that starts at `at` (< text.size()); always past `at`.
size_t PieceEnd(std::string_view text, size_t at);

// Calls fn(piece) for every piece of `text`, in order; together they cover every byte.
template <class F>
void ForEachPiece(std::string_view text, F&& fn) {
  for (size_t at = 0; at < text.size();) {
    size_t end = PieceEnd(text, at);
    fn(text.substr(at, end - at));
    at = end;
  }
}

}  // namespace qov::metrics::tokenizer
