// The vocabulary of the token-savings store: dimension texts, the five counter maps and
// their point keys, the checks counters pass before they are written, the hour bucket,
// the identity of a writing process, the stamps of a record, and the names of record
// files and of their temporary files.
//
// Every process of the user writes its own hourly record file, named after the hour
// and the process's random writer id, so two processes never write the same file:
//
//   WriterID me = NewWriterID();
//   std::string name = FileName(HourOf(std::chrono::system_clock::now()), me);
//   // "2026-12-14T09.<32 hex digits>.json"
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::metrics::savings {

// --- dimension texts ---
//
// Each dimension is a text with a fixed list of valid values; a value is valid when it
// equals one entry exactly (byte-wise, case-sensitive).

inline constexpr std::string_view kKindGross = "gross";  // what code mode kept out of the window
inline constexpr std::string_view kKindNet = "net";      // what the model exchanged instead
inline constexpr std::string_view kDirectionIn = "in";
inline constexpr std::string_view kDirectionOut = "out";
inline constexpr std::string_view kPrimitiveTool = "tool";
inline constexpr std::string_view kOutcomeOk = "ok";
inline constexpr std::string_view kOutcomeError = "error";
inline constexpr std::string_view kBasisMeasured = "measured";
inline constexpr std::string_view kBasisApportioned = "apportioned";
inline constexpr std::string_view kComponentManagementSchema = "management_schema";
inline constexpr std::string_view kComponentExplore = "explore";

bool validKind(std::string_view text);
bool validDirection(std::string_view text);
bool validPrimitive(std::string_view text);
bool validOutcome(std::string_view text);
// The empty basis ("no basis") is not in the list: callers test it apart.
bool validBasis(std::string_view text);
bool validDisclosureComponent(std::string_view text);

// The families the counter maps belong to, as error texts name them.
inline constexpr std::string_view kFamilyExecute = "qov.savings.execute";
inline constexpr std::string_view kFamilyDisclosure = "qov.savings.disclosure";

// --- sentinel errors, matched with base::Is ---

extern const base::Error kErrCountersNotWritable;        // "savings: counters are not writable"
extern const base::Error kErrInvalidDimensionValue;      // "invalid dimension value"
extern const base::Error kErrNegativeCount;              // "negative count"
extern const base::Error kErrBasisPlacement;             // "basis is carried on net points ..."
extern const base::Error kErrCountOutOfRange;            // "count out of int64 range"
extern const base::Error kErrNotAStoreFileName;          // "savings: not a store file name"
extern const base::Error kErrInvalidWriterID;            // "savings: invalid writer id"
extern const base::Error kErrNotInterpretable;           // "savings: store file is not ..."
extern const base::Error kErrUnrecognizedSchemaVersion;  // "unrecognized schema version"
extern const base::Error kErrDirNotFlushed;              // "savings: the store directory ..."
extern const base::Error kErrClientStampChange;          // "savings: the file's client stamp ..."

// "savings: counters are not writable: <reason>: <detail>", identifiable as both
// sentinels; the form of every refusal of counters about to be written.
base::Error notWritable(const base::Error& reason, std::string_view detail);

// --- point keys; all fields are texts, compared byte-wise in field order ---

// A metered tool: its server's catalog source and alias, the primitive, the tool's name.
struct ToolIdentity {
  std::string source{};
  std::string alias{};
  std::string primitive{};
  std::string entity{};
  auto operator<=>(const ToolIdentity&) const = default;
};

// Tokens of one tool, direction and kind in qov__execute runs. `outcome` is that of the
// whole run; `basis` is set on net points only.
struct ExecuteTokenKey {
  std::string kind{};
  std::string direction{};
  std::string source{};
  std::string alias{};
  std::string primitive{};
  std::string entity{};
  std::string outcome{};
  std::string basis{};
  auto operator<=>(const ExecuteTokenKey&) const = default;
  // A basis is present exactly on net points.
  bool basisShapeOK() const { return basis.empty() != (kind == kKindNet); }
};

// Downstream calls dispatched from scripts; `call_outcome` is that of the single call.
struct CallKey {
  std::string source{};
  std::string alias{};
  std::string primitive{};
  std::string entity{};
  std::string call_outcome{};
  auto operator<=>(const CallKey&) const = default;
};

// qov__execute runs.
struct ExecuteKey {
  std::string outcome{};
  auto operator<=>(const ExecuteKey&) const = default;
};

// Gross disclosure tokens of one tool.
struct DisclosureGrossKey {
  std::string direction{};
  std::string source{};
  std::string alias{};
  std::string primitive{};
  std::string entity{};
  auto operator<=>(const DisclosureGrossKey&) const = default;
};

// Net disclosure tokens of one part of the disclosure surface.
struct DisclosureNetKey {
  std::string direction{};
  std::string component{};
  auto operator<=>(const DisclosureNetKey&) const = default;
};

// Five maps from a point key to a signed 64-bit count. Any map may be empty and a point
// may hold 0; a count written to a file is never negative (`validate`).
struct Counters {
  std::map<ExecuteTokenKey, int64_t> execute_tokens;
  std::map<CallKey, int64_t> calls;
  std::map<ExecuteKey, int64_t> executes;
  std::map<DisclosureGrossKey, int64_t> disclosure_gross;
  std::map<DisclosureNetKey, int64_t> disclosure_net;

  // Adds the count of every point of `other`, creating missing points. A sum that
  // would leave the signed 64-bit range refuses the whole merge with
  // kErrCountOutOfRange and leaves the receiver unchanged: a count never wraps.
  // Points are not validated here; `validate` runs before anything is written.
  base::Error Merge(const Counters& other);
  // True when all five maps hold no point.
  bool IsEmpty() const;
  // Nothing, or the first failure of the four checks (execute tokens, calls, executes,
  // disclosure), each wrapping kErrCountersNotWritable and the reason's sentinel.
  base::Error validate() const;

  bool operator==(const Counters&) const = default;
};

// --- record identity ---

// Whole hours since 1970-01-01T00:00Z; an instant belongs to the hour its time falls in,
// rounding toward minus infinity before 1970.
struct Hour {
  int64_t value = 0;

  // The hour's first instant (saturated at the ends of the seconds range).
  std::chrono::sys_seconds Start() const;
  // UTC "YYYY-MM-DDTHH", 13 characters for the years 0 to 9999 ("2026-12-14T09").
  std::string String() const;

  auto operator<=>(const Hour&) const = default;
};

template <class Duration>
Hour HourOf(std::chrono::sys_time<Duration> instant) {
  return Hour{std::chrono::floor<std::chrono::hours>(instant).time_since_epoch().count()};
}

// The text form that Hour::String writes, read back; errors wrap kErrNotAStoreFileName.
base::Result<Hour> parseHour(std::string_view text);

// 16 random bytes that identify one writing process for its lifetime.
struct WriterID {
  std::array<uint8_t, 16> bytes{};

  // 32 lower-case hexadecimal digits, byte 0 first, high nibble first.
  std::string String() const;

  auto operator<=>(const WriterID&) const = default;
};

// A fresh id from the operating system's secure random source. A failing source stops
// the process ("mint savings writer id: ..."): two processes must never share an id.
WriterID NewWriterID();
// 32 hexadecimal digits; errors wrap kErrInvalidWriterID.
base::Result<WriterID> parseWriterID(std::string_view text);

// The project directory's absolute, cleaned path as start-up resolved it.
using Project = std::string;
// The token counter's identifier ("tiktoken/o200k_base@1").
using TokenizerStamp = std::string;

// Whose counts a record holds.
struct Stamps {
  Project project{};
  TokenizerStamp tokenizer{};
  std::string client{};
  auto operator<=>(const Stamps&) const = default;
};

// The content of one record file.
struct Record {
  Stamps stamps;
  Counters counters;
  bool operator==(const Record&) const = default;
};

// --- file names in the store directory ---

// "<hour>.<writer>.json", 51 characters.
std::string FileName(Hour hour, const WriterID& writer);

struct StoreFileName {
  Hour hour;
  WriterID writer;
};
// The hour and writer of a record file name; errors wrap kErrNotAStoreFileName.
base::Result<StoreFileName> ParseFileName(std::string_view name);

// True for a record file name followed by ".tmp." and a non-empty suffix.
bool IsTempFileName(std::string_view name);

}  // namespace qov::metrics::savings
