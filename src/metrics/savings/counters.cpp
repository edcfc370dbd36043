/*
 * Checks, merges and names the hourly token-savings records. Merge adds one set of counters to
 * another and refuses the whole merge if any sum would overflow, while validate walks the five
 * maps and stops at the first point that may not be written. The rest turns an hour number and a
 * 16-byte writer id into a file name and back, using calendar arithmetic that is exact on both
 * sides of 1970. Parsing is strict, and each failure carries a sentinel error, so callers can
 * match the cause instead of the text.
 */
#include "metrics/savings/counters.h"

#include <sys/random.h>
#include <cerrno>

#include <algorithm>

#include <fmt/format.h>

#include "base/check.h"
#include "base/format.h"
#include "base/strings.h"

namespace qov::metrics::savings {

using base::Error;
using base::Quote;

// Several of these texts are also used as prefixes of the longer messages built below, so
// rewording one changes those messages too.
const Error kErrCountersNotWritable = Error::New("savings: counters are not writable");
const Error kErrInvalidDimensionValue = Error::New("invalid dimension value");
const Error kErrNegativeCount = Error::New("negative count");
const Error kErrBasisPlacement =
    Error::New("basis is carried on net points and only on net points");
const Error kErrCountOutOfRange = Error::New("count out of int64 range");
const Error kErrNotAStoreFileName = Error::New("savings: not a store file name");
const Error kErrInvalidWriterID = Error::New("savings: invalid writer id");
const Error kErrNotInterpretable = Error::New("savings: store file is not interpretable");
const Error kErrUnrecognizedSchemaVersion = Error::New("unrecognized schema version");
const Error kErrDirNotFlushed = Error::New("savings: the store directory entry was not flushed");
const Error kErrClientStampChange = Error::New("savings: the file's client stamp would change");

// Both sentinels are attached as causes, so a caller can test for the general refusal or for the
// particular reason. A negative token count of -3 reads "savings: counters are not writable:
// negative count: qov.savings.execute token point: -3".
Error notWritable(const Error& reason, std::string_view detail) {
  return Error::WithCauses(
      fmt::format("{}: {}: {}", kErrCountersNotWritable.Message(), reason.Message(), detail),
      {kErrCountersNotWritable, reason});
}

namespace {

template <size_t N>
bool oneOf(std::string_view text, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), text) != values.end();
}

// Zero passes, and an empty map gives no error. The first negative count in key order is reported
// with its family and point name but without its key.
template <class Key>
Error nonNegativeCounts(std::string_view family, std::string_view point,
                        const std::map<Key, int64_t>& counts) {
  for (const auto& [key, count] : counts)
    if (count < 0)
      return notWritable(kErrNegativeCount, fmt::format("{} {} point: {}", family, point, count));
  return {};
}

// Dimension texts are checked for the whole map before any count is looked at, so a bad text in a
// late point is reported ahead of a negative count in an early one.
Error validateExecuteTokens(const Counters& c) {
  for (const auto& [k, count] : c.execute_tokens) {
    if (!validKind(k.kind) || !validDirection(k.direction) || !validPrimitive(k.primitive) ||
        !validOutcome(k.outcome))
      return notWritable(kErrInvalidDimensionValue,
                         fmt::format("{} token point: kind={} direction={} primitive={} outcome={}",
                                     kFamilyExecute, Quote(k.kind), Quote(k.direction),
                                     Quote(k.primitive), Quote(k.outcome)));
    // An empty basis is legal on gross points, so it skips the list check here and is judged by
    // the shape check below.
    if (!k.basis.empty() && !validBasis(k.basis))
      return notWritable(kErrInvalidDimensionValue,
                         fmt::format("{} token point: basis={}", kFamilyExecute, Quote(k.basis)));
    // Runs after the kind check, so a kind that is neither gross nor net has already been refused
    // and cannot show up as a misplaced basis. A net point without a basis and a gross point with
    // one both fail here.
    if (!k.basisShapeOK())
      return notWritable(kErrBasisPlacement,
                         fmt::format("{} token point: kind={} basis={}", kFamilyExecute,
                                     Quote(k.kind), Quote(k.basis)));
  }
  return nonNegativeCounts(kFamilyExecute, "token", c.execute_tokens);
}

