// ASCII text helpers for protocol texts: header names, schemes, host names, date names.
#pragma once

#include <string>
#include <string_view>

namespace qov::base {

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
// Every other byte (UTF-8 sequences included) must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// `text` with its ASCII upper-case letters made lower-case; other bytes unchanged.
std::string ToLowerAscii(std::string_view text);

}  // namespace qov::base
