#include "metrics/tokenizer/pretokenizer.h"

#include <array>
#include <bit>
#include <cstring>

namespace qov::metrics::tokenizer {

namespace {

#include "unicode_classes.inc"

// Two more classes of a position in the text, besides CharClass.
constexpr uint8_t kInvalid = 8;  // a byte that begins no UTF-8 character
constexpr uint8_t kEnd = 9;      // past the text

constexpr unsigned bit(uint8_t c) { return 1u << c; }
// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]: the capitals of a word.
constexpr unsigned kUpperSet = bit(kClassUpper) | bit(kClassLetter) | bit(kClassMark);
// [\p{Ll}\p{Lm}\p{Lo}\p{M}]: the rest of a word.
constexpr unsigned kLowerSet = bit(kClassLower) | bit(kClassLetter) | bit(kClassMark);
// [^\r\n\p{L}\p{N}]: what may lead a word.
constexpr unsigned kLeadSet = bit(kClassOther) | bit(kClassMark) | bit(kClassSpace);
// [^\s\p{L}\p{N}]: punctuation and symbols.
constexpr unsigned kSymbolSet = bit(kClassOther) | bit(kClassMark);
// \s
constexpr unsigned kSpaceSet = bit(kClassSpace) | bit(kClassNewline);

constexpr bool in(unsigned set, uint8_t c) { return (set >> c) & 1u; }

constexpr std::array<uint8_t, 128> kAscii = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = kClassTable[kClassBlocks[0] * 256 + c];
  return t;
}();

// Runs of ASCII letters are skipped eight bytes at a time, which needs the letters to
// be in the classes the generated table gives them.
constexpr bool asciiLettersAreCased() {
  for (int c = 0; c < 26; ++c)
    if (kAscii['A' + c] != kClassUpper || kAscii['a' + c] != kClassLower) return false;
  return true;
}
static_assert(asciiLettersAreCased());

constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The top bit of each byte of `w` that is in [lo, hi] (both ASCII), and of no byte of
// 0x80 or more. Adding may carry out of a byte of 0x80 or more into the next one, which
// corrupts only the bytes after the first outside the range: a run ends there anyway.
constexpr uint64_t asciiInRange(uint64_t w, uint8_t lo, uint8_t hi) {
  return (w + kEveryByte * (0x80 - lo)) & ~(w + kEveryByte * (0x7F - hi)) & ~w & kHighBits;
}

struct character {
  uint8_t cls;
  uint8_t len;
};

character decodeMultibyte(const unsigned char* s, size_t n, size_t i) {
  const unsigned b0 = s[i];
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  char32_t cp;
  uint8_t len;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kInvalid, 1};
    cp = (b0 & 0x1F) << 6 | (s[i + 1] & 0x3F);
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kInvalid, 1};
    const unsigned b1 = s[i + 1];
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return {kInvalid, 1};
    cp = (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (s[i + 2] & 0x3F);
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kInvalid, 1};
    const unsigned b1 = s[i + 1];
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return {kInvalid, 1};
    cp = (b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
    len = 4;
  } else {
    return {kInvalid, 1};
  }
  return {kClassTable[kClassBlocks[cp >> 8] * 256 + (cp & 0xFF)], len};
}

class scanner {
 public:
  explicit scanner(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  character at(size_t i) const {
    if (i >= n_) return {kEnd, 0};
    const unsigned b0 = s_[i];
    if (b0 < 0x80) return {kAscii[b0], 1};
    // Inline, the characters of three bytes whose lead needs no check of the second
    // byte (not E0, ED): all of CJK, which would otherwise make a call per character.
    if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && i + 2 < n_ && (s_[i + 1] & 0xC0) == 0x80 &&
        (s_[i + 2] & 0xC0) == 0x80) {
      const char32_t cp = (b0 & 0x0F) << 12 | (s_[i + 1] & 0x3F) << 6 | (s_[i + 2] & 0x3F);
      return {kClassTable[kClassBlocks[cp >> 8] * 256 + (cp & 0xFF)], 3};
    }
    return decodeMultibyte(s_, n_, i);
  }

  // Past the ASCII bytes in [lo, hi] from i, eight at a time; the loops over characters
  // go on from there. Where runs of letters end at no predictable place (identifiers,
  // hex, Base64), a loop over single characters mispredicts the end of nearly every run.
  size_t skipAscii(size_t i, uint8_t lo, uint8_t hi) const {
    if constexpr (std::endian::native == std::endian::little) {
      for (; i + 8 <= n_; i += 8) {
        uint64_t w;
        std::memcpy(&w, s_ + i, 8);
        if (const uint64_t outside = ~asciiInRange(w, lo, hi) & kHighBits)
          return i + static_cast<size_t>(std::countr_zero(outside)) / 8;
      }
    }
    while (i < n_ && s_[i] >= lo && s_[i] <= hi) ++i;
    return i;
  }

