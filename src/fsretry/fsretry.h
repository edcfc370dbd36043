// File operations retried while another process blocks the file.
//
// Some systems refuse to read or replace a file another process has open; there a
// shared file's reader or writer waits briefly and tries again. On Linux nothing
// blocks a file that way, so `Blocked` is false for every error and each operation
// runs exactly once; callers still go through here so that the policy lives in one place.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"

namespace qov::fsretry {

inline constexpr int kAttempts = 10;
inline constexpr std::chrono::milliseconds kWait{20};

// Runs `op` until it succeeds, `blocked` is false for its error, or kAttempts were
// made; waits kWait between attempts. A context that ends during a wait ends the
// call with the last error joined with the context's error.
base::Error Do(const base::Context& ctx, const std::function<base::Error()>& op,
               const std::function<bool(const base::Error&)>& blocked);

// The whole file, read through Do with Blocked; the error unchanged ("open ...").
base::Result<std::string> ReadFile(const base::Context& ctx, const std::string& path);
// Renames `from` over `to` through Do with Blocked.
base::Error Rename(const base::Context& ctx, const std::string& from, const std::string& to);

// True when the error means the file is held by another process: never on Linux.
bool Blocked(const base::Error& err);

}  // namespace qov::fsretry
