// Durable file updates.
//
// A rename or create is only durable once its directory is flushed too. Writers of
// files that must survive a crash follow one recipe, which `WriteFileAtomic` is:
// write a temporary file in the target's own directory, flush it, close it, rename it
// over the target, then flush the directory with `Dir`. A reader never sees a
// half-written file: it sees the old content or the new.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::fsync {

// Opens the directory (its path cleaned) read-only, flushes it to stable storage and
// closes it. Errors name the path as passed: "fsync dir %s: open|sync|close: %w".
base::Error Dir(const std::string& path);

// Replaces `path` with `content` through a flushed temporary file in the same
// directory (named "." + base name + ".tmp-*"), created with `mode`. On failure the
// target is unchanged and the temporary file is removed.
base::Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

}  // namespace qov::fsync
