// The sandbox JSON form: how every JSON text the sandbox writes from script or host
// values looks.
//
// Compact, object keys in byte order, `<`, `>` and `&` written as \u003c, \u003e and
// \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD. Numbers are
// written as ECMAScript writes them (integers without a fraction, 1e+21, 1e-7); a Date
// as an RFC 3339 text in local time with up to nine fractional digits; a BigInt as a
// bare number; a Map as an array of [key, value] arrays; a typed array as an array of
// numbers.
//
// Strict writing fails on what JSON cannot hold (a non-finite number, a function or
// other non-data value, a structure that contains itself); lenient writing puts null
// there instead, which is how argument copies are made (their faults are reported
// separately).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sandbox/vm/host_value.h"

namespace qov::sandbox {

// "json: output larger than <limit>"; `AppendJson` leaves the text written so far.
extern const base::Error kErrJsonTooLarge;

struct JsonOptions {
  bool lenient = false;
  size_t max_bytes = SIZE_MAX;  // for the whole output text
};

// Appends the JSON form of `value` to `out`. On failure `out` holds a prefix.
base::Error AppendJson(std::string& out, const vm::HostValue& value,
                       const JsonOptions& options = {});
base::Result<std::string> WriteJson(const vm::HostValue& value, const JsonOptions& options = {});

// A JSON string literal of `text` with the escapes above.
void AppendJsonString(std::string& out, std::string_view text);
// ECMAScript's Number::toString of a finite number ("1", "-0.5", "1e+21", "1e-7").
std::string FormatNumber(double value);

// The host's plain rendering of a value, for texts that must show values JSON cannot
// hold: maps as map[k:v ...] with sorted keys, lists as [a b], non-finite numbers as
// NaN, +Inf and -Inf, other values as <what>, a back-reference as <cycle>. At most
// `max_bytes` (cut at a character boundary).
std::string RenderValue(const vm::HostValue& value, size_t max_bytes = SIZE_MAX);

}  // namespace qov::sandbox