Error validateExecuteCalls(const Counters& c) {
  for (const auto& [k, count] : c.calls)
    if (!validPrimitive(k.primitive) || !validOutcome(k.call_outcome))
      return notWritable(kErrInvalidDimensionValue,
                         fmt::format("{} calls point: primitive={} call_outcome={}", kFamilyExecute,
                                     Quote(k.primitive), Quote(k.call_outcome)));
  return nonNegativeCounts(kFamilyExecute, "calls", c.calls);
}

Error validateExecutes(const Counters& c) {
  for (const auto& [k, count] : c.executes)
    if (!validOutcome(k.outcome))
      return notWritable(kErrInvalidDimensionValue, fmt::format("{} executes point: outcome={}",
                                                                kFamilyExecute, Quote(k.outcome)));
  return nonNegativeCounts(kFamilyExecute, "executes", c.executes);
}

Error validateDisclosure(const Counters& c) {
  for (const auto& [k, count] : c.disclosure_gross)
    if (!validDirection(k.direction) || !validPrimitive(k.primitive))
      return notWritable(kErrInvalidDimensionValue,
                         fmt::format("{} gross point: direction={} primitive={}", kFamilyDisclosure,
                                     Quote(k.direction), Quote(k.primitive)));
  // The gross map is finished, counts included, before the net map is examined.
  if (Error err = nonNegativeCounts(kFamilyDisclosure, "gross", c.disclosure_gross)) return err;
  for (const auto& [k, count] : c.disclosure_net)
    if (!validDirection(k.direction) || !validDisclosureComponent(k.component))
      return notWritable(kErrInvalidDimensionValue,
                         fmt::format("{} net point: direction={} component={}", kFamilyDisclosure,
                                     Quote(k.direction), Quote(k.component)));
  return nonNegativeCounts(kFamilyDisclosure, "net", c.disclosure_net);
}

// The first point whose sum would leave the int64 range, as an error; nothing when
// every sum fits.
template <class Key>
Error sumsFit(std::string_view family, std::string_view point, const std::map<Key, int64_t>& into,
              const std::map<Key, int64_t>& add) {
  for (const auto& [key, count] : add) {
    auto it = into.find(key);
    int64_t sum;
    // A key missing from the receiver needs no check, because its sum is 0 plus the count and
    // always fits.
    if (it != into.end() && __builtin_add_overflow(it->second, count, &sum))
      return Error::WithCause(fmt::format("{}: {} {} point: {} + {}", kErrCountOutOfRange.Message(),
                                          family, point, it->second, count),
                              kErrCountOutOfRange);
  }
  return {};
}

// Call only after sumsFit has accepted the same pair of maps: the addition is unchecked, and
// signed overflow is undefined. A missing key starts at 0, so a point with count 0 is still
// created.
template <class Key>
void addAll(std::map<Key, int64_t>& into, const std::map<Key, int64_t>& add) {
  for (const auto& [key, count] : add) into[key] += count;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// algorithms; exact over the whole int64 range of hours).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so January and February belong to the previous year and a leap day
  // falls at the year's end. For 2026-01-02, y becomes 2025.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years: -1 gives era -1, not 0, which keeps yoe within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. January is month 10 there, so 2026-01-02 gives 1532 / 5 +
  // 2 - 1 = 307.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts the origin from 0000-03-01 to 1970-01-01. For 2026-01-02, era 5 and doe 9438 give
  // 730485 + 9438 - 719468 = 20455.
  return era * 146097 + doe - 719468;
}

