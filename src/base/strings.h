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

// `text` with & < > " and ' written as HTML character references, safe in element
// content and in quoted attribute values.
std::string HtmlEscape(std::string_view text);

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qov::base
