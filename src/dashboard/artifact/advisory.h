// Advisories: findings shown to the user before an export is finalized that do not stop
// it (a requirement derivation could not fill in, a shadowed shared component, content
// over a cap that a later write would refuse).
#pragma once

#include <string>
#include <string_view>

namespace qov::dashboard::artifact {

using AdvisoryCode = std::string_view;
// Per requirement: made by manifest derivation.
inline constexpr AdvisoryCode kAdvisoryRequirementIncomplete = "requirement_incomplete";
inline constexpr AdvisoryCode kAdvisoryRequirementValueMalformed = "requirement_value_malformed";
// Per archive: made by the walk of the dashboard and the shared components.
inline constexpr AdvisoryCode kAdvisoryComponentShadowed = "component_shadowed";
inline constexpr AdvisoryCode kAdvisoryDecompressedTotal = "decompressed_total_advisory";
inline constexpr AdvisoryCode kAdvisoryEntryCount = "entry_count_advisory";

inline constexpr std::string_view kSeverityWarning = "warning";

// Written to JSON as `code`, `severity`, `message` and `entry` (left out when empty).
struct Advisory {
  std::string code;
  std::string severity;
  std::string message;
  std::string entry;  // the requirement's local name, for per-entry codes only

  bool operator==(const Advisory&) const = default;
};

// Whether the code concerns one requirement. A code outside the table stops the program.
bool PerEntry(AdvisoryCode code);
// An archive-level advisory; a per-entry code stops the program.
Advisory NewAdvisory(AdvisoryCode code, std::string message);
// A per-entry advisory; an archive-level code or an empty name stops the program.
Advisory NewEntryAdvisory(AdvisoryCode code, std::string local_name, std::string message);

}  // namespace qov::dashboard::artifact