struct civil {
  int64_t year, month, day;
};
// Undoes daysFromCivil step by step. Day 20455 gives era 5, doe 9438, yoe 25, doy 307 and mp 10,
// hence 2026-01-02.
civil civilFromDays(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Removes the leap days so that dividing by 365 gives the year of the era. The last term matters
  // on the era's final day: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give
  // 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp + (mp < 10 ? 3 : -9);
  return {era * 400 + yoe + (m <= 2), m, d};
}

// Division rounding toward minus infinity, where the built-in operator truncates toward zero:
// floorDiv(-1, 24) is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, since it indexes the table directly; parseHour checks
// it first.
int64_t daysInMonth(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool validKind(std::string_view text) { return oneOf(text, std::array{kKindGross, kKindNet}); }
bool validDirection(std::string_view text) {
  return oneOf(text, std::array{kDirectionIn, kDirectionOut});
}
bool validPrimitive(std::string_view text) { return text == kPrimitiveTool; }
bool validOutcome(std::string_view text) {
  return oneOf(text, std::array{kOutcomeOk, kOutcomeError});
}
bool validBasis(std::string_view text) {
  return oneOf(text, std::array{kBasisMeasured, kBasisApportioned});
}
bool validDisclosureComponent(std::string_view text) {
  return oneOf(text, std::array{kComponentManagementSchema, kComponentExplore});
}

// Each map appears once in the checks and once in the additions. A new map in Counters needs both,
// as well as a place in IsEmpty and validate.
Error Counters::Merge(const Counters& other) {
  // Every sum is checked before any is made, so a refused merge changes nothing.
  if (Error err = sumsFit(kFamilyExecute, "token", execute_tokens, other.execute_tokens))
    return err;
  if (Error err = sumsFit(kFamilyExecute, "calls", calls, other.calls)) return err;
  if (Error err = sumsFit(kFamilyExecute, "executes", executes, other.executes)) return err;
  if (Error err = sumsFit(kFamilyDisclosure, "gross", disclosure_gross, other.disclosure_gross))
    return err;
  if (Error err = sumsFit(kFamilyDisclosure, "net", disclosure_net, other.disclosure_net))
    return err;
  addAll(execute_tokens, other.execute_tokens);
  addAll(calls, other.calls);
  addAll(executes, other.executes);
  addAll(disclosure_gross, other.disclosure_gross);
  addAll(disclosure_net, other.disclosure_net);
  return {};
}

bool Counters::IsEmpty() const {
  return execute_tokens.empty() && calls.empty() && executes.empty() && disclosure_gross.empty() &&
         disclosure_net.empty();
}

Error Counters::validate() const {
  if (Error err = validateExecuteTokens(*this)) return err;
  if (Error err = validateExecuteCalls(*this)) return err;
  if (Error err = validateExecutes(*this)) return err;
  return validateDisclosure(*this);
}

std::chrono::sys_seconds Hour::Start() const {
  using std::chrono::seconds;
  int64_t secs;
  // On overflow the stored product is the wrapped value, so it is replaced by the end of the range
  // on the side of the hour's sign.
  if (__builtin_mul_overflow(value, int64_t{3600}, &secs)) secs = value < 0 ? INT64_MIN : INT64_MAX;
  return std::chrono::sys_seconds(seconds(secs));
}

std::string Hour::String() const {
  // Floored division keeps the hour of day within 0 to 23 before 1970: value -1 gives day -1 and
  // hour -1 + 24 = 23, written "1969-12-31T23".
  civil date = civilFromDays(floorDiv(value, 24));
  int64_t hour = value - floorDiv(value, 24) * 24;
  return fmt::format("{:04}-{:02}-{:02}T{:02}", date.year, date.month, date.day, hour);
}

base::Result<Hour> parseHour(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Fail(Error::WithCause(
        fmt::format("{}: parsing time {}: {}", kErrNotAStoreFileName.Message(), Quote(text), why),
        kErrNotAStoreFileName));
  };
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd";
  // The length test comes first because the loop and the fixed positions below index the text
  // without bounds checks.
  if (text.size() != kLayout.size()) return fail("want the form YYYY-MM-DDTHH");
  for (size_t i = 0; i < kLayout.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kLayout[i] == 'd' ? !digit : text[i] != kLayout[i])
      return fail("want the form YYYY-MM-DDTHH");
  }
  auto number = [&](size_t pos, size_t len) {
    int64_t n = 0;
    for (size_t i = pos; i < pos + len; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  int64_t year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2);
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > daysInMonth(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  // "2026-01-02T12" gives 20455 * 24 + 12 = 490932.
  return Hour{daysFromCivil(year, month, day) * 24 + hour};
}

std::string WriterID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

WriterID NewWriterID() {
  WriterID id;
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already received.
  while (got < id.bytes.size()) {
    ssize_t n = getrandom(id.bytes.data() + got, id.bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it in the message.
    if (n <= 0)
      base::Fatal(fmt::format("mint savings writer id: {}",
                              base::FromErrno(n < 0 ? errno : EIO).Message()));
    got += size_t(n);
  }
  return id;
}

base::Result<WriterID> parseWriterID(std::string_view text) {
  constexpr size_t kLength = 32;
  if (text.size() != kLength)
    return base::Fail(Error::WithCause(
        fmt::format("{}: {} is {} characters, want {}", kErrInvalidWriterID.Message(), Quote(text),
                    text.size(), kLength),
        kErrInvalidWriterID));
  WriterID id;
  for (size_t i = 0; i < kLength; i += 2) {
    int hi = base::HexDigitValue(text[i]), lo = base::HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Points at the first bad digit of the pair, so the offset counts characters of the text,
      // not bytes of the id.
      size_t at = hi < 0 ? i : i + 1;
      return base::Fail(Error::WithCause(
          fmt::format("{}: invalid hexadecimal byte {} at offset {}", kErrInvalidWriterID.Message(),
                      Quote(text.substr(at, 1)), at),
          kErrInvalidWriterID));
    }
    id.bytes[i / 2] = uint8_t(hi << 4 | lo);
  }
  return id;
}

std::string FileName(Hour hour, const WriterID& writer) {
  return hour.String() + "." + writer.String() + ".json";
}

// Requires exactly two dots and the ending "json", then parses the parts between them.
base::Result<StoreFileName> ParseFileName(std::string_view name) {
  size_t first = name.find('.');
  size_t second = first == std::string_view::npos ? first : name.find('.', first + 1);
  if (second == std::string_view::npos || name.find('.', second + 1) != std::string_view::npos ||
      name.substr(second + 1) != "json")
    return base::Fail(
        Error::WithCause(fmt::format("{}: {}", kErrNotAStoreFileName.Message(), Quote(name)),
                         kErrNotAStoreFileName));
  auto hour = parseHour(name.substr(0, first));
  if (!hour) return base::Fail(hour.error());
  auto writer = parseWriterID(name.substr(first + 1, second - first - 1));
  // The writer error gains the file name sentinel here; parseHour's errors already carry it.
  if (!writer)
    return base::Fail(Error::WithCauses(
        fmt::format("{}: {}", kErrNotAStoreFileName.Message(), writer.error().Message()),
        {kErrNotAStoreFileName, writer.error()}));
  return StoreFileName{*hour, *writer};
}

bool IsTempFileName(std::string_view name) {
  static constexpr std::string_view kMarker = ".json.tmp.";
  size_t at = name.find(kMarker);
  // Rejects a name that ends right at the marker, with no suffix after it.
  if (at == std::string_view::npos || at + kMarker.size() == name.size()) return false;
  // Restores the ".json" cut off with the marker, so the part before it must pass the same checks
  // as a finished record's name.
  return ParseFileName(std::string(name.substr(0, at)) + ".json").has_value();
}

}  // namespace qov::metrics::savings
