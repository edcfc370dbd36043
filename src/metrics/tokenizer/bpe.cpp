#include "metrics/tokenizer/bpe.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "base/check.h"

namespace qov::metrics::tokenizer {

namespace {

constexpr uint32_t kNoMerge = kNoRank;     // the part has no right neighbour to join
constexpr uint32_t kDead = 0xFFFFFFFEu;    // the position lies inside a part
// A part is a token, named by its rank, or a single byte that is none (a table without
// every byte), named kByteId + the byte. Ids fit in 19 bits.
constexpr uint32_t kByteId = 1u << kRankBits;

uint32_t byteId(const RankTable& table, char b) {
  const uint32_t r = table.ByteRank(static_cast<uint8_t>(b));
  return r == kNoRank ? kByteId + static_cast<uint8_t>(b) : r;
}

// The joins of recently met pairs of parts, per thread, keyed by the two parts' ids:
// merging asks for the same pairs over and over (the halves of a character, a syllable
// and its neighbour), and here a pair costs one read of one word, not a hash of its
// bytes and reads of the bucket, offsets and bytes of the table. Two ids name one byte
// string, so the key needs no bytes. The entries are pages mapped on demand and never
// written before use, so a thread pays only for the pages its texts touch (a few KB of
// prose touches a few dozen of the 64), up to 256 KiB.
class joinMemo {
 public:
  joinMemo() { map(); }
  ~joinMemo() { munmap(entries_, kBytes); }
  joinMemo(const joinMemo&) = delete;
  joinMemo& operator=(const joinMemo&) = delete;

  // The rank of the token `bytes` is, the parts `left` and `right` joined; kNoMerge when
  // it is none.
  uint32_t Join(const RankTable& table, uint32_t left, uint32_t right, std::string_view bytes) {
    if (table_ != table.Id()) {
      // Dropped rather than cleared: the pages come back zero, and only when touched.
      if (table_ != 0) {
        munmap(entries_, kBytes);
        map();
      }
      table_ = table.Id();
    }
    const uint64_t key = (uint64_t{left} << 19 | right) + 1;  // 39 bits, never 0
    uint64_t& e = entries_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kIndexBits)];
    if ((e >> kValueBits) == key) {
      const uint32_t r = static_cast<uint32_t>(e & kNoValue);
      return r == kNoValue ? kNoMerge : r;
    }
    auto r = table.Find(bytes);
    e = key << kValueBits | (r ? *r : kNoValue);
    return r ? *r : kNoMerge;
  }

 private:
  static constexpr int kIndexBits = 15;  // 256 KiB a thread at most
  static constexpr size_t kBytes = sizeof(uint64_t) << kIndexBits;
  static constexpr int kValueBits = 20;
  static constexpr uint64_t kNoValue = (uint64_t{1} << kValueBits) - 1;

  void map() {
    void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QOV_CHECK(p != MAP_FAILED);
    entries_ = static_cast<uint64_t*>(p);
  }

  uint32_t table_ = 0;  // RankTable::Id of the entries
  uint64_t* entries_ = nullptr;  // key << kValueBits | rank; 0: empty
};

// Made at a thread's first merge, so threads that never count carry none of it.
joinMemo& joinsSeen() {
  thread_local std::unique_ptr<joinMemo> memo;
  if (!memo) memo = std::make_unique<joinMemo>();
  return *memo;
}

// The joins of one piece's parts.
class joiner {
 public:
  joiner(const RankTable& table, std::string_view piece)
      : table_(table), piece_(piece), memo_(joinsSeen()) {}

  // The rank of joining the part [begin, mid) (id `left`) with [mid, end) (`right`).
  uint32_t Join(size_t begin, uint32_t left, uint32_t right, size_t end) {
    if (end - begin == 2)
      return table_.PairRank(static_cast<uint8_t>(piece_[begin]),
                             static_cast<uint8_t>(piece_[begin + 1]));
    return memo_.Join(table_, left, right, piece_.substr(begin, end - begin));
  }
  uint32_t ByteId(size_t at) const { return byteId(table_, piece_[at]); }

