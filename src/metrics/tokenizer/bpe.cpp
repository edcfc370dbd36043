#include "metrics/tokenizer/bpe.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/check.h"

namespace qov::metrics::tokenizer {

namespace {

constexpr uint32_t kNoMerge = 0xFFFFFFFEu;  // the part has no right neighbour to join
constexpr size_t kBlock = 64;

uint32_t rankOf(const RankTable& table, std::string_view bytes) {
  if (auto r = table.Find(bytes)) return *r;
  return kNoMerge;
}

}  // namespace

size_t countShortPiece(const RankTable& table, std::string_view piece) {
  struct part {
    uint32_t start;
    uint32_t rank;  // of joining this part with the next one
  };
  const size_t n = piece.size();
  QOV_CHECK(n > 0 && n <= kShortPiece);
  std::array<part, kShortPiece + 1> parts;
  size_t len = n + 1;  // the parts and one end marker
  for (size_t i = 0; i < n; ++i)
    parts[i] = {static_cast<uint32_t>(i), i + 1 < n ? rankOf(table, piece.substr(i, 2)) : kNoMerge};
  parts[n] = {static_cast<uint32_t>(n), kNoMerge};
  auto pair_rank = [&](size_t i) {
    if (i + 2 >= len) return kNoMerge;
    return rankOf(table, piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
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

namespace {

// Ranks of a long piece, three bytes a position: a 1 MB word needs 3 MB, not 4.
class packedRanks {
 public:
  static constexpr uint32_t kNoMerge = 0xFFFFFE;
  static constexpr uint32_t kDead = 0xFFFFFF;

  explicit packedRanks(size_t n) : bytes_(3 * n) {}
  uint32_t operator[](size_t p) const {
    const uint8_t* b = bytes_.data() + 3 * p;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
  }
  void Set(size_t p, uint32_t rank) {
    uint8_t* b = bytes_.data() + 3 * p;
    b[0] = uint8_t(rank);
    b[1] = uint8_t(rank >> 8);
    b[2] = uint8_t(rank >> 16);
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

size_t countLongPiece(const RankTable& table, std::string_view piece) {
  const size_t n = piece.size();
  QOV_CHECK(n > 0);
  QOV_CHECK(table.TokenCount() <= packedRanks::kNoMerge, "ranks fit in three bytes");
  constexpr uint32_t kLongNoMerge = packedRanks::kNoMerge;
  constexpr uint32_t kLongDead = packedRanks::kDead;
  auto join = [&](size_t begin, size_t end) {
    auto r = table.Find(piece.substr(begin, end - begin));
    return r ? *r : kLongNoMerge;
  };
  // rank[p]: for a part starting at p, the rank of joining it with the next part;
  // kLongDead for positions inside a part. Parts are tokens, so the next live position
  // is never more than the longest token away.
  packedRanks rank(n);
  for (size_t p = 0; p < n; ++p) rank.Set(p, p + 1 < n ? join(p, p + 2) : kLongNoMerge);
  const size_t blocks = (n + kBlock - 1) / kBlock;
  size_t leaves = 1;
  while (leaves < blocks) leaves *= 2;
  // A tournament tree over the blocks' minima: tree[1] is the lowest rank of all.
  std::vector<uint32_t> tree(2 * leaves, kLongDead);
  auto block_min = [&](size_t b) {
    size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
    uint32_t lowest = kLongDead;
    for (size_t p = begin; p < end; ++p) lowest = std::min(lowest, rank[p]);
    return lowest;
  };
  for (size_t b = 0; b < blocks; ++b) tree[leaves + b] = block_min(b);
  for (size_t i = leaves - 1; i >= 1; --i) tree[i] = std::min(tree[2 * i], tree[2 * i + 1]);
  auto refresh = [&](size_t b) {
    size_t i = leaves + b;
    tree[i] = block_min(b);
    for (i /= 2; i >= 1; i /= 2) tree[i] = std::min(tree[2 * i], tree[2 * i + 1]);
  };
  auto next = [&](size_t p) {
    ++p;
    while (p < n && rank[p] == kLongDead) ++p;
    return p;
  };
  auto prev = [&](size_t p) {
    --p;
    while (rank[p] == kLongDead) --p;
    return p;
  };

  size_t merges = 0;
  while (tree[1] < kLongNoMerge) {
    const uint32_t lowest = tree[1];
    size_t i = 1;
    while (i < leaves) i = tree[2 * i] == lowest ? 2 * i : 2 * i + 1;
    size_t p = (i - leaves) * kBlock;
    while (rank[p] != lowest) ++p;
    size_t q = next(p);  // the right part, joined into p
    size_t e = next(q);  // the end of the joined part
    rank.Set(q, kLongDead);
    rank.Set(p, e < n ? join(p, next(e)) : kLongNoMerge);
    size_t pp = p;
    if (p > 0) {
      pp = prev(p);
      rank.Set(pp, join(pp, e));
    }
    ++merges;
    size_t bp = p / kBlock, bq = q / kBlock, bpp = pp / kBlock;
    refresh(bp);
    if (bq != bp) refresh(bq);
    if (bpp != bp) refresh(bpp);
  }
  return n - merges;
}

size_t CountPieceTokens(const RankTable& table, std::string_view piece) {
  if (piece.size() <= kShortPiece) return countShortPiece(table, piece);
  return countLongPiece(table, piece);
}

}  // namespace qov::metrics::tokenizer
