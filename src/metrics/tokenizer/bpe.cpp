#include "metrics/tokenizer/bpe.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/check.h"

namespace qov::metrics::tokenizer {

namespace {

constexpr uint32_t kNoMerge = 0xFFFFFFFEu;  // the part has no right neighbour to join
constexpr uint32_t kDead = 0xFFFFFFFFu;     // the position lies inside a part

// The ranks of recently looked-up short byte strings, per thread. Merging asks for the
// same few pairs over and over (the halves of a character, a syllable, a digit pair);
// here they cost one read of a small array instead of a walk through the 3 MB table.
class rankCache {
 public:
  static constexpr size_t kMaxBytes = 7;

  // The rank of `bytes` (1 to kMaxBytes of them), kNoMerge when it is no token.
  // `readable` bytes from bytes.data() may be read (at least bytes.size()).
  uint32_t Find(const RankTable& table, std::string_view bytes, size_t readable) {
    uint64_t key = 0;
    if (readable >= 8) {
      // One whole-word load: a copy of a variable length would stall the lookup on
      // the store it makes.
      std::memcpy(&key, bytes.data(), 8);
      key &= ~uint64_t{0} >> (64 - 8 * bytes.size());
    } else {
      std::memcpy(&key, bytes.data(), bytes.size());
    }
    key |= uint64_t{bytes.size()} << 56;
    entry& e = entries_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kIndexBits)];
    if (e.key == key && e.table == table.Id()) return e.rank;
    auto r = table.Find(bytes);
    e = {key, table.Id(), r ? *r : kNoMerge};
    return e.rank;
  }

 private:
  static constexpr int kIndexBits = 13;
  struct entry {
    uint64_t key = 0;    // the bytes and, in the top byte, their count: 0 is no string
    uint32_t table = 0;  // RankTable::Id
    uint32_t rank = 0;
  };
  entry entries_[size_t{1} << kIndexBits];
};

// Allocated at a thread's first merge, so threads that never count carry none of it.
rankCache& ranksSeen() {
  thread_local std::unique_ptr<rankCache> cache;
  if (!cache) cache = std::make_unique<rankCache>();
  return *cache;
}

uint32_t rankOf(const RankTable& table, std::string_view piece, size_t begin, size_t end) {
  if (end - begin <= rankCache::kMaxBytes)
    return ranksSeen().Find(table, piece.substr(begin, end - begin), piece.size() - begin);
  if (auto r = table.Find(piece.substr(begin, end - begin))) return *r;
  return kNoMerge;
}

}  // namespace

size_t countTinyPiece(const RankTable& table, std::string_view piece) {
  struct part {
    uint32_t start;
    uint32_t rank;  // of joining this part with the next one
  };
  const size_t n = piece.size();
  QOV_CHECK(n > 0 && n <= kTinyPiece);
  std::array<part, kTinyPiece + 1> parts;
  size_t len = n + 1;  // the parts and one end marker
  for (size_t i = 0; i < n; ++i)
    parts[i] = {static_cast<uint32_t>(i), i + 1 < n ? rankOf(table, piece, i, i + 2) : kNoMerge};
  parts[n] = {static_cast<uint32_t>(n), kNoMerge};
  auto pair_rank = [&](size_t i) {
    if (i + 2 >= len) return kNoMerge;
    return rankOf(table, piece, parts[i].start, parts[i + 2].start);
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
    parts[at].rank = pair_rank(at);
    if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
  }
  return len - 1;
}

