// Text forms the program's messages are written in.
//
// The messages, log records and error texts were specified with Go's formatting
// verbs in mind, so these helpers reproduce those forms exactly:
//   Quote       %q of a string (strconv.Quote rules)
//   Duration    %v of a duration ("1.5s", "250ms", "1h2m0s", "0s")
//   FormatFloat %v of a float64 (shortest digits; exponent form below 1e-4 and from 1e6)
//   Rfc3339     time stamps with a chosen number of fractional digits
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qov::base {

// Go's strconv.Quote: double quotes, \" and \\ escaped, \a \b \f \n \r \t \v, other
// control and non-printable runes as \x.., \u.... or \U........, invalid UTF-8 bytes as \x...
std::string Quote(std::string_view text);
// Appends the quoted form to `out`.
void AppendQuoted(std::string& out, std::string_view text);

// True when the rune is printable in Go's sense (letters, marks, numbers, punctuation,
// symbols and U+0020). Unassigned code points outside the tables are taken as printable.
bool IsPrintRune(char32_t rune);

// Decodes one UTF-8 rune at `text[pos]`; returns the rune and its byte length, or
// U+FFFD with length 1 for an invalid or truncated sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view text, size_t pos);
// True when `text` is valid UTF-8.
bool ValidUtf8(std::string_view text);
// At most `max_bytes` of `text`, never ending inside a UTF-8 sequence.
std::string_view CutAtCharBoundary(std::string_view text, size_t max_bytes);

// White space in the Unicode sense (Go's unicode.IsSpace): what peers written in any
// language may pad a value with.
bool IsSpaceRune(char32_t rune);
// `text` without leading and trailing Unicode white space (Go's strings.TrimSpace); an
// invalid byte is not space and is kept.
std::string_view TrimSpace(std::string_view text);
// `text` without leading and trailing ASCII white space (" \t\n\r\v\f").
std::string_view TrimAsciiSpace(std::string_view text);

// Go's time.Duration.String.
std::string FormatDuration(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Go's %v of a float64: strconv.FormatFloat(f, 'g', -1, 64) ("1.5", "1e+06", "1e-05", "NaN",
// "+Inf").
std::string FormatFloat(double value);

// RFC 3339 in local time with `fraction_digits` fractional digits (0 to 9; with
// `trim` trailing zeros and a bare dot are dropped, as Go's RFC3339Nano does), and
// the zone as "Z" or "+hh:mm".
std::string Rfc3339(std::chrono::system_clock::time_point t, int fraction_digits, bool trim,
                    bool utc = false);

}  // namespace qov::base
