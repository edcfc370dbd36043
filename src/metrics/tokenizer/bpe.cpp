#include "metrics/tokenizer/bpe.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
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

// A per-thread memo of a value (up to 20 bits) for pairs of part ids, for one table at a
// time. Two ids name one byte string, so the key needs no bytes. It starts small and
// grows, dropping what it held, each time it is three quarters full, up to a bound: a
// thread that counts a little ASCII touches a few pages of it, one that counts a book
// of CJK text gets room for the pairs of all its characters. Its pages are mapped on
// demand and never written before use. Entries lie in sets of kWays (up to a line): a
// pair that meets another on its set does not push it out, only the set's oldest goes;
// more ways cost every lookup a few compares.
template <size_t kWays>
class pairMemo {
  static_assert(kWays >= 1 && kWays <= 8 && (kWays & (kWays - 1)) == 0);

 public:
  pairMemo(int initial_bits, int max_bits) : index_bits_(initial_bits), max_bits_(max_bits) {
    map();
  }
  ~pairMemo() { munmap(entries_, bytes()); }
  pairMemo(const pairMemo&) = delete;
  pairMemo& operator=(const pairMemo&) = delete;

  // The value kept for (left, right) of `table`, if any.
  std::optional<uint32_t> Get(const RankTable& table, uint32_t left, uint32_t right) {
    if (table_ != table.Id()) {
      if (table_ != 0) remap(index_bits_);
      table_ = table.Id();
    }
    const uint64_t key = keyOf(left, right);
    const uint64_t* set = setOf(key);
    for (size_t k = 0; k < kWays; ++k)
      if ((set[k] >> kValueBits) == key) return static_cast<uint32_t>(set[k] & kValueMask);
    return std::nullopt;
  }
  // Keeps `value` (at most kValueMask) for the pair last asked for with Get (and not
  // found), first in its set.
  void Put(uint32_t left, uint32_t right, uint32_t value) {
    const uint64_t key = keyOf(left, right);
    uint64_t* set = setOf(key);
    if (set[kWays - 1] == 0 && ++filled_ > (size_t{3} << index_bits_) / 4 &&
        index_bits_ < max_bits_) {
      remap(std::min(index_bits_ + 2, max_bits_));
      return;  // asked again, it goes into the larger memo
    }
    std::memmove(set + 1, set, (kWays - 1) * sizeof(uint64_t));
    set[0] = key << kValueBits | value;
  }

  static constexpr int kValueBits = 20;
  static constexpr uint32_t kValueMask = (1u << kValueBits) - 1;

 private:
  static uint64_t keyOf(uint32_t left, uint32_t right) {
    return (uint64_t{left} << 19 | right) + 1;  // 39 bits, never 0
  }
  uint64_t* setOf(uint64_t key) const {
    return entries_ + ((key * 0x9E3779B97F4A7C15ull) >> (64 - index_bits_) & ~(kWays - 1));
  }
  size_t bytes() const { return sizeof(uint64_t) << index_bits_; }
  void map() {
    void* p = mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QOV_CHECK(p != MAP_FAILED);
    entries_ = static_cast<uint64_t*>(p);
    filled_ = 0;
  }
  // Dropped rather than cleared: the pages come back zero, and only when touched.
  void remap(int bits) {
    munmap(entries_, bytes());
    index_bits_ = bits;
    map();
  }

  int index_bits_;
  const int max_bits_;
  size_t filled_ = 0;   // entries written into empty slots
  uint32_t table_ = 0;  // RankTable::Id of the entries
  uint64_t* entries_ = nullptr;  // key << kValueBits | value; 0: empty
};

// The joins of recently met pairs of parts: merging asks for the same pairs over and
// over (the halves of a character, a syllable and its neighbour), and here a pair costs
// one read of one word, not a hash of its bytes and reads of the bucket, offsets and
// bytes of the table.
class joinMemo {
 public:
  // The rank of the token `bytes` is, the parts `left` and `right` joined; kNoMerge when
  // it is none.
  uint32_t Join(const RankTable& table, uint32_t left, uint32_t right, std::string_view bytes) {
    if (auto r = memo_.Get(table, left, right)) return *r == memo::kValueMask ? kNoMerge : *r;
    return find(table, left, right, bytes);
  }