size_t countHeapPiece(const RankTable& table, std::string_view piece) {
  const size_t n = piece.size();
  QOV_CHECK(n > 0 && n <= kLongPiece);
  // Parts are a list over their start positions; rank[p] is the rank of joining the part
  // at p with the next one (kDead inside a part). The heap holds (rank, position) keys,
  // lowest first; a key whose rank is no longer its part's is stale and skipped. A part
  // only grows, so its pair's bytes never repeat and a stale key never looks current.
  struct scratch {
    std::vector<uint32_t> rank, next, prev;
    std::vector<uint64_t> heap;
  };
  thread_local scratch small;
  scratch big;
  scratch& s = n <= 1024 ? small : big;
  s.rank.resize(n);
  s.next.resize(n);
  s.prev.resize(n);
  s.heap.clear();
  auto key = [](uint32_t rank, size_t p) { return uint64_t{rank} << 32 | p; };
  for (size_t p = 0; p < n; ++p) {
    s.next[p] = static_cast<uint32_t>(p + 1);
    s.prev[p] = static_cast<uint32_t>(p - 1);
    s.rank[p] = p + 1 < n ? rankOf(table, piece, p, p + 2) : kNoMerge;
    if (s.rank[p] != kNoMerge) s.heap.push_back(key(s.rank[p], p));
  }
  auto lowest_first = std::greater<uint64_t>();
  std::make_heap(s.heap.begin(), s.heap.end(), lowest_first);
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
    if (e < n) s.prev[e] = p;
    s.rank[p] = e < n ? rankOf(table, piece, p, s.next[e]) : kNoMerge;
    if (s.rank[p] != kNoMerge) {
      s.heap.push_back(key(s.rank[p], p));
      std::push_heap(s.heap.begin(), s.heap.end(), lowest_first);
    }
    if (p > 0) {
      const uint32_t pp = s.prev[p];
      s.rank[pp] = rankOf(table, piece, pp, e);
      if (s.rank[pp] != kNoMerge) {
        s.heap.push_back(key(s.rank[pp], pp));
        std::push_heap(s.heap.begin(), s.heap.end(), lowest_first);
      }
    }
    ++merges;
  }
  return n - merges;
}

namespace {

// Zeroed memory straight from the kernel: only the pages a long piece touches become
// resident, and all of it goes back when the piece is counted.
class zeroedPages {
 public:
  explicit zeroedPages(size_t bytes) : bytes_(std::max<size_t>(bytes, 1)) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QOV_CHECK(p != MAP_FAILED, "mapping scratch memory for a long piece");
    data_ = p;
  }
  ~zeroedPages() { munmap(data_, bytes_); }
  zeroedPages(const zeroedPages&) = delete;
  zeroedPages& operator=(const zeroedPages&) = delete;
  template <class T>
  T* As() const {
    return static_cast<T*>(data_);
  }

 private:
  size_t bytes_;
  void* data_;
};

// The set of ranks that have a bucket, as three levels of bits: the lowest is found with
// three bit scans.
class rankSet {
 public:
  explicit rankSet(uint32_t ranks)
      : words0_((ranks + 63) / 64),
        words1_((words0_ + 63) / 64),
        memory_(8 * (words0_ + words1_)),
        level0_(memory_.As<uint64_t>()),
        level1_(level0_ + words0_) {
    QOV_CHECK(words1_ <= 64, "rank set levels");
  }
  void Add(uint32_t r) {
    level0_[r / 64] |= uint64_t{1} << (r % 64);
    level1_[r / 4096] |= uint64_t{1} << (r / 64 % 64);
    level2_ |= uint64_t{1} << (r / 4096);
  }
  void Remove(uint32_t r) {
    if ((level0_[r / 64] &= ~(uint64_t{1} << (r % 64))) != 0) return;
    if ((level1_[r / 4096] &= ~(uint64_t{1} << (r / 64 % 64))) != 0) return;
    level2_ &= ~(uint64_t{1} << (r / 4096));
  }
  // The lowest rank in the set, or kNoMerge when it is empty.
  uint32_t Lowest() const {
    if (level2_ == 0) return kNoMerge;
    uint32_t i1 = std::countr_zero(level2_);
    uint32_t i0 = i1 * 64 + std::countr_zero(level1_[i1]);
    return i0 * 64 + std::countr_zero(level0_[i0]);
  }

 private:
  size_t words0_, words1_;
  zeroedPages memory_;
  uint64_t* level0_;
  uint64_t* level1_;
  uint64_t level2_ = 0;
};

}  // namespace

