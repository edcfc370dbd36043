// Upkeep of the project's .qov/.gitignore, which keeps the local configuration layer,
// caches, exports and lock files out of the project's version control.
//
// Every writer under .qov calls ReconcileGitignore first. Several qov processes may
// do so at once for the same project, so the update is serialised inside the process
// (one gate for all projects) and across processes (an advisory lock on
// .gitignore.lock), both within a 2-second bound. The file only ever grows: existing
// lines are never rewritten, reordered or removed.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace qov::config {

// Creates <working_dir>/.qov (0750) if needed and appends the required lines its
// .gitignore lacks (created 0644).
base::Error ReconcileGitignore(const base::Context& ctx, const std::string& working_dir);

// The bytes to append to an ignore file holding `content`: a newline first when the
// content does not end in one, then each missing required line; "" when none is missing.
std::string GitignoreAppend(std::string_view content);

}  // namespace qov::config
