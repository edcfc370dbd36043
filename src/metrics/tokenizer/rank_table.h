// The byte-pair rank table in the form the program carries it: built once, at build
// time, from the published rank list, and read in place from the program's read-only
// data, so that loading the tokenizer allocates nothing and parses nothing.
//
// Layout (all integers 32-bit little-endian, the blob 8-byte aligned):
//   header   magic "QOVBPE03", token_count, bucket_count, bytes_size, max_token_len
//   offsets  token_count + 1 entries: rank r's bytes are bytes[offsets[r], offsets[r+1])
//   pairs    65,536 entries: the rank of the two bytes a, b at a << 8 | b, kNoRank where
//            they are no token; then 256 entries, the rank of each single byte
//   buckets  bucket_count (a power of two) buckets of kBucketEntries entries, each
//            rank | tag << kRankBits, kEmptyEntry where none; a token sits in the
//            bucket its hash picks or, when that is full, in the next one with room
//   bytes    the tokens' bytes, in rank order
//
// A lookup reads one bucket (half a cache line) and, only for an entry whose tag (14
// more bits of the hash) matches, that rank's offsets and bytes. Merging starts from
// pairs of bytes, so those are one read of the pairs section, which ordinary text reads
// in only a few of its pages (the pairs that begin with an ASCII byte lie together). Ranks follow
// the order in which the encoding learned its tokens, so the common tokens' bytes lie together at
// the front and ordinary text leaves most of the table untouched.
//
//   Result<std::string> blob = BuildRankTable(bpe_ranks);      // the build step
//   Result<RankTable> table = RankTable::Open(*blob);           // at run time
//   std::optional<uint32_t> rank = table->Find("hello");
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::metrics::tokenizer {

// "malformed vocabulary": the rank list or a carried table cannot be read.
extern const base::Error kErrMalformedVocabulary;

inline constexpr std::string_view kRankTableMagic = "QOVBPE03";
inline constexpr uint32_t kRankBits = 18;
inline constexpr uint32_t kRankMask = (1u << kRankBits) - 1;
inline constexpr uint32_t kEmptyEntry = 0xFFFFFFFFu;  // its rank bits are no rank
inline constexpr uint32_t kNoRank = 0xFFFFFFFFu;      // in the pairs section: no token
inline constexpr uint32_t kBucketEntries = 8;
// The most tokens a table holds: every rank fits in kRankBits, short of the empty one.
inline constexpr uint32_t kMaxTableTokens = kRankMask;

// The hash both the build step and the reader use to place and find a token.
inline uint64_t HashTokenBytes(std::string_view bytes) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last n bytes as one word, from two loads that may overlap (the bytes they
    // share are the same in both): a copy of a length not known here is a byte loop,
    // and reading its word back waits on every byte stored.
    auto at = [p](size_t i, auto word) {
      std::memcpy(&word, p + i, sizeof(word));
      return uint64_t{word};
    };
    const uint64_t w = n >= 4   ? at(0, uint32_t{}) | at(n - 4, uint32_t{}) << 8 * (n - 4)
                       : n >= 2 ? at(0, uint16_t{}) | at(n - 2, uint16_t{}) << 8 * (n - 2)
                                : uint64_t{static_cast<uint8_t>(p[0])};
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  h ^= h >> 29;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 32;
  return h;
}

// The published rank list of the tiktoken npm package's encoder files: a label, the
// first rank, then every token in standard Base64, in rank order, separated by single
// spaces. A token listed twice keeps its later rank. Errors wrap
// kErrMalformedVocabulary and name the list by `name`.
base::Result<std::string> BuildRankTable(std::string_view bpe_ranks,
                                         std::string_view name = "o200k_base.json");

// A blob read from a file into anonymous memory a page at a time, as lookups first
// need each page. A table carried in the program's read-only data becomes resident in
// the page cache's units: a fault there maps the whole folio around it (up to a MiB)
// and the file mapping's fault-around 64 KiB more, and the lookups of even a short text
// land in most of them. Pages read here stay 4 KiB each.
class TablePages {
 public:
  static constexpr size_t kPageBytes = 4096;

  // The `size` bytes at `offset` of the file open as `fd` (kept, and closed with this).
  // When a read of the file fails, a page is copied from `fallback` (the same bytes,
  // already in memory) instead, if given; without it, the read is a fatal fault.
  static base::Result<std::unique_ptr<TablePages>> Open(int fd, uint64_t offset, size_t size,
                                                        const char* fallback = nullptr);
  ~TablePages();
  TablePages(const TablePages&) = delete;
  TablePages& operator=(const TablePages&) = delete;

  // The blob's bytes; [p, p + n) may be read only after Need(p, n).
  const char* Data() const { return data_; }
  std::string_view Blob() const { return {data_, size_}; }
  void Need(const char* p, size_t n) const {
    if (n == 0) return;
    const size_t begin = static_cast<size_t>(p - data_);
    const size_t last = (begin + n - 1) / kPageBytes;
    for (size_t page = begin / kPageBytes; page <= last; ++page) {
      if (!(present_[page / 64].load(std::memory_order_acquire) >> (page % 64) & 1)) fill(page);
    }
  }
  // Pages read so far.
  size_t PagesRead() const;

 private:
  TablePages() = default;
  void fill(size_t page) const;

  int fd_ = -1;
  uint64_t offset_ = 0;
  size_t size_ = 0;
  size_t mapped_ = 0;
  const char* fallback_ = nullptr;
  char* data_ = nullptr;
  std::unique_ptr<std::atomic<uint64_t>[]> present_;
  mutable std::mutex fill_mu_;
};

// A read-only view of a table blob; the blob must outlive the view.
class RankTable {
 public:
  // Checks the header and that the sections fit the blob; reads nothing else but the
  // single bytes' ranks (1 KiB), so the table's pages are only touched as lookups need
  // them. Errors wrap kErrMalformedVocabulary.
  static base::Result<RankTable> Open(std::string_view blob);
  // The same over a blob whose pages are read as lookups need them; `pages` must
  // outlive the view.
  static base::Result<RankTable> Open(const TablePages& pages);
  // Walks the whole table: offsets in order, ranks in range, every token findable.
  base::Error Verify() const;

  std::optional<uint32_t> Find(std::string_view bytes) const {
    if (bytes.size() > max_token_len_) return std::nullopt;
    return FindHashed(bytes, HashTokenBytes(bytes));
  }
  // Find, given HashTokenBytes(bytes) already computed.
  std::optional<uint32_t> FindHashed(std::string_view bytes, uint64_t hash) const {
    if (bytes.size() > max_token_len_) return std::nullopt;
    const uint32_t tag = TagOf(hash);
    for (uint32_t b = BucketOf(hash);; b = (b + 1) & (bucket_count_ - 1)) {
      const char* bucket = buckets_ + 4 * size_t{kBucketEntries} * b;
      need(bucket, 4 * size_t{kBucketEntries});
      for (uint32_t k = 0; k < kBucketEntries; ++k) {
        uint32_t entry = load(bucket + 4 * k);
        if (entry == kEmptyEntry) return std::nullopt;
        if ((entry >> kRankBits) != tag) continue;
        uint32_t rank = entry & kRankMask;
        need(offsets_ + 4 * size_t{rank}, 8);
        uint32_t begin = load(offsets_ + 4 * size_t{rank});
        uint32_t end = load(offsets_ + 4 * (size_t{rank} + 1));
        if (end - begin != bytes.size()) continue;
        need(bytes_ + begin, bytes.size());
        if (std::memcmp(bytes_ + begin, bytes.data(), bytes.size()) == 0) return rank;
      }
    }
  }

  // Starts fetching the bucket FindHashed(_, hash) reads first, ahead of the lookup.
  // Only a hint: a page not yet read stays unread until a lookup needs it.
  void Prefetch(uint64_t hash) const {
    __builtin_prefetch(buckets_ + 4 * size_t{kBucketEntries} * BucketOf(hash));
  }
  // Where a token of this hash is looked for first, and the bits its entry keeps.
  uint32_t BucketOf(uint64_t hash) const {
    return static_cast<uint32_t>(hash >> 32) & (bucket_count_ - 1);
  }
  static uint32_t TagOf(uint64_t hash) {
    return static_cast<uint32_t>(hash) & (kEmptyEntry >> kRankBits);
  }

  // The rank of the two bytes a, b, or kNoRank; of the single byte a, or kNoRank.
  uint32_t PairRank(uint8_t a, uint8_t b) const {
    const char* at = pairs_ + 4 * (size_t{a} << 8 | b);
    need(at, 4);
    return load(at);
  }
  uint32_t ByteRank(uint8_t a) const { return byte_ranks_[a]; }

  uint32_t TokenCount() const { return token_count_; }
  // Tells tables apart (copies share it) for caches of lookups; never 0.
  uint32_t Id() const { return id_; }
  uint32_t MaxTokenLength() const { return max_token_len_; }
  // The bytes of `rank` (< TokenCount()).
  std::string_view Token(uint32_t rank) const {
    need(offsets_ + 4 * size_t{rank}, 8);
    uint32_t begin = load(offsets_ + 4 * size_t{rank});
    uint32_t end = load(offsets_ + 4 * (size_t{rank} + 1));
    need(bytes_ + begin, end - begin);
    return {bytes_ + begin, end - begin};
  }

 private:
  // Open without reading any entry.
  static base::Result<RankTable> openView(std::string_view blob);
  void readByteRanks();
  void need(const char* p, size_t n) const {
    if (pages_) pages_->Need(p, n);
  }
  static uint32_t load(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  const TablePages* pages_ = nullptr;  // null: the blob is all in memory
  // The single bytes' entries of the pairs section, read once at Open: merging starts
  // from the id of every byte of a piece, and every read of the table's pages checks
  // first that the page was read.
  std::array<uint32_t, 256> byte_ranks_{};
  uint32_t id_ = 0;
  uint32_t token_count_ = 0;
  uint32_t bucket_count_ = 0;
  uint32_t max_token_len_ = 0;
  uint32_t bytes_size_ = 0;
  const char* offsets_ = nullptr;
  const char* pairs_ = nullptr;
  const char* buckets_ = nullptr;
  const char* bytes_ = nullptr;
};

}  // namespace qov::metrics::tokenizer
