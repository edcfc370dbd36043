#include "dashboard/artifact/advisory.h"

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"

namespace qov::dashboard::artifact {

bool PerEntry(AdvisoryCode code) {
  if (code == kAdvisoryRequirementIncomplete || code == kAdvisoryRequirementValueMalformed)
    return true;
  if (code == kAdvisoryComponentShadowed || code == kAdvisoryEntryCount ||
      code == kAdvisoryDecompressedTotal)
    return false;
  QOV_UNREACHABLE("dashboard/artifact: unknown advisory code " + base::Quote(code));
}

Advisory NewAdvisory(AdvisoryCode code, std::string message) {
  QOV_CHECK(!PerEntry(code), "dashboard/artifact: a per-entry advisory needs its entry name");
  return Advisory{std::string(code), std::string(kSeverityWarning), std::move(message), {}};
}

Advisory NewEntryAdvisory(AdvisoryCode code, std::string local_name, std::string message) {
  QOV_CHECK(PerEntry(code), "dashboard/artifact: an archive-level advisory names no entry");
  QOV_CHECK(!local_name.empty(), "dashboard/artifact: a per-entry advisory needs its entry name");
  return Advisory{std::string(code), std::string(kSeverityWarning), std::move(message),
                  std::move(local_name)};
}

}  // namespace qov::dashboard::artifact
