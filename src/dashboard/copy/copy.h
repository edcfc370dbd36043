// The texts the dashboards say about a dashboard whose requirements declaration is
// missing: the blocked-dashboard message (shared word for word with the web app's
// dialog through src/lib/pre-026-blocked-copy.json), the candidate-server notices and
// the missing-id warning. Pure functions of their arguments and the embedded copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qov::dashboard::copy {

// The embedded file the blocked-dashboard copy is read from.
inline constexpr std::string_view kBlockedCopyPath = "src/lib/pre-026-blocked-copy.json";

struct BlockedParts {
  std::string intro;
  std::string prompt;
  std::string rationale;
};

// The three members of the copy file, checked (exactly intro, prompt and rationale,
// none empty).
base::Result<BlockedParts> ParseBlockedCopy(std::string_view bytes);
// Reads the embedded copy; a fault in it stops the program. Call once at start; later
// calls return the same texts.
const BlockedParts& LoadBlockedCopy();

BlockedParts BlockedState(std::string_view verb, std::string_view name);
std::string BlockedMessage(std::string_view verb, std::string_view name);
std::string DuplicateBlocked(std::string_view name);

std::string UpdateStopNotice(std::string_view name, const std::vector<std::string>& candidates);
std::string ValidateNotice(std::string_view name, const std::vector<std::string>& candidates);
std::string UndeclaredNotice(std::string_view name, const std::vector<std::string>& candidates);
std::string MissingIDWarning(std::string_view name);

// The intro templates and call words of the notices, for callers that compose the
// build-failed variants with notice().
extern const std::string_view kUpdateStopIntro;
extern const std::string_view kValidateIntro;
extern const std::string_view kUndeclaredIntro;
extern const std::string_view kBuildFailedMiddle;
inline constexpr std::string_view kCallWithRequirements = "with `requirements`";
inline constexpr std::string_view kCallAgainWithRequirements = "again with `requirements`";

std::string notice(std::string_view intro_template, std::string_view name, std::string_view middle,
                   std::string_view call_words);

}  // namespace qov::dashboard::copy
