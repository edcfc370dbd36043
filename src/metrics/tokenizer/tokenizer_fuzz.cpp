// The token counter on any text a tool returns: never crashes, counts at least one token
// for any non-empty text and never more tokens than bytes (every byte is a token of its
// own at worst), and counts the same text the same every time. Each piece counts the
// same cut into chunks as merged whole, over the heap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "metrics/tokenizer/bpe.h"
#include "metrics/tokenizer/embedded_table.h"
#include "metrics/tokenizer/tokenizer.h"

namespace tokenizer = qov::metrics::tokenizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tokenizer::Tokenizer counter = [] {
    auto made = tokenizer::New();
    QOV_CHECK(made.has_value(), "the embedded tokenizer must load");
    return *made;
  }();
  static const tokenizer::RankTable table = [] {
    auto opened = tokenizer::RankTable::Open(tokenizer::EmbeddedRankTable());
    QOV_CHECK(opened.has_value(), "the embedded table must open");
    return *opened;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const int64_t count = counter.Count(text);
  QOV_CHECK(count >= (size > 0 ? 1 : 0) && count <= static_cast<int64_t>(size),
            "between one token and one token per byte");
  QOV_CHECK(counter.Count(text) == count, "the same text counts the same");
  for (std::string_view piece : tokenizer::pretokenize(text)) {
    if (piece.size() > 4096) continue;  // the heap is n log n; the fuzzer's time is better spent
    QOV_CHECK(tokenizer::CountPieceTokens(table, piece) == tokenizer::countHeapPiece(table, piece),
              "a piece counts the same in chunks as merged whole");
  }
  return 0;
}