  static constexpr size_t kNoWord = 0;
  static constexpr size_t kAskCharacters = SIZE_MAX;
  // The word alternatives of the pattern from `start`, an ASCII character (`lead`: one
  // that may lead a word). Over ASCII both alternatives end in the same place: after
  // the capitals, then the small letters that follow them, after the lead if there is
  // one. Only letters and marks of other scripts are in both classes, so kAskCharacters
  // when one may follow; kNoWord when neither alternative matches.
  size_t asciiWord(size_t start, bool lead) const {
    const size_t q = lead ? start + 1 : start;
    const size_t end = skipAscii(skipAscii(q, 'A', 'Z'), 'a', 'z');
    if (end < n_ && s_[end] >= 0x80) return kAskCharacters;
    return end == q ? kNoWord : end;
  }

  // [upper]*[lower]+ from q, backtracking as the pattern does: the end, or 0. ASCII
  // capitals are in the first class only, ASCII small letters in the second only.
  size_t word(size_t q) const {
    size_t i = skipAscii(q, 'A', 'Z'), last_lower = 0;
    character c = at(i);
    for (; in(kUpperSet, c.cls); c = at(i)) {
      i += c.len;
      if (in(kLowerSet, c.cls)) last_lower = i;
    }
    if (!in(kLowerSet, c.cls)) return last_lower;
    i = skipAscii(i, 'a', 'z');
    for (c = at(i); in(kLowerSet, c.cls); c = at(i)) i += c.len;
    return i;
  }

  // [upper]+[lower]* from q: the end, or 0.
  size_t capitals(size_t q) const {
    character c = at(q);
    if (!in(kUpperSet, c.cls)) return 0;
    size_t i = skipAscii(q, 'A', 'Z');
    for (c = at(i); in(kUpperSet, c.cls); c = at(i)) i += c.len;
    i = skipAscii(i, 'a', 'z');
    for (c = at(i); in(kLowerSet, c.cls); c = at(i)) i += c.len;
    return i;
  }

  // (?i:'s|'t|'re|'ve|'m|'ll|'d)? at e; case-insensitive, so U+017F (long s) is an s.
  size_t contraction(size_t e) const {
    if (e + 1 >= n_ || s_[e] != '\'') return e;
    const unsigned a = s_[e + 1] | 0x20;
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return e + 2;
    if (e + 2 >= n_) return e;
    if (s_[e + 1] == 0xC5 && s_[e + 2] == 0xBF) return e + 3;
    const unsigned b = s_[e + 2] | 0x20;
    if (((a == 'r' || a == 'v') && b == 'e') || (a == 'l' && b == 'l')) return e + 3;
    return e;
  }

  size_t pieceEnd(size_t start) const {
    const character c0 = at(start);
    if (c0.cls == kInvalid) {
      size_t j = start + 1;
      while (at(j).cls == kInvalid) ++j;
      return j;
    }
    const bool lead = in(kLeadSet, c0.cls);
    if (lead || in(kUpperSet | kLowerSet, c0.cls)) {
      const size_t ascii = s_[start] < 0x80 ? asciiWord(start, lead) : kAskCharacters;
      if (ascii != kAskCharacters) {
        if (ascii != kNoWord) return contraction(ascii);
      } else {
        const size_t q = start + c0.len;
        if (size_t e = lead ? word(q) : 0) return contraction(e);
        if (size_t e = word(start)) return contraction(e);
        if (size_t e = lead ? capitals(q) : 0) return contraction(e);
        if (size_t e = capitals(start)) return contraction(e);
      }
    }
    if (c0.cls == kClassNumber) {
      size_t i = start;
      for (int k = 0; k < 3; ++k) {
        character c = at(i);
        if (c.cls != kClassNumber) break;
        i += c.len;
      }
      return i;
    }
    {
      size_t i = start;
      character c = c0;
      if (s_[start] == ' ') {
        character next = at(start + 1);
        if (in(kSymbolSet, next.cls)) {
          i = start + 1;
          c = next;
        }
      }
      if (in(kSymbolSet, c.cls)) {
        for (; in(kSymbolSet, c.cls); c = at(i)) i += c.len;
        while (i < n_ && (s_[i] == '\r' || s_[i] == '\n' || s_[i] == '/')) ++i;
        return i;
      }
    }
    // White space: up to its last line break; else all of it before the end of the
    // text, or all but its last character before anything else.
    size_t i = start, last_start = start, last_newline = 0;
    bool newline = false;
    character c = c0;
    for (; in(kSpaceSet, c.cls); c = at(i)) {
      if (c.cls == kClassNewline) {
        newline = true;
        last_newline = i;
      }
      last_start = i;
      i += c.len;
    }
    if (newline) return last_newline + 1;
    if (c.cls == kEnd || c.cls == kInvalid || last_start == start) return i;
    return last_start;
  }

 private:
  const unsigned char* s_;
  size_t n_;
};

}  // namespace

CharClass ClassOf(char32_t cp) {
  return static_cast<CharClass>(kClassTable[kClassBlocks[cp >> 8] * 256 + (cp & 0xFF)]);
}

size_t PieceEnd(std::string_view text, size_t at) { return scanner(text).pieceEnd(at); }

}  // namespace qov::metrics::tokenizer
