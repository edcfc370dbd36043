/*
 * Decodes Base64 in one pass: DecodeBase64 drops up to two trailing '=', checks the length, then
 * shifts each character's six bits from sextet into an accumulator that gives up whole bytes.
 */
#include "base/base64.h"

#include <fmt/core.h>

namespace qov::base {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text.size() - end < 2 && text[end - 1] == '=') --end;
  if (text.size() % 4 != 0 && end != text.size())
    return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", end)));
  // A single leftover character holds six bits, too few for a byte.
  if (end % 4 == 1)
    return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", end)));
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = sextet(text[i]);
    if (v < 0) return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i)));
    // For "Zg", 25 and 32 make twelve bits: the upper eight give 0x66, 'f', and the last four are
    // dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace qov::base