 private:
  // Out of line, so that merging inlines the memo's hit, a few instructions, and calls
  // only for the table's lookup.
  [[gnu::noinline]] uint32_t find(const RankTable& table, uint32_t left, uint32_t right,
                                  std::string_view bytes) {
    auto r = table.Find(bytes);
    memo_.Put(left, right, r ? *r : memo::kValueMask);
    return r ? *r : kNoMerge;
  }

  // One way: the pairs of merging are looked up often and most of them are found, so
  // the compares of more ways cost more than the lookups of the table they save.
  using memo = pairMemo<1>;
  memo memo_{12, 15};  // 32 KiB to 256 KiB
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
  [[gnu::always_inline]] uint32_t Join(size_t begin, uint32_t left, uint32_t right, size_t end) {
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

// What merging a piece gives: its token count and its first and last tokens' ids.
struct encoded {
  size_t count;
  uint32_t first, last;
  // Where the last token starts, and the id of the one before it (when count >= 2);
  // only the array merge tells them.
  uint32_t last_start = 0, before_last = 0;
};

// Merging over a plain array, rescanned for the lowest rank after every merge.
template <size_t kCapacity>
encoded encodeArray(const RankTable& table, std::string_view piece) {
  struct part {
    uint32_t start;
    uint32_t id;
    uint32_t rank;  // of joining this part with the next one
  };
  const size_t n = piece.size();
  QOV_CHECK(n > 0 && n <= kCapacity);
  joiner j(table, piece);
  std::array<part, kCapacity + 1> parts;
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
  return {len - 1, parts[0].id, parts[len - 2].id, parts[len - 2].start,
          len >= 3 ? parts[len - 3].id : 0};
}

encoded encodeHeap(const RankTable& table, std::string_view piece) {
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
  uint32_t last = static_cast<uint32_t>(n - 1);  // where the last part starts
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
    else last = p;
    s.rank[p] = e < n ? j.Join(p, r, s.id[e], s.next[e]) : kNoMerge;
    push(p);
    if (p > 0) {
      const uint32_t pp = s.prev[p];
      s.rank[pp] = j.Join(pp, s.id[pp], r, e);
      push(pp);
    }
    ++merges;
  }
  return {n - merges, s.id[0], s.id[last]};
}

// Merging over the pair ranks by position, grouped in blocks of kBlock that each keep
// their lowest: a merge changes the ranks at two or three positions, so it rescans
// their blocks and then the blocks' lowest, never the whole piece, and it has none of
// the heap's stale keys and unpredictable sifting. Up to kBlockPiece bytes, where that
// rescan stays shorter than the heap's work.
constexpr size_t kBlock = 16;
encoded encodeBlocks(const RankTable& table, std::string_view piece) {
  // A key is rank << kPosBits | position: the lowest key is the lowest rank and, on a
  // tie, the leftmost pair. kNoKey (above every key, as a signed value too) where the
  // part at the position has no pair, or the position lies inside a part.
  constexpr uint32_t kPosBits = 9;
  constexpr uint32_t kNoKey = 0x7FFFFFFFu;
  static_assert(kBlockPiece <= size_t{1} << kPosBits);
  static_assert((uint64_t{kRankMask} << kPosBits | (kBlockPiece - 1)) < kNoKey);
  const size_t n = piece.size();
  QOV_CHECK(n >= 2 && n <= kBlockPiece);
  const size_t blocks = (n + kBlock - 1) / kBlock;
  std::array<uint32_t, kBlockPiece> key, id;
  std::array<uint16_t, kBlockPiece> next, prev;
  std::array<uint32_t, kBlockPiece / kBlock> lowest;
  joiner j(table, piece);
  auto make_key = [](uint32_t rank, size_t p) {
    return rank == kNoMerge ? kNoKey : rank << kPosBits | static_cast<uint32_t>(p);
  };
  for (size_t p = 0; p < n; ++p) {
    id[p] = j.ByteId(p);
    next[p] = static_cast<uint16_t>(p + 1);
    prev[p] = static_cast<uint16_t>(p - 1);
  }
  for (size_t p = 0; p + 1 < n; ++p) key[p] = make_key(j.Join(p, id[p], id[p + 1], p + 2), p);
  // The last block is padded, so every block scans kBlock keys.
  for (size_t p = n - 1; p < blocks * kBlock; ++p) key[p] = kNoKey;
  // Each merge waits on the lowest of a block and then of all blocks: both are taken in
  // halves, and halves of halves, so that the compares wait on one another only a few
  // deep, not once per key.
  auto rescan = [&](size_t b) {
    const uint32_t* k = key.data() + b * kBlock;
    std::array<uint32_t, kBlock / 2> m;
    for (size_t i = 0; i < kBlock / 2; ++i) m[i] = std::min(k[i], k[i + kBlock / 2]);
    for (size_t half = kBlock / 4; half > 0; half /= 2)
      for (size_t i = 0; i < half; ++i) m[i] = std::min(m[i], m[i + half]);
    lowest[b] = m[0];
  };
  for (size_t b = 0; b < blocks; ++b) rescan(b);
  // Padded to a multiple of four, for the four running minimums below.
  const size_t padded = (blocks + 3) / 4 * 4;
  for (size_t b = blocks; b < padded; ++b) lowest[b] = kNoKey;
  size_t merges = 0;
  uint32_t last = static_cast<uint32_t>(n - 1);  // where the last part starts
  for (;;) {
    uint32_t m0 = kNoKey, m1 = kNoKey, m2 = kNoKey, m3 = kNoKey;
    for (size_t b = 0; b < padded; b += 4) {
      m0 = std::min(m0, lowest[b]);
      m1 = std::min(m1, lowest[b + 1]);
      m2 = std::min(m2, lowest[b + 2]);
      m3 = std::min(m3, lowest[b + 3]);
    }
    const uint32_t m = std::min(std::min(m0, m1), std::min(m2, m3));
    if (m == kNoKey) break;
    const uint32_t r = m >> kPosBits;
    const uint32_t p = m & ((1u << kPosBits) - 1);
    const uint32_t q = next[p];  // joined into p
    const uint32_t e = next[q];  // the end of the joined part
    key[q] = kNoKey;
    next[p] = static_cast<uint16_t>(e);
    id[p] = r;
    if (e < n) prev[e] = static_cast<uint16_t>(p);
    else last = p;
    key[p] = e < n ? make_key(j.Join(p, r, id[e], next[e]), p) : kNoKey;
    if (p > 0) {
      const uint32_t pp = prev[p];
      key[pp] = make_key(j.Join(pp, id[pp], r, e), pp);
      if (pp / kBlock != p / kBlock) rescan(pp / kBlock);
    }
    rescan(p / kBlock);
    if (q / kBlock != p / kBlock) rescan(q / kBlock);
    ++merges;
  }
  return {n - merges, id[0], id[last]};
}

// Pieces up to this length merge over the array, longer ones over the blocks, and the
// longest over the heap.
constexpr size_t kArrayPiece = 32;

encoded encodeAny(const RankTable& table, std::string_view piece) {
  if (piece.size() <= kArrayPiece) return encodeArray<kArrayPiece>(table, piece);
  if (piece.size() <= kBlockPiece) return encodeBlocks(table, piece);
  return encodeHeap(table, piece);
}

// The bytes of part `id`: a token, or a byte that is none.
std::string_view partBytes(const RankTable& table, uint32_t id, char& byte) {
  if (id < kByteId) return table.Token(id);
  byte = static_cast<char>(id - kByteId);
  return {&byte, 1};
}

// Whether merging the bytes of token `left` followed by those of `right` gives back
// exactly those two tokens: then, in any piece, no merge ever joins a part of the one
// with a part of the other (each side merges as it would alone until a join across the
// two, and such a join would happen in the pair alone too). Remembered per pair.
bool staysApart(const RankTable& table, uint32_t left, uint32_t right) {
  // A miss here costs a merge of both tokens' bytes.
  thread_local std::unique_ptr<pairMemo<4>> seen;
  if (!seen) seen = std::make_unique<pairMemo<4>>(10, 16);  // 8 KiB to 512 KiB
  if (auto apart = seen->Get(table, left, right)) return *apart != 0;
  char lb, rb;
  std::string_view l = partBytes(table, left, lb), r = partBytes(table, right, rb);
  std::array<char, 2 * kArrayPiece> small;
  std::string big;
  std::string_view both;
  if (l.size() + r.size() <= small.size()) {
    std::memcpy(small.data(), l.data(), l.size());
    std::memcpy(small.data() + l.size(), r.data(), r.size());
    both = {small.data(), l.size() + r.size()};
  } else {
    big.reserve(l.size() + r.size());
    big.append(l).append(r);
    both = big;
  }
  const encoded pair = encodeAny(table, both);
  const bool apart = pair.count == 2 && pair.first == left;
  seen->Put(left, right, apart ? 1 : 0);
  return apart;
}

// The length of the UTF-8 character whose lead byte is `lead` and that starts `rest`,
// or 0 when `rest` does not start with a whole character of two to four bytes.
size_t multibyteLength(std::string_view rest) {
  const auto lead = static_cast<uint8_t>(rest[0]);
  const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len == 0 || len > rest.size()) return 0;
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<uint8_t>(rest[i]) & 0xC0) != 0x80) return 0;
  return len;
}

