/*
 * Turns strings, durations, floating-point numbers and times into text that follows Go's
 * conventions, and offers the UTF-8 helpers this rests on. `DecodeRune` is the shared base:
 * validation, quoting and trimming step through text by the length it returns, and it reports a
 * bad byte as U+FFFD with length 1, whereas a real U+FFFD has length 3. `Quote` adds `IsPrintRune`
 * to decide what must be escaped. Durations are written from the end of a buffer backwards, as
 * their digits come out lowest first.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <utility>

namespace qov::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t lo, hi;
};

// Code points Go does not print: space separators other than U+0020, line and
// paragraph separators, format characters, surrogates, private use and the
// noncharacters. Sorted, non-overlapping.
constexpr Range kNonPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  if (r > 0x10FFFF) return false;
  // Masking drops the lowest bit and the plane, so one test covers the last two code points of
  // each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+nFFFE and U+nFFFF noncharacters
  // Binary search over the half-open interval [lo, hi). It relies on the table being sorted and
  // free of overlaps; a range added out of order could be missed.
  size_t lo = 0, hi = std::size(kNonPrint);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r < kNonPrint[mid].lo)
      hi = mid;
    else if (r > kNonPrint[mid].hi)
      lo = mid + 1;
    else
      return false;
  }
  return true;
}

// `i` must be less than `s.size()`, since the first byte is read unchecked. A bad sequence
// consumes one byte only, so the caller resumes at the next byte and valid text after the fault is
// not lost.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  constexpr std::pair<char32_t, size_t> kBad{0xFFFD, 1};
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the bad case,
  // as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  if (i + n > s.size()) return kBad;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 has the right bit pattern but decodes to 0, below
  // 0x800. Surrogates and values above U+10FFFF are not valid UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, n};
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // The length is what tells an error from a U+FFFD that is really in the text.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

std::string_view CutAtCharBoundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // `text[cut]` is the first byte dropped. While it is a continuation byte the cut would split a
  // character, so it moves left. For C3 A9 with a limit of 1, the result is empty.
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advanced before the switch because its cases use `continue`, which goes straight to the
      // next round of the loop.
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(char(c));
      }
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // The raw byte is written, not the replacement character, so the original content can be
    // recovered: 0xFF becomes `\xff`.
    if (r == 0xFFFD && n == 1) {  // invalid byte (a literal U+FFFD has length 3)
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    if (IsPrintRune(r)) {
      // The original bytes are copied, so printable text is not encoded again.
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {
// Formats v/10^prec with trailing zeros dropped into the tail of buf (Go's fmtFrac).
// Returns the new start index and the remaining integer part.
std::pair<size_t, uint64_t> fmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    // Stays false through the trailing zeros and is true from the first other digit on, so inner
    // zeros are kept. 1500000 with `prec` 6 writes `.5` and returns 1; 2000000 writes nothing, not
    // even the point.
    print = print || digit != 0;
    if (print) {
      buf[--w] = char('0' + digit);
    }
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop would write nothing for zero, yet a digit is needed, as in `1m0s`.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // A direct transcription of the well-known algorithm: the largest unit is hours.
  char buf[32];
  size_t w = sizeof buf;
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negated as unsigned because the smallest 64-bit value has no positive signed counterpart.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  // Below one second the unit shrinks so that the integer part is not zero: 1500000 ns gives
  // `1.5ms`.
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 micro sign, as two bytes written right to left.
      buf[w] = char(0xB5);
      w--;
      buf[w] = char(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    auto [nw, rest] = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, nw, rest);
  } else {
    buf[--w] = 's';
    auto [nw, rest] = fmtFrac(buf, w, u, 9);
    // Seconds, minutes and hours are split off in turn, each writing its unit before its digits
    // since the text grows leftwards. 3600 s leaves 0 s, 0 m and 1 h, giving `1h0m0s`.
    w = fmtInt(buf, nw, rest % 60);
    rest /= 60;
    if (rest > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, rest % 60);
      rest /= 60;
      if (rest > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, rest);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Zero is handled here because the sign of a negative zero must be kept and it compares equal to
  // 0.
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: d.ddde±x.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string_view s(sci, size_t(res.ptr - sci));
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // `from_chars` accepts a minus sign but not a plus, so a plus is skipped.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  std::string out = neg ? "-" : "";
  // strconv's 'g' with shortest digits: the exponent form when exp < -4 || exp >= 6.
  int nd = int(digits.size());
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int ax = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1000000 gives `1e+06`.
    if (ax < 10) out.push_back('0');
    out += std::to_string(ax);
    return out;
  }
  // Plain decimal: the point sits after exp+1 digits.
  int point = exp + 1;
  // Three layouts follow from where the point falls. 0.0001 has `point` -3 and gets three zeros in
  // front; 100 has the single digit 1 and `point` 3, so two zeros are added; 1234.5 has five
  // digits and `point` 4, so they are split.
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(size_t(point - nd), '0');
  } else {
    out.append(digits, 0, size_t(point));
    out.push_back('.');
    out.append(digits, size_t(point));
  }
  return out;
}

std::string Rfc3339(std::chrono::system_clock::time_point t, int fraction_digits, bool trim,
                    bool utc) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Rounds down, not towards zero, so times before 1970 still have a fraction from 0 up to one
  // second: -0.25 s becomes second -1 plus 750 ms.
  auto secs = floor<seconds>(since);
  int64_t nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = std::time_t(secs.count());
  std::tm tm{};
  if (utc)
    gmtime_r(&tt, &tm);
  else
    localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (fraction_digits > 0) {
    char frac[10];
    int64_t v = nanos;
    // Fills nine digits from the right with leading zeros, so keeping the first few cuts the
    // fraction without rounding. 120 ms at three digits is `120`, or `12` when trimmed.
    for (int i = 8; i >= 0; --i) {
      frac[i] = char('0' + v % 10);
      v /= 10;
    }
    std::string f(frac, size_t(std::min(fraction_digits, 9)));
    if (trim) {
      while (!f.empty() && f.back() == '0') f.pop_back();
    }
    if (!f.empty()) {
      out.push_back('.');
      out += f;
    }
  }
  long off = tm.tm_gmtoff;
  // A local zone with no offset is also written as `Z`.
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    // The sign is already written, so hours and minutes are taken from the absolute value: -12600
    // gives `-03:30`.
    if (off < 0) off = -off;
    char z[32];
    std::snprintf(z, sizeof z, "%02ld:%02ld", off / 3600, (off / 60) % 60);
    out += z;
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// One forward pass suffices: `begin` is fixed at the first non-space, while `end` moves past each
// later one, so inner spaces stay. The result is a view into `s` and must not outlive its text.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t pos = 0; pos < s.size();) {
    auto [rune, len] = DecodeRune(s, pos);
    // An invalid byte decodes as U+FFFD of length 1: not space, so it is kept.
    if (!IsSpaceRune(rune)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + len;
    }
    pos += len;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

// Works on single bytes, so wider spaces such as U+00A0 are kept, unlike in `TrimSpace`.
std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace qov::base
