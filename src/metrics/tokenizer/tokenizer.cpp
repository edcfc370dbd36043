#include "metrics/tokenizer/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstring>

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"
#include "metrics/tokenizer/bpe.h"
#include "metrics/tokenizer/embedded_table.h"

namespace qov::metrics::tokenizer {

using base::Error;

const Error kErrVocabularyNotEmbedded = Error::New("vocabulary is not embedded");

namespace {

// The o200k_base pre-tokenizer pattern, with \s and \S spelled out as the white space
// of ECMAScript (which has U+FEFF and not U+0085), the regular-expression dialect the
// encoding's published counts come from.
#define QOV_WS                                                                                   \
  "\\t\\n\\x{0B}\\x{0C}\\r\\x{20}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}" \
  "\\x{205F}\\x{3000}\\x{FEFF}"
constexpr std::string_view kPattern =
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+"
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    "|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*"
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    "|\\p{N}{1,3}"
    "| ?[^" QOV_WS
    "\\p{L}\\p{N}]+[\\r\\n/]*"
    "|[" QOV_WS
    "]*[\\r\\n]+"
    "|[" QOV_WS "]+(?![^" QOV_WS
    "])"
    "|[" QOV_WS "]+";
#undef QOV_WS

// What one thread matches with: its own match data and JIT stack (neither may be
// shared between threads).
struct matchScratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;

  matchScratch() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    // Runs of one class (white space, letters) backtrack over a counter, not a frame
    // per character; 1 MiB covers any nesting the pattern has. Pages are only touched
    // when used.
    stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    QOV_CHECK(data && context && stack, "allocating the tokenizer's match scratch");
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~matchScratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
};

matchScratch& scratch() {
  thread_local matchScratch s;
  return s;
}

// The counts of recently seen short pieces, per thread: prose and schemas repeat their
// words ("description", " the", "\":\"") far more often than they bring new ones.
class pieceCache {
 public:
  static constexpr size_t kMaxPiece = 22;

  // The cached count of `piece` (at most kMaxPiece bytes), or 0 when not cached.
  uint32_t Get(std::string_view piece, uint64_t hash) const {
    const entry& e = entries_[hash & (kEntries - 1)];
    if (e.len == piece.size() && std::memcmp(e.bytes, piece.data(), piece.size()) == 0)
      return e.count;
    return 0;
  }
  void Put(std::string_view piece, uint64_t hash, uint32_t count) {
    entry& e = entries_[hash & (kEntries - 1)];
    e.len = static_cast<uint8_t>(piece.size());
    e.count = count;
    std::memcpy(e.bytes, piece.data(), piece.size());
  }

 private:
  static constexpr size_t kEntries = 4096;
  struct entry {
    uint8_t len = 0xFF;  // no piece has this length: empty
    char bytes[kMaxPiece + 5];
    uint32_t count = 0;
  };
  entry entries_[kEntries];
};

pieceCache& cache() {
  thread_local pieceCache c;
  return c;
}

// The classes of ASCII characters the pattern tells apart.
enum asciiClass : int8_t {
  kOther,    // punctuation, symbols, controls: neither white space, letter nor digit
  kUpper,    // A-Z
  kLower,    // a-z
  kDigit,    // 0-9
  kBlank,    // white space other than a line break: tab, vertical tab, form feed, space
  kNewline,  // carriage return, line feed
  kEnd,      // past the text
  kNotAscii,
};

constexpr std::array<int8_t, 128> kAsciiClasses = [] {
  std::array<int8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if (c >= 'A' && c <= 'Z')
      t[c] = kUpper;
    else if (c >= 'a' && c <= 'z')
      t[c] = kLower;
    else if (c >= '0' && c <= '9')
      t[c] = kDigit;
    else if (c == '\t' || c == '\v' || c == '\f' || c == ' ')
      t[c] = kBlank;
    else if (c == '\r' || c == '\n')
      t[c] = kNewline;
    else
      t[c] = kOther;
  }
  return t;
}();