// Where the chunk that begins at `from` ends, and whether it ends where the piece gives
// no reason to (a window). A character of several bytes is a chunk of its own: in CJK
// text most characters are tokens and most neighbours stay apart. Other bytes run to
// before the next such character, to the piece's end, or for kWindow bytes.
constexpr size_t kWindow = 16;
std::pair<size_t, bool> chunkEnd(std::string_view piece, size_t from) {
  const size_t n = piece.size();
  if (size_t len = multibyteLength(piece.substr(from))) return {from + len, false};
  const size_t last = std::min(n, from + kWindow);
  for (size_t at = from + 1; at < last; ++at)
    if (static_cast<uint8_t>(piece[at]) >= 0xC0 && multibyteLength(piece.substr(at)))
      return {at, false};
  return {last, last < n};
}

// What characters of several bytes merge into, and whether the tokens of two of them
// stay apart, per thread: a text in one script uses a few thousand characters over and
// over, and in CJK text most of them are a token and most of their pairs stay apart.
// Each character met gets a small index, in the order met, and the pairs' answers lie
// in a matrix over those indices, two bits a pair: the pairs of the few hundred most
// common characters fill a few dozen KiB of it, read without a hash and densely, where a
// memo keyed by pairs of tokens would scatter them over half a MiB. When the indices run
// out, between pieces, the matrix and the indices are dropped and given out anew.
class characterMemo {
 public:
  static constexpr uint32_t kNoIndex = 0xFFFF;
  struct character {
    encoded tokens;
    uint32_t index;  // kNoIndex: none, ask staysApart
  };

