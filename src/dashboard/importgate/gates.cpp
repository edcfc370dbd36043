/*
 * Decides whether the schema version and the runtime API version declared by an artifact can be
 * handled here, and builds the refusal when they cannot. The schema gate reads both versions as
 * numbers and orders them, while the runtime gate looks for an exact text match in a list. A
 * refusal is a typed error with the declared and supported values and a paragraph filled in from a
 * fixed template, tied to a sentinel that callers can test for. A malformed schema version is no
 * refusal but stops the program, as validation must come before the gate.
 */
#include "dashboard/importgate/gates.h"

#include <charconv>
#include <system_error>

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"
#include "dashboard/importgate/placeholders.h"

namespace qov::dashboard::importgate {

using base::Error;

const Error kErrSchemaNewer = Error::New("the export file declares a newer dashboard schema");
const Error kErrRuntimeVersionNotServed = Error::New("dashboard runtime version is not served");

namespace {

enum class Reading { kOk, kTooLarge, kInvalid };

// An unsigned decimal; too many digits for 64 bits reads as kTooLarge.
Reading readDecimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return Reading::kInvalid;
  // With the digits checked first, size is the only way left to fail, so 18446744073709551616
  // reads as too large and not as invalid.
  for (char c : text)
    if (c < '0' || c > '9') return Reading::kInvalid;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow `value` keeps what it held before, so a caller must look at the reading first.
  if (ec == std::errc::result_out_of_range) return Reading::kTooLarge;
  if (ec != std::errc() || end != text.data() + text.size()) return Reading::kInvalid;
  return Reading::kOk;
}

std::string servedList(std::span<const std::string_view> served) {
  std::vector<std::string> quoted;
  for (std::string_view v : served) quoted.push_back(base::Quote(v));
  switch (quoted.size()) {
    case 0:
      return "no dashboard runtime API version";
    case 1:
      return "dashboard runtime API version " + quoted[0];
    case 2:
      return "dashboard runtime API versions " + quoted[0] + " and " + quoted[1];
    default: {
      std::string out = "dashboard runtime API versions ";
      // Writes all but the last with a comma after it, so three versions give "a", "b", and "c".
      for (size_t i = 0; i + 1 < quoted.size(); ++i) out += quoted[i] + ", ";
      return out + "and " + quoted.back();
    }
  }
}

std::string runtimeVersionDiagnostic(std::string_view declared,
                                     std::span<const std::string_view> served) {
  // The general text below tells the reader to look for a QOV that serves the declared version,
  // which makes no sense when none is declared.
  if (declared.empty())
    return "This export file records no dashboard runtime API version, so it names no runtime "
           "for any QOV to serve. The remedy is a corrected export file, and only the party who "
           "exported this dashboard can author one.";
  std::string text =
      "This export file records dashboard runtime API version {declared}, which this QOV does "
      "not serve. This QOV serves {served}. Two acts resolve this: importing the export file "
      "into a QOV that serves {declared}, or a corrected export file from the party who "
      "exported this dashboard. Whether a QOV serving {declared} exists is not something this "
      "comparison decides.";
  // The pairs hold only views. The string made by servedList lives until the end of this
  // statement, which covers the call.
  return FillPlaceholders(
      text, {{"{declared}", base::Quote(declared)}, {"{served}", servedList(served)}});
}

}  // namespace

std::string SchemaNewerError::Message() const {
  return fmt::format("the export file declares dashboard schema {}, this QOV understands {}",
                     base::Quote(declared), base::Quote(supported));
}

std::string SchemaNewerDiagnostic(std::string_view declared, std::string_view supported) {
  std::string text =
      "This export file declares dashboard schema version `{declared}`, and this QOV "
      "understands schema version `{supported}`. A schema version this QOV does not "
      "understand cannot have its fields and semantics interpreted safely, so the import stops "
      "here. One exit is an upgrade to a QOV that understands schema version `{declared}`. The "
      "other is a corrected export file declaring a schema version this QOV understands, and "
      "only the party who exported the dashboard can author one.";
  // The values go in without quotes because the template already sets backticks around them.
  return FillPlaceholders(text, {{"{declared}", declared}, {"{supported}", supported}});
}

SchemaGate::SchemaGate(std::string_view current) : current_text_(current) {
  // The parse itself fills current_. Zero parses as a decimal and so needs its own test.
  if (readDecimal(current, current_) != Reading::kOk || current_ == 0)
    base::Fatal(fmt::format(
        "dashboard/importgate: current schema version {} is not a positive decimal integer",
        base::Quote(current)));
}

SchemaGate NewSchemaGate(std::string_view current) { return SchemaGate(current); }

std::pair<SchemaVerdict, Error> SchemaGate::Check(std::string_view declared) const {
  uint64_t value = 0;
  Reading reading = readDecimal(declared, value);
  // A version beyond 64 bits passes here, since it is still a well-formed decimal.
  if (reading == Reading::kInvalid || (reading == Reading::kOk && value == 0))
    base::Fatal(fmt::format(
        "dashboard/importgate: schema_version {} reached the comparison without passing "
        "artifact-form validation",
        base::Quote(declared)));
  if (reading == Reading::kOk && value == current_) return {SchemaVerdict::kEqual, {}};
  // The reading has to be tested as well: after an overflow `value` is still 0 and would count as
  // older.
  if (reading == Reading::kOk && value < current_) return {SchemaVerdict::kOlder, {}};
  // What remains is larger than current_ or too large for 64 bits, and current_ itself fits, so
  // both are newer.
  SchemaNewerError refusal{std::string(declared), current_text_,
                           SchemaNewerDiagnostic(declared, current_text_)};
  return {SchemaVerdict::kNewer, Error::Typed(std::move(refusal), kErrSchemaNewer)};
}

std::string RuntimeVersionUnsupportedError::Message() const {
  if (declared.empty()) return "the export file declares no dashboard runtime version";
  return fmt::format("dashboard runtime version {} is not served", base::Quote(declared));
}

Error GateRuntimeVersion(std::string_view declared) {
  return GateRuntimeVersion(declared, kServedRuntimeVersions);
}

Error GateRuntimeVersion(std::string_view declared, std::span<const std::string_view> served) {
  // The error gets its own strings, because `served` only borrows the caller's.
  std::vector<std::string> copy(served.begin(), served.end());
  // Text is compared, not numbers, so "01" does not match "1". An empty version is refused
  // whatever the list holds.
  if (!declared.empty())
    for (std::string_view v : served)
      if (v == declared) return {};
  RuntimeVersionUnsupportedError refusal{std::string(declared), std::move(copy),
                                         runtimeVersionDiagnostic(declared, served)};
  return Error::Typed(std::move(refusal), kErrRuntimeVersionNotServed);
}

}  // namespace qov::dashboard::importgate