// The end of the pattern's match at `at` where that match depends on ASCII characters
// only, else 0: the pattern itself decides wherever a byte it would look at is not
// ASCII (a letter, mark, digit or space of another script could extend the piece).
// Alternatives in the pattern's order: letters with an optional leading character and
// a contraction; up to three digits; punctuation with an optional leading space and
// trailing line breaks or slashes; white space up to its last line break; white space
// not followed by a non-space; white space.
size_t asciiPiece(std::string_view t, size_t at) {
  const size_t n = t.size();
  auto cls = [&](size_t i) -> int {
    if (i >= n) return kEnd;
    auto b = static_cast<unsigned char>(t[i]);
    return b < 0x80 ? int{kAsciiClasses[b]} : int{kNotAscii};
  };
  auto lower = [&](size_t i) { return static_cast<char>(t[i] | 0x20); };
  const int c = cls(at);
  size_t j = at;
  if (c == kOther || c == kBlank) {
    int next = cls(at + 1);
    if (next == kNotAscii) return 0;
    if (next == kUpper || next == kLower) j = at + 1;
  }
  if (int cj = cls(j); cj == kUpper || cj == kLower) {
    size_t k = j;
    while (cls(k) == kUpper) ++k;
    if (cls(k) == kLower)
      while (cls(k) == kLower) ++k;
    if (cls(k) == kNotAscii) return 0;
    if (k >= n || t[k] != '\'') return k;
    int after = cls(k + 1);
    if (after == kEnd) return k;
    if (after == kNotAscii) return 0;
    char x = lower(k + 1);
    if (x == 's' || x == 't' || x == 'm' || x == 'd') return k + 2;
    if (x != 'r' && x != 'v' && x != 'l') return k;
    int third = cls(k + 2);
    if (third == kEnd) return k;
    if (third == kNotAscii) return 0;
    char y = lower(k + 2);
    return ((x == 'l' && y == 'l') || (x != 'l' && y == 'e')) ? k + 3 : k;
  }
  if (c == kDigit) {
    size_t k = at;
    while (k < at + 3 && cls(k) == kDigit) ++k;
    if (k < at + 3 && cls(k) == kNotAscii) return 0;
    return k;
  }
  if (c == kOther || (t[at] == ' ' && cls(at + 1) == kOther)) {
    size_t k = t[at] == ' ' ? at + 1 : at;
    while (cls(k) == kOther) ++k;
    if (cls(k) == kNotAscii) return 0;
    while (k < n && (t[k] == '\r' || t[k] == '\n' || t[k] == '/')) ++k;
    return k;
  }
  if (c == kBlank || c == kNewline) {
    size_t k = at;
    size_t last_newline = std::string_view::npos;
    for (int ck = c; ck == kBlank || ck == kNewline; ck = cls(++k))
      if (ck == kNewline) last_newline = k;
    if (cls(k) == kNotAscii) return 0;
    if (last_newline != std::string_view::npos) return last_newline + 1;
    if (k == n || k - at == 1) return k;
    return k - 1;  // the last blank leads the next piece
  }
  return 0;
}

// Length of the UTF-8 sequence that `lead` begins (1 for a stray byte).
size_t charLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