  // Called before each piece, so the indices its chunks hold stay valid while it counts.
  void Start(const RankTable& table) {
    if (table.Id() != table_) {
      std::fill(entries_.get(), entries_.get() + kEntries, entry{});
      table_ = table.Id();
      dropIndices();
    } else if (next_index_ == kIndices) {
      dropIndices();
    }
  }

  character Get(const RankTable& table, std::string_view ch) {
    // No character starts with a zero byte: 0 is an empty entry. Put together a byte at
    // a time: a copy of a length not known here is a call, and a stall reading it back.
    uint32_t bytes = 0;
    for (size_t i = ch.size(); i-- > 0;) bytes = bytes << 8 | static_cast<uint8_t>(ch[i]);
    entry* set = &entries_[((bytes * 0x9E3779B1u) >> (32 - kSetBits)) * kWays];
    for (size_t k = 0; k < kWays; ++k) {
      entry& e = set[k];
      if (e.bytes != bytes) continue;
      if (e.index == kNoIndex) e.index = newIndex();
      return {{e.count, e.first, e.last}, e.index};
    }
    const encoded tokens = encodeArray<4>(table, ch);
    // The newest first; the oldest of the set goes.
    std::memmove(set + 1, set, (kWays - 1) * sizeof(entry));
    set[0] = {bytes, tokens.first, tokens.last, static_cast<uint16_t>(tokens.count), newIndex()};
    return {tokens, set[0].index};
  }

