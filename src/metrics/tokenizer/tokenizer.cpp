#include "metrics/tokenizer/tokenizer.h"

#include <cstring>
#include <memory>

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"
#include "metrics/tokenizer/bpe.h"
#include "metrics/tokenizer/embedded_table.h"
#include "metrics/tokenizer/pretokenizer.h"

namespace qov::metrics::tokenizer {

using base::Error;

const Error kErrVocabularyNotEmbedded = Error::New("vocabulary is not embedded");

namespace {

// The counts of recently seen short pieces, per thread: prose and schemas repeat their
// words ("description", " the", "\":\"") far more often than they bring new ones.
class pieceCache {
 public:
  static constexpr size_t kMaxPiece = 22;

  // The cached count of `piece` (4 to kMaxPiece bytes), or 0 when not cached.
  uint32_t Get(std::string_view piece, uint64_t hash) const {
    const entry& e = entries_[hash & (kEntries - 1)];
    if (e.len == piece.size() && same(e.bytes, piece.data(), piece.size())) return e.count;
    return 0;
  }
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&entries_[hash & (kEntries - 1)]); }
  void Put(std::string_view piece, uint64_t hash, uint32_t count) {
    entry& e = entries_[hash & (kEntries - 1)];
    e.len = static_cast<uint8_t>(piece.size());
    e.count = count;
    std::memcpy(e.bytes, piece.data(), piece.size());
  }

 private:
  // Whether the n bytes (4 to kMaxPiece) at a and b are equal, read as two or three words
  // that overlap in the middle: inline, where memcmp would be a call for a few bytes.
  static bool same(const char* a, const char* b, size_t n) {
    auto at = [](const char* p, size_t i, auto word) {
      std::memcpy(&word, p + i, sizeof(word));
      return word;
    };
    if (n <= 8) {
      return at(a, 0, uint32_t{}) == at(b, 0, uint32_t{}) &&
             at(a, n - 4, uint32_t{}) == at(b, n - 4, uint32_t{});
    }
    return at(a, 0, uint64_t{}) == at(b, 0, uint64_t{}) &&
           at(a, n / 2 - 4, uint64_t{}) == at(b, n / 2 - 4, uint64_t{}) &&
           at(a, n - 8, uint64_t{}) == at(b, n - 8, uint64_t{});
  }

  static constexpr size_t kEntries = 4096;
  struct entry {
    uint8_t len = 0xFF;  // no piece has this length: empty
    char bytes[kMaxPiece + 5];
    uint32_t count = 0;
  };
  entry entries_[kEntries];
};

// Allocated at a thread's first count: a thread-local object of this size would be
// zeroed in every thread the process starts, counting or not.
pieceCache& cache() {
  thread_local std::unique_ptr<pieceCache> c;
  if (!c) c = std::make_unique<pieceCache>();
  return *c;
}

}  // namespace

class Encoder {
 public:
  explicit Encoder(RankTable table) : table_(table) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  int64_t Count(std::string_view text) const {
    int64_t total = 0;
    pieceCache& recent = cache();
    // Most pieces cost a probe of the cache and of the table's buckets, each a likely
    // miss of the processor's caches when the pieces are new: both are fetched a piece
    // ahead, while the piece before merges.
    const auto prepare = [&](std::string_view piece) -> uint64_t {
      if (piece.size() < 3 || piece.size() > table_.MaxTokenLength()) return 0;
      const uint64_t hash = HashTokenBytes(piece);
      table_.Prefetch(hash);
      if (piece.size() > 3 && piece.size() <= pieceCache::kMaxPiece) recent.Prefetch(hash);
      return hash;
    };
    size_t end = PieceEnd(text, 0);
    uint64_t next_hash = prepare(text.substr(0, end));
    for (size_t at = 0; at < text.size();) {
      const std::string_view piece = text.substr(at, end - at);
      const uint64_t hash = next_hash;
      at = end;
      if (at < text.size()) {
        end = PieceEnd(text, at);
        next_hash = prepare(text.substr(at, end - at));
      }
      total += countPiece(piece, hash, recent);
    }
    return total;
  }

 private:
  // `hash` is HashTokenBytes(piece) for pieces of three bytes up to the longest token.
  int64_t countPiece(std::string_view piece, uint64_t hash, pieceCache& recent) const {
    // Pieces of up to three bytes, most of them new where digits, capitals and symbols
    // break a text up (identifiers, hex, Base64), cost a lookup or two of the table:
    // less than a probe of the cache, which they would only fill.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(piece[i]); };
    switch (piece.size()) {
      case 1:
        return 1;
      case 2:
        return table_.PairRank(byte(0), byte(1)) == kNoRank ? 2 : 1;
      case 3:
        // Merging joins one pair at most: the other would make the whole piece.
        if (table_.FindHashed(piece, hash)) return 1;
        return table_.PairRank(byte(0), byte(1)) == kNoRank &&
                       table_.PairRank(byte(1), byte(2)) == kNoRank
                   ? 3
                   : 2;
    }
    if (piece.size() > pieceCache::kMaxPiece) {
      if (piece.size() <= table_.MaxTokenLength() && table_.FindHashed(piece, hash)) return 1;
      return static_cast<int64_t>(CountPieceTokens(table_, piece));
    }
    if (uint32_t cached = recent.Get(piece, hash)) return cached;
    uint32_t n =
        table_.FindHashed(piece, hash) ? 1 : static_cast<uint32_t>(CountPieceTokens(table_, piece));
    recent.Put(piece, hash, n);
    return n;
  }

  const RankTable table_;
};

int64_t Tokenizer::Count(std::string_view text) const {
  if (text.empty()) return 0;
  return encoder_->Count(text);
}

base::Result<RankTable> embeddedLoader(std::string_view name) {
  if (name.size() >= kEmbeddedVocabulary.size() && name.ends_with(kEmbeddedVocabulary)) {
    if (const TablePages* pages = EmbeddedTablePages()) {
      if (auto table = RankTable::Open(*pages)) return table;
    }
    return RankTable::Open(EmbeddedRankTable());
  }
  return base::Fail(Error::WithCause(
      fmt::format("{}: {} is not the embedded {} vocabulary; QOV counts offline and never "
                  "fetches a vocabulary at runtime",
                  kErrVocabularyNotEmbedded.Message(), base::Quote(name), kEmbeddedVocabulary),
      kErrVocabularyNotEmbedded));
}

base::Result<Tokenizer> newTokenizer(std::string_view blob) {
  auto table = RankTable::Open(blob);
  if (!table) return base::Fail(table.error());
  return Tokenizer(std::make_shared<const Encoder>(*table));
}

base::Result<Tokenizer> New() {
  static const base::Result<std::shared_ptr<const Encoder>> built =
      []() -> base::Result<std::shared_ptr<const Encoder>> {
    auto table = embeddedLoader(kEmbeddedVocabulary);
    if (!table) return base::Fail(base::Wrapf(table.error(), "load tokenizer {}", kIdentifier));
    return std::make_shared<const Encoder>(*table);
  }();
  if (!built) return base::Fail(built.error());
  return Tokenizer(*built);
}

std::vector<std::string_view> pretokenize(std::string_view text) {
  std::vector<std::string_view> out;
  ForEachPiece(text, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

}  // namespace qov::metrics::tokenizer