 private:
  const RankTable& table_;
  std::string_view piece_;
  joinMemo& memo_;
};

}  // namespace

size_t countTinyPiece(const RankTable& table, std::string_view piece) {
  struct part {
    uint32_t start;
    uint32_t id;
    uint32_t rank;  // of joining this part with the next one
  };
  const size_t n = piece.size();
  QOV_CHECK(n > 0 && n <= kTinyPiece);
  joiner j(table, piece);
  std::array<part, kTinyPiece + 1> parts;
  size_t len = n + 1;  // the parts and one end marker
  for (size_t i = 0; i < n; ++i) parts[i] = {static_cast<uint32_t>(i), j.ByteId(i), kNoMerge};
  for (size_t i = 0; i + 1 < n; ++i) parts[i].rank = j.Join(i, parts[i].id, parts[i + 1].id, i + 2);
  parts[n] = {static_cast<uint32_t>(n), 0, kNoMerge};
  auto pair_rank = [&](size_t i) {
    if (i + 2 >= len) return kNoMerge;
    return j.Join(parts[i].start, parts[i].id, parts[i + 1].id, parts[i + 2].start);
  };
  for (;;) {
    uint32_t min_rank = kNoMerge;
    size_t at = 0;
    for (size_t i = 0; i + 2 < len; ++i)
      if (parts[i].rank < min_rank) {
        min_rank = parts[i].rank;
        at = i;
      }
    if (min_rank == kNoMerge) break;
    std::copy(parts.begin() + at + 2, parts.begin() + len, parts.begin() + at + 1);
    --len;
    parts[at].id = min_rank;
    parts[at].rank = pair_rank(at);
    if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
  }
  return len - 1;
}

size_t countHeapPiece(const RankTable& table, std::string_view piece) {
  const size_t n = piece.size();
  QOV_CHECK(n > 0 && n < kDead);
  // Parts are a list over their start positions; rank[p] is the rank of joining the part
  // at p with the next one (kDead inside a part), id[p] the part's own. The heap holds
  // (rank, position) keys, lowest first; a key whose rank is no longer its part's is
  // stale and skipped. A part only grows, so its pair's bytes never repeat and a stale
  // key never looks current.
  struct scratch {
    std::vector<uint32_t> rank, id, next, prev;
    std::vector<uint64_t> heap;
  };
  thread_local scratch small;
  scratch big;
  scratch& s = n <= 2 * kLongPiece ? small : big;
  s.rank.resize(n);
  s.id.resize(n);
  s.next.resize(n);
  s.prev.resize(n);
  s.heap.clear();
  joiner j(table, piece);
  auto key = [](uint32_t rank, size_t p) { return uint64_t{rank} << 32 | p; };
  for (size_t p = 0; p < n; ++p) {
    s.next[p] = static_cast<uint32_t>(p + 1);
    s.prev[p] = static_cast<uint32_t>(p - 1);
    s.id[p] = j.ByteId(p);
  }
  for (size_t p = 0; p < n; ++p) {
    s.rank[p] = p + 1 < n ? j.Join(p, s.id[p], s.id[p + 1], p + 2) : kNoMerge;
    if (s.rank[p] != kNoMerge) s.heap.push_back(key(s.rank[p], p));
  }
  auto lowest_first = std::greater<uint64_t>();
  std::make_heap(s.heap.begin(), s.heap.end(), lowest_first);
  auto push = [&](uint32_t p) {
    if (s.rank[p] == kNoMerge) return;
    s.heap.push_back(key(s.rank[p], p));
    std::push_heap(s.heap.begin(), s.heap.end(), lowest_first);
  };
  size_t merges = 0;
  while (!s.heap.empty()) {
    std::pop_heap(s.heap.begin(), s.heap.end(), lowest_first);
    const uint64_t top = s.heap.back();
    s.heap.pop_back();
    const uint32_t r = static_cast<uint32_t>(top >> 32);
    const uint32_t p = static_cast<uint32_t>(top);
    if (s.rank[p] != r) continue;
    const uint32_t q = s.next[p];  // joined into p
    const uint32_t e = s.next[q];  // the end of the joined part
    s.rank[q] = kDead;
    s.next[p] = e;
    s.id[p] = r;
    if (e < n) s.prev[e] = p;
    s.rank[p] = e < n ? j.Join(p, r, s.id[e], s.next[e]) : kNoMerge;
    push(p);
    if (p > 0) {
      const uint32_t pp = s.prev[p];
      s.rank[pp] = j.Join(pp, s.id[pp], r, e);
      push(pp);
    }
    ++merges;
  }
  return n - merges;
}