  // Whether the last token of `a` and the first of `b` stay apart.
  bool StaysApart(const RankTable& table, const character& a, const character& b) {
    if (a.index == kNoIndex || b.index == kNoIndex)
      return staysApart(table, a.tokens.last, b.tokens.first);
    const size_t cell = size_t{a.index} * kIndices + b.index;
    uint8_t& byte = matrix_[cell / 4];
    const unsigned shift = 2 * (cell % 4);
    if (const unsigned known = byte >> shift & 3) return known == kApart;
    const bool apart = staysApart(table, a.tokens.last, b.tokens.first);
    byte |= (apart ? kApart : kJoins) << shift;
    return apart;
  }

  characterMemo() : entries_(std::make_unique<entry[]>(kEntries)) {
    void* p = mmap(nullptr, kMatrixBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    QOV_CHECK(p != MAP_FAILED);
    matrix_ = static_cast<uint8_t*>(p);
  }
  ~characterMemo() { munmap(matrix_, kMatrixBytes); }
  characterMemo(const characterMemo&) = delete;
  characterMemo& operator=(const characterMemo&) = delete;

 private:
  static constexpr size_t kSetBits = 8, kWays = 4, kEntries = kWays << kSetBits;  // 16 KiB
  static constexpr size_t kIndices = 1024;
  static constexpr size_t kMatrixBytes = kIndices * kIndices / 4;  // 256 KiB, mapped
  static constexpr unsigned kApart = 1, kJoins = 2;                // 0: not yet known
  struct entry {
    uint32_t bytes = 0;
    uint32_t first = 0, last = 0;
    uint16_t count = 0;
    uint16_t index = kNoIndex;
  };

  uint16_t newIndex() {
    return next_index_ < kIndices ? static_cast<uint16_t>(next_index_++) : kNoIndex;
  }
  // The pages come back zero, and only when touched.
  void dropIndices() {
    if (next_index_ == 0) return;
    for (size_t k = 0; k < kEntries; ++k) entries_[k].index = kNoIndex;
    QOV_CHECK(madvise(matrix_, kMatrixBytes, MADV_DONTNEED) == 0);
    next_index_ = 0;
  }

  std::unique_ptr<entry[]> entries_;
  uint8_t* matrix_ = nullptr;
  size_t next_index_ = 0;
  uint32_t table_ = 0;  // RankTable::Id of the entries
};

// Made at a thread's first piece of several-byte characters.
characterMemo& charactersSeen() {
  thread_local std::unique_ptr<characterMemo> memo;
  if (!memo) memo = std::make_unique<characterMemo>();
  return *memo;
}

// A chunk that grows past this while its neighbours keep joining it: the piece is
// merged whole instead.
constexpr size_t kMaxChunk = 64;
constexpr size_t kGaveUp = SIZE_MAX;

}  // namespace

size_t countTinyPiece(const RankTable& table, std::string_view piece) {
  QOV_CHECK(piece.size() <= kTinyPiece);
  return encodeArray<kTinyPiece>(table, piece).count;
}

