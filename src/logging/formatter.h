// The two line formats: text (key=value pairs) and JSON (one object per line).
//
// A formatter is immutable: attributes and groups added with `WithAttrs` and
// `WithGroup` are rendered once into the derived formatter, so each record only
// renders its own attributes.
//
//   text: time=2026-12-15T23:08:05.123Z level=INFO msg="shutdown complete" duration=1.5s
//   json: {"time":"2026-12-15T23:08:05.123456789Z","level":"INFO","msg":"shutdown
//   complete","duration":1500000000}
//
// Text values and keys are quoted (Go strconv.Quote rules) when empty or when they hold
// a space, '=', '"', a non-printable rune or invalid UTF-8. JSON durations are integer
// nanoseconds; non-finite floats are written as the strings "NaN", "+Inf", "-Inf".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/record.h"

namespace qov::logging {

class Formatter {
 public:
  virtual ~Formatter();
  // Appends the record as one line with its trailing '\n'.
  virtual void Append(std::string& out, const Record& record) const = 0;
  virtual std::shared_ptr<const Formatter> WithAttrs(const std::vector<Attr>& attrs) const = 0;
  virtual std::shared_ptr<const Formatter> WithGroup(std::string_view name) const = 0;
};

std::shared_ptr<const Formatter> NewTextFormatter();
std::shared_ptr<const Formatter> NewJsonFormatter();

}  // namespace qov::logging