class Encoder {
 public:
  static base::Result<std::shared_ptr<const Encoder>> Make(RankTable table) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (!re) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(code, msg, sizeof msg);
      return base::Fail(base::Errorf("compiling the pre-tokenizer pattern at {}: {}", offset,
                                     reinterpret_cast<const char*>(msg)));
    }
    bool jit = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0;
    return std::shared_ptr<const Encoder>(new Encoder(table, re, jit));
  }
  ~Encoder() { pcre2_code_free(re_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Calls `fn` with every piece of `text` in order. Bytes that are not UTF-8 match no
  // part of the pattern; each run of them is a piece of its own.
  template <class F>
  void Split(std::string_view text, F&& fn, bool ascii_fast_path = true) const {
    matchScratch& s = scratch();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t at = 0;
    while (at < text.size()) {
      if (ascii_fast_path && static_cast<unsigned char>(text[at]) < 0x80)
        if (size_t end = asciiPiece(text, at)) {
          fn(text.substr(at, end - at));
          at = end;
          continue;
        }
      int rc = jit_ ? pcre2_jit_match(re_, subject, text.size(), at, 0, s.data, s.context)
                    : pcre2_match(re_, subject, text.size(), at, 0, s.data, s.context);
      if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && jit_)
        rc = pcre2_match(re_, subject, text.size(), at, 0, s.data, nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) {
        fn(text.substr(at));
        return;
      }
      if (rc < 0) {
        // The matcher gave up (a resource limit): one character on its own.
        size_t n = std::min(charLength(static_cast<unsigned char>(text[at])), text.size() - at);
        fn(text.substr(at, n));
        at += n;
        continue;
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
      size_t begin = ov[0], end = ov[1];
      if (begin > at) fn(text.substr(at, begin - at));
      if (end == begin) {  // the pattern has no empty match; never loop on one
        end = std::min(begin + charLength(static_cast<unsigned char>(text[begin])), text.size());
      }
      fn(text.substr(begin, end - begin));
      at = end;
    }
  }

  int64_t Count(std::string_view text) const {
    int64_t total = 0;
    pieceCache& recent = cache();
    Split(text, [&](std::string_view piece) {
      if (piece.size() == 1) {
        ++total;
        return;
      }
      if (piece.size() > pieceCache::kMaxPiece) {
        total += table_.Find(piece) ? 1 : static_cast<int64_t>(CountPieceTokens(table_, piece));
        return;
      }
      uint64_t hash = HashTokenBytes(piece);
      if (uint32_t cached = recent.Get(piece, hash)) {
        total += cached;
        return;
      }
      uint32_t n = table_.FindHashed(piece, hash)
                       ? 1
                       : static_cast<uint32_t>(CountPieceTokens(table_, piece));
      recent.Put(piece, hash, n);
      total += n;
    });
    return total;
  }

 private:
  Encoder(RankTable table, pcre2_code* re, bool jit) : table_(table), re_(re), jit_(jit) {}

  const RankTable table_;
  pcre2_code* const re_;
  const bool jit_;
};

int64_t Tokenizer::Count(std::string_view text) const {
  if (text.empty()) return 0;
  return encoder_->Count(text);
}

base::Result<RankTable> embeddedLoader(std::string_view name) {
  if (name.size() >= kEmbeddedVocabulary.size() && name.ends_with(kEmbeddedVocabulary))
    return RankTable::Open(EmbeddedRankTable());
  return base::Fail(Error::WithCause(
      fmt::format("{}: {} is not the embedded {} vocabulary; QOV counts offline and never "
                  "fetches a vocabulary at runtime",
                  kErrVocabularyNotEmbedded.Message(), base::Quote(name), kEmbeddedVocabulary),
      kErrVocabularyNotEmbedded));
}

base::Result<Tokenizer> newTokenizer(std::string_view blob) {
  auto table = RankTable::Open(blob);
  if (!table) return base::Fail(table.error());
  auto encoder = Encoder::Make(*table);
  if (!encoder) return base::Fail(encoder.error());
  return Tokenizer(std::move(*encoder));
}

base::Result<Tokenizer> New() {
  static const base::Result<std::shared_ptr<const Encoder>> built =
      []() -> base::Result<std::shared_ptr<const Encoder>> {
    auto table = embeddedLoader(kEmbeddedVocabulary);
    if (!table) return base::Fail(base::Wrapf(table.error(), "load tokenizer {}", kIdentifier));
    auto encoder = Encoder::Make(*table);
    if (!encoder) return base::Fail(base::Wrapf(encoder.error(), "load tokenizer {}", kIdentifier));
    return encoder;
  }();
  if (!built) return base::Fail(built.error());
  return Tokenizer(*built);
}

namespace {

const std::shared_ptr<const Encoder>& carriedEncoder() {
  static const auto encoder = [] {
    auto tok = embeddedLoader(kEmbeddedVocabulary);
    QOV_CHECK(tok.has_value(), "the carried rank table opens");
    auto e = Encoder::Make(*tok);
    QOV_CHECK(e.has_value(), "the pre-tokenizer pattern compiles");
    return *e;
  }();
  return encoder;
}

}  // namespace

std::vector<std::string_view> pretokenize(std::string_view text) {
  std::vector<std::string_view> out;
  carriedEncoder()->Split(text, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

std::vector<std::string_view> pretokenizeWithPattern(std::string_view text) {
  std::vector<std::string_view> out;
  carriedEncoder()->Split(
      text, [&](std::string_view piece) { out.push_back(piece); }, /*ascii_fast_path=*/false);
  return out;
}

}  // namespace qov::metrics::tokenizer
