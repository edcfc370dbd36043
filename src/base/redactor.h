// Keeping known secret values out of text the process logs, keeps or shows.
//
// A Redactor holds the values the process resolved for one server (its secrets, the
// header values it expanded) and replaces every occurrence of any of them by
// "[redacted]". Where occurrences overlap or touch, the bytes any of them covers become
// one "[redacted]", so no part of a longer value survives next to a shorter one.
//
// Text that arrives in pieces (a child's standard error, a response body) goes through
// a RedactingStream: it holds back only the end of what it was given that the next piece
// could still turn into (or extend) an occurrence, so a value split between two pieces
// is hidden as if the text had come whole.
//
//   Redactor r({"s3cret"});
//   r.Redact("Authorization: Bearer s3cret");  // "Authorization: Bearer [redacted]"
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"

namespace qov::base {

inline constexpr std::string_view kRedacted = "[redacted]";

class Redactor {
 public:
  Redactor() = default;
  // Empty values are ignored (they would match everywhere).
  explicit Redactor(std::vector<std::string> values);

  // True when there is nothing to hide: Redact returns its input.
  bool Empty() const { return values_.empty(); }
  std::string Redact(std::string_view text) const;
  // Redact, then at most `max_bytes` of the result, cut at a UTF-8 character boundary.
  std::string Excerpt(std::string_view text, size_t max_bytes) const;

 private:
  friend class RedactingStream;
  // Where `text[0, end)` may be given out: past every byte an occurrence inside `text`
  // covers, and before a tail that could still grow into a value.
  size_t safeEnd(std::string_view text) const;
  // `text` with every covered byte run replaced; appended to `out`.
  void append(std::string& out, std::string_view text) const;

  std::vector<std::string> values_;  // distinct, non-empty, longest first
  size_t longest_ = 0;
};

// Redacts text that arrives in pieces. Not thread-safe.
class RedactingStream {
 public:
  explicit RedactingStream(std::shared_ptr<const Redactor> redactor);
  // The redacted text that can be given out now; the rest is held for the next piece.
  std::string Feed(std::string_view piece);
  // The held rest, redacted; the stream is then empty.
  std::string Finish();

 private:
  std::shared_ptr<const Redactor> redactor_;
  std::string held_;
};

// A writer that redacts what passes through it to `next`. What it holds back is written
// when the writer is destroyed. One writer at a time, like a pipe's copier.
class RedactingWriter final : public Writer {
 public:
  RedactingWriter(std::shared_ptr<const Redactor> redactor, std::shared_ptr<Writer> next);
  ~RedactingWriter() override;
  void Write(std::string_view text) override;

 private:
  const std::shared_ptr<Writer> next_;
  RedactingStream stream_;
};

}  // namespace qov::base