namespace {

// Whether BPE over the whole of `piece` never joins a part ending at `at` with one
// starting there, so that the count of the piece is the count of [from, at) plus the
// count of the rest. It holds when no token the merge could have made on the left side
// of `at` (a suffix of [from, at) that is a token, or its last byte) joined with one it
// could have made on the right (a prefix of the rest up to `to`, or its first byte) is a
// token: then, by induction over the merges, no part ever spans `at`, the pair across it
// never joins, and each side merges exactly as it would alone.
bool splitsCleanly(const RankTable& table, std::string_view piece, size_t from, size_t at,
                   size_t to) {
  const size_t longest = table.MaxTokenLength();
  std::array<uint8_t, 32> left, right;
  size_t lefts = 0, rights = 0;
  for (size_t len = 1; len <= longest && len <= at - from; ++len)
    if (len == 1 || table.Find(piece.substr(at - len, len))) {
      if (lefts == left.size()) return false;
      left[lefts++] = static_cast<uint8_t>(len);
    }
  for (size_t len = 1; len <= longest && len <= to - at; ++len)
    if (len == 1 || table.Find(piece.substr(at, len))) {
      if (rights == right.size()) return false;
      right[rights++] = static_cast<uint8_t>(len);
    }
  for (size_t l = 0; l < lefts; ++l)
    for (size_t r = 0; r < rights; ++r) {
      if (size_t{left[l]} + right[r] > longest) continue;
      if (table.Find(piece.substr(at - left[l], size_t{left[l]} + right[r]))) return false;
    }
  return true;
}

}  // namespace

size_t countLongPiece(const RankTable& table, std::string_view piece) {
  const size_t n = piece.size();
  QOV_CHECK(n > 0 && n < kDead);
  // Counted chunk by chunk, each ending where the piece splits cleanly, so the merge's
  // scratch stays small and its heap shallow whatever the length. Only a few places
  // after each chunk's nominal end are tried: a piece that splits nowhere (one byte
  // repeated) is merged whole.
  constexpr size_t kChunk = 8192;
  constexpr size_t kTries = 64;
  // Longer than 255, the lengths kept in splitsCleanly would not fit.
  if (table.MaxTokenLength() > 255) return countHeapPiece(table, piece);
  size_t total = 0, from = 0;
  for (size_t look = kChunk; look + kTries + table.MaxTokenLength() < n;) {
    size_t at = look;
    while (at < look + kTries && !splitsCleanly(table, piece, from, at, n)) ++at;
    if (at == look + kTries) {  // no clean split near here: the chunk grows
      look += kChunk;
      continue;
    }
    total += countHeapPiece(table, piece.substr(from, at - from));
    from = at;
    look = at + kChunk;
  }
  return total + countHeapPiece(table, piece.substr(from));
}

size_t CountPieceTokens(const RankTable& table, std::string_view piece) {
  if (piece.size() <= kTinyPiece) return countTinyPiece(table, piece);
  if (piece.size() <= kLongPiece) return countHeapPiece(table, piece);
  return countLongPiece(table, piece);
}

}  // namespace qov::metrics::tokenizer
