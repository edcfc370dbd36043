// The content of a record file: one compact, versioned JSON object.
//
// Record files are read by every qov process of the user, also by other versions of
// the program, so the written form is fixed: members in a set order, empty lists left
// out, the points of each list sorted, integers as plain decimal lexemes:
//
//   {"version":1,"project":"/srv/shop","tokenizer":"tiktoken/o200k_base@1","client":"cli",
//    "execute":{"executes":[{"outcome":"ok","count":3}]},"disclosure":{}}
//
// A reader refuses a damaged, foreign or newer file whole (kErrNotInterpretable), never
// half-reads it, so that a writer never replaces counts it could not understand.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/savings/counters.h"

namespace qov::metrics::savings {

// The only version there is.
inline constexpr int64_t kRecordFileVersion = 1;

// The document's bytes, or the validation error of the record's counters (it wraps
// kErrCountersNotWritable); nothing else can fail.
base::Result<std::string> Encode(const Record& record);

// The record the bytes hold, equal keys summed; every error wraps kErrNotInterpretable.
base::Result<Record> Decode(std::string_view bytes);

// `text` as a record file carries it, and Decode gives it back: JSON text is UTF-8, so
// each byte that is not valid UTF-8 becomes U+FFFD.
std::string fileText(std::string_view text);

}  // namespace qov::metrics::savings
