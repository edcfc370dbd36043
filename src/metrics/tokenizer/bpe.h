// Byte-pair merging of one pre-tokenised piece: start from single bytes and merge, again
// and again, the adjacent pair whose joined bytes have the lowest rank (the leftmost
// such pair on a tie) until no adjacent pair joins into a token. Only the number of
// resulting tokens is kept.
#pragma once

#include <cstddef>
#include <string_view>

#include "metrics/tokenizer/rank_table.h"

namespace qov::metrics::tokenizer {

// Pieces up to kTinyPiece bytes merge over a plain array, rescanned per merge (a word
// of prose needs a handful of merges). Longer ones with characters of several bytes are
// cut into chunks (a character, or a window of ASCII) that merge alone, kept where the
// tokens on either side of each cut provably stay apart in the whole piece, and joined
// where they do not. Other pieces, and those whose chunks keep joining, merge whole: up
// to kBlockPiece over pair ranks kept in blocks, each with its lowest, up to kLongPiece
// over a heap of pair ranks; longer ones are cut where no token can span
// the cut, and each chunk merges over the heap, so a piece costs time linear in its
// length unless it splits nowhere.
inline constexpr size_t kTinyPiece = 16;
inline constexpr size_t kBlockPiece = 512;
inline constexpr size_t kLongPiece = 16 * 1024;

// The token count of `piece` (not empty).
size_t CountPieceTokens(const RankTable& table, std::string_view piece);

// The merge strategies, callable apart so tests can hold them to one another.
size_t countTinyPiece(const RankTable& table, std::string_view piece);
size_t countHeapPiece(const RankTable& table, std::string_view piece);
size_t countBlockPiece(const RankTable& table, std::string_view piece);
size_t countLongPiece(const RankTable& table, std::string_view piece);
// SIZE_MAX when the chunks keep joining into one longer than a few dozen bytes.
size_t countChunkedPiece(const RankTable& table, std::string_view piece);

}  // namespace qov::metrics::tokenizer