size_t countHeapPiece(const RankTable& table, std::string_view piece) {
  return encodeHeap(table, piece).count;
}

size_t countBlockPiece(const RankTable& table, std::string_view piece) {
  QOV_CHECK(piece.size() <= kBlockPiece);
  return piece.size() == 1 ? 1 : encodeBlocks(table, piece).count;
}

// The piece is cut into chunks, each merged alone. Where the last token of a chunk and
// the first of the next stay apart (staysApart), merging the whole piece never joins
// across that cut, so the chunks' tokens are the piece's: a sequence of tokens in which
// every neighbouring pair stays apart is the one merging makes. Where they would join,
// the two chunks are merged as one and the new chunk's cut with the one before it is
// checked again. A window (a chunk cut at an arbitrary byte) gives back its last token,
// which the cut may have shortened: the tokens before it are what merging the bytes up
// to it makes (every pair of them stays apart), and the next chunk starts there.
size_t countChunkedPiece(const RankTable& table, std::string_view piece) {
  // A chunk of one character keeps its index (characterMemo); others have none.
  struct chunk {
    size_t begin, end;
    characterMemo::character c;
  };
  thread_local std::vector<chunk> chunks;
  chunks.clear();
  // Past kKeptChunks, the chunks that are settled are counted into `total` and dropped: a
  // chunk is settled once the one after it starts more than kMaxChunk back, since neither
  // can then join another without the piece being given up. So however long the piece,
  // the chunks kept stay few.
  constexpr size_t kKeptChunks = 256;
  size_t total = 0;
  characterMemo& characters = charactersSeen();
  characters.Start(table);
  for (size_t from = 0; from < piece.size();) {
    auto [end, window] = chunkEnd(piece, from);
    const std::string_view bytes = piece.substr(from, end - from);
    characterMemo::character c =
        static_cast<uint8_t>(bytes[0]) >= 0xC0 && bytes.size() <= 4
            ? characters.Get(table, bytes)
            : characterMemo::character{encodeAny(table, bytes), characterMemo::kNoIndex};
    encoded& tokens = c.tokens;
    if (window && tokens.count >= 2) {
      end = from + tokens.last_start;
      tokens = {tokens.count - 1, tokens.first, tokens.before_last};
    }
    chunks.push_back({from, end, c});
    while (chunks.size() >= 2) {
      chunk& a = chunks[chunks.size() - 2];
      const chunk& b = chunks.back();
      if (characters.StaysApart(table, a.c, b.c)) break;
      if (b.end - a.begin > kMaxChunk) return kGaveUp;
      a.c = {encodeAny(table, piece.substr(a.begin, b.end - a.begin)), characterMemo::kNoIndex};
      a.end = b.end;
      chunks.pop_back();
    }
    if (chunks.size() > kKeptChunks) {
      size_t settled = 0;
      while (settled + 2 <= chunks.size() && chunks[settled + 1].begin + kMaxChunk < end)
        total += chunks[settled++].c.tokens.count;
      chunks.erase(chunks.begin(), chunks.begin() + static_cast<ptrdiff_t>(settled));
    }
    from = end;
  }
  for (const chunk& c : chunks) total += c.c.tokens.count;
  return total;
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
  // Chunks pay off where characters of several bytes are: most of them are a token,
  // which the chunks find in a memo, and most pairs of them stay apart. Over a run of
  // ASCII letters the windows' cuts fall inside words too often.
  const bool multibyte = std::any_of(piece.begin(), piece.end(),
                                     [](char c) { return static_cast<uint8_t>(c) >= 0xC0; });
  if (size_t n = multibyte ? countChunkedPiece(table, piece) : kGaveUp; n != kGaveUp) return n;
  if (piece.size() <= kBlockPiece) return countBlockPiece(table, piece);
  if (piece.size() <= kLongPiece) return countHeapPiece(table, piece);
  return countLongPiece(table, piece);
}

}  // namespace qov::metrics::tokenizer
