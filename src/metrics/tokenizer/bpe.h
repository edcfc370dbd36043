// Byte-pair merging of one pre-tokenised piece: start from single bytes and merge, again
// and again, the adjacent pair whose joined bytes have the lowest rank (the leftmost
// such pair on a tie) until no adjacent pair joins into a token. Only the number of
// resulting tokens is kept.
#pragma once

#include <cstddef>
#include <string_view>

#include "metrics/tokenizer/rank_table.h"

namespace qov::metrics::tokenizer {

// Pieces up to this length merge over a plain array, rescanned per merge; longer ones
// over per-block minima, so a piece of n bytes costs about n log n, not n squared.
inline constexpr size_t kShortPiece = 96;

// The token count of `piece` (not empty).
size_t CountPieceTokens(const RankTable& table, std::string_view piece);

// The two merge strategies, callable apart so tests can hold them to one another.
size_t countShortPiece(const RankTable& table, std::string_view piece);
size_t countLongPiece(const RankTable& table, std::string_view piece);

}  // namespace qov::metrics::tokenizer
