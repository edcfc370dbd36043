#include "metrics/tokenizer/bpe.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/check.h"

namespace qov::metrics::tokenizer {

namespace {

constexpr uint32_t kNoMerge = 0xFFFFFFFEu;  // the part has no right neighbour to join
constexpr uint32_t kDead = 0xFFFFFFFFu;     // the position is inside an earlier part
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

size_t countLongPiece(const RankTable& table, std::string_view piece) {
  const size_t n = piece.size();
  QOV_CHECK(n > 0 && n < kDead);
  // rank[p]: for a part starting at p, the rank of joining it with the next part;
  // kDead for positions inside a part. Parts are tokens, so the next live position is
  // never more than the longest token away.
  std::vector<uint32_t> rank(n);
  for (size_t p = 0; p < n; ++p) rank[p] = p + 1 < n ? rankOf(table, piece.substr(p, 2)) : kNoMerge;
  const size_t blocks = (n + kBlock - 1) / kBlock;
  size_t leaves = 1;
  while (leaves < blocks) leaves *= 2;
  // A tournament tree over the blocks' minima: tree[1] is the lowest rank of all.
  std::vector<uint32_t> tree(2 * leaves, kDead);
  auto block_min = [&](size_t b) {
    size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
    return *std::min_element(rank.begin() + begin, rank.begin() + end);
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
    while (p < n && rank[p] == kDead) ++p;
    return p;
  };
  auto prev = [&](size_t p) {
    --p;
    while (rank[p] == kDead) --p;
    return p;
  };
  auto join = [&](size_t begin, size_t end) {
    return rankOf(table, piece.substr(begin, end - begin));
  };

  size_t merges = 0;
  while (tree[1] < kNoMerge) {
    const uint32_t lowest = tree[1];
    size_t i = 1;
    while (i < leaves) i = tree[2 * i] == lowest ? 2 * i : 2 * i + 1;
    size_t b = i - leaves;
    size_t p = b * kBlock;
    while (rank[p] != lowest) ++p;
    size_t q = next(p);  // the right part, joined into p
    size_t e = next(q);  // the end of the joined part
    rank[q] = kDead;
    rank[p] = e < n ? join(p, next(e)) : kNoMerge;
    size_t pp = p;
    if (p > 0) {
      pp = prev(p);
      rank[pp] = join(pp, e);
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