size_t countLongPiece(const RankTable& table, std::string_view piece) {
  const size_t n = piece.size();
  QOV_CHECK(n > 0 && n < kNoMerge);
  // rank[p] is the rank of joining the part at p with the next part (kDead inside a
  // part; parts are tokens, so the next live position is never more than the longest
  // token away). Every position whose pair joins is in the bucket of its rank: a list
  // through link_next/link_prev, the head in heads[rank]. The lowest bucket is taken
  // whole and merged left to right: a merge makes no pair of the same rank (its bytes
  // are longer), and one of a lower rank, which the lowest-first order must merge
  // first, sends the rest of the bucket back.
  constexpr uint32_t kNil = 0xFFFFFFFFu;
  constexpr uint32_t kTaken = 0xFFFFFFFEu;  // link_prev of a position taken out with its bucket
  std::vector<uint32_t> rank(n), link_next(n), link_prev(n), taken;
  zeroedPages heads_memory(4 * size_t{table.TokenCount()});
  uint32_t* heads = heads_memory.As<uint32_t>();  // 1 + the first position; 0: empty
  rankSet ranks(table.TokenCount());

  auto insert = [&](uint32_t p, uint32_t r) {
    rank[p] = r;
    if (r == kNoMerge) return;
    uint32_t head = heads[r] - 1;
    link_prev[p] = kNil;
    link_next[p] = head;
    if (head != kNil) link_prev[head] = p;
    if (head == kNil) ranks.Add(r);
    heads[r] = p + 1;
  };
  auto remove = [&](uint32_t p) {
    uint32_t r = rank[p];
    if (r == kNoMerge || r == kDead || link_prev[p] == kTaken) return;
    uint32_t before = link_prev[p], after = link_next[p];
    if (after != kNil) link_prev[after] = before;
    if (before != kNil)
      link_next[before] = after;
    else if ((heads[r] = after + 1) == 0)
      ranks.Remove(r);
  };
  auto next = [&](size_t p) {
    ++p;
    while (p < n && rank[p] == kDead) ++p;
    return p;
  };
  auto prev = [&](size_t p) {
    --p;
    while (rank[p] == kDead) --p;
    return p;
  };
  auto join = [&](size_t begin, size_t end) { return rankOf(table, piece, begin, end); };

  // Inserted from the right, so each first bucket lists its positions left to right.
  rank[n - 1] = kNoMerge;
  for (size_t p = n - 1; p-- > 0;) insert(static_cast<uint32_t>(p), join(p, p + 2));

  size_t merges = 0;
  for (uint32_t r; (r = ranks.Lowest()) != kNoMerge;) {
    taken.clear();
    for (uint32_t p = heads[r] - 1; p != kNil; p = link_next[p]) {
      taken.push_back(p);
      link_prev[p] = kTaken;
    }
    heads[r] = 0;
    ranks.Remove(r);
    if (!std::is_sorted(taken.begin(), taken.end())) std::sort(taken.begin(), taken.end());
    for (size_t i = 0; i < taken.size(); ++i) {
      const uint32_t p = taken[i];
      if (rank[p] != r || link_prev[p] != kTaken) continue;  // joined or changed since
      const size_t q = next(p);                              // the right part, joined into p
      const size_t e = next(q);                              // the end of the joined part
      remove(static_cast<uint32_t>(q));
      rank[q] = kDead;
      link_prev[p] = kNil;
      insert(p, e < n ? join(p, next(e)) : kNoMerge);
      if (p > 0) {
        const uint32_t pp = static_cast<uint32_t>(prev(p));
        remove(pp);
        insert(pp, join(pp, e));
      }
      ++merges;
      if (ranks.Lowest() < r) {
        for (size_t k = taken.size(); k-- > i + 1;)
          if (rank[taken[k]] == r && link_prev[taken[k]] == kTaken) insert(taken[k], r);
        break;
      }
    }
  }
  return n - merges;
}

size_t CountPieceTokens(const RankTable& table, std::string_view piece) {
  if (piece.size() <= kTinyPiece) return countTinyPiece(table, piece);
  if (piece.size() <= kLongPiece) return countHeapPiece(table, piece);
  return countLongPiece(table, piece);
}

}  // namespace qov::metrics::tokenizer
