// The token counter: how many o200k_base tokens a text costs a model. The rank table is
// carried in the program (embedded_table.h), so counting works offline and never waits
// on a load.
//
//   Result<Tokenizer> tok = New();          // once at start-up; every call shares one encoder
//   int64_t n = tok->Count("hello world");  // 2
//
// Special tokens' texts ("<|endoftext|>") count as the plain text they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metrics/tokenizer/rank_table.h"

namespace qov::metrics::tokenizer {

// Names the tokenizer and its encoding in every savings record and the telemetry
// resource.
inline constexpr std::string_view kIdentifier = "tiktoken/o200k_base@1";
// The one rank file the program carries.
inline constexpr std::string_view kEmbeddedVocabulary = "o200k_base.tiktoken";

// "vocabulary is not embedded": a rank file other than the carried one was asked for.
extern const base::Error kErrVocabularyNotEmbedded;

class Encoder;

class Tokenizer {
 public:
  // The tokens of the ordinary encoding of `text`; 0 for the empty text. Safe to call
  // from any number of threads at once.
  int64_t Count(std::string_view text) const;

 private:
  friend base::Result<Tokenizer> New();
  friend base::Result<Tokenizer> newTokenizer(std::string_view blob);
  explicit Tokenizer(std::shared_ptr<const Encoder> encoder) : encoder_(std::move(encoder)) {}
  std::shared_ptr<const Encoder> encoder_;
};

// A tokenizer over the process's one encoder, built at the first call; every later call
// gets the outcome of that build. Errors read "load tokenizer tiktoken/o200k_base@1: ..."
// and wrap the cause.
base::Result<Tokenizer> New();

// The carried rank table for a requested rank file: `name`'s last path element must be
// the embedded one. Another name fails with kErrVocabularyNotEmbedded; nothing is ever
// fetched.
base::Result<RankTable> embeddedLoader(std::string_view name);

// A tokenizer of its own over `blob` (a rank table), for tests of other vocabularies.
base::Result<Tokenizer> newTokenizer(std::string_view blob);

// The pieces the pre-tokenizer splits `text` into, in order; together they cover every
// byte of the text.
std::vector<std::string_view> pretokenize(std::string_view text);

}  // namespace qov::metrics::tokenizer
