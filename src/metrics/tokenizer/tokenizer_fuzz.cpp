// The token counter on any text a tool returns: never crashes, counts at least one token
// for any non-empty text and never more tokens than bytes (every byte is a token of its
// own at worst), and counts the same text the same every time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "metrics/tokenizer/tokenizer.h"

namespace tokenizer = qov::metrics::tokenizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tokenizer::Tokenizer counter = [] {
    auto made = tokenizer::New();
    QOV_CHECK(made.has_value(), "the embedded tokenizer must load");
    return *made;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const int64_t count = counter.Count(text);
  QOV_CHECK(count >= (size > 0 ? 1 : 0) && count <= static_cast<int64_t>(size),
            "between one token and one token per byte");
  QOV_CHECK(counter.Count(text) == count, "the same text counts the same");
  return 0;
}
