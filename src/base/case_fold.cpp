/*
 * Folds text rune by rune: SimpleFoldKey decodes each rune, maps it through a binary search of the
 * generated table in SimpleFoldRune, and appends the result as UTF-8.
 */
#include "base/case_fold.h"

#include <algorithm>
#include <iterator>

#include "base/format.h"

namespace qov::base {

namespace {

struct FoldPair {
  char32_t from, to;
};

// Must be sorted by `from`, or lower_bound misses entries.
constexpr FoldPair kSimpleFolds[] = {
#include "base/case_fold_table.inc"
};

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

}  // namespace

char32_t SimpleFoldRune(char32_t rune) {
  const FoldPair* end = std::end(kSimpleFolds);
  const FoldPair* it = std::lower_bound(std::begin(kSimpleFolds), end, rune,
                                        [](const FoldPair& p, char32_t r) { return p.from < r; });
  return it != end && it->from == rune ? it->to : rune;
}

std::string SimpleFoldKey(std::string_view text) {
  std::string out;
  // Only an estimate: the Kelvin sign shrinks from three bytes to one, while an invalid byte grows
  // from one to three.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [rune, len] = DecodeRune(text, i);
    appendUtf8(out, SimpleFoldRune(rune));
    // Advances by the bytes read, not by the bytes written, which may differ.
    i += len;
  }
  return out;
}

}  // namespace qov::base
