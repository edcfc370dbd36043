// Start-up retention of the savings store directory.
//
// The directory is shared by every qov process of the user and grows by one file per
// writer and hour. Once per process, before its store is made, `Prune` keeps the record
// files within a size budget, oldest hours going first, and clears temporary files that
// interrupted writes left behind. It takes no lock: the newest hour and the current one,
// which running processes write, are never deleted, and a temporary file still being
// written is younger than the age limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "metrics/savings/counters.h"

namespace qov::metrics::savings {

// The sum of the sizes of the record files that are kept.
inline constexpr int64_t kRetentionBudgetBytes = 50 * 1024 * 1024;
// A temporary file older than this (since its last change) was abandoned.
inline constexpr std::chrono::hours kTempFileAgeLimit{1};

// Prunes `dir` with the wall-clock time, the budget above and file deletion. The error
// joins every failure met; a failure to list the directory or to query a file ends the
// prune before anything is deleted.
base::Error Prune(const std::string& dir);

// --- the steps, for tests ---

// One hour's record files, every writer's.
struct hourFiles {
  Hour hour;
  int64_t size = 0;                // the sum of the files' sizes (saturated at int64 max)
  std::vector<std::string> names;  // in listing order
};

struct pruneCandidateSet {
  std::vector<hourFiles> groups;         // newest hour first
  std::vector<std::string> stale_temps;  // names of abandoned temporary files, listing order
};

base::Result<pruneCandidateSet> pruneCandidates(const std::string& dir,
                                                std::chrono::system_clock::time_point now);

// The groups to delete, oldest first, from the groups newest first: the walk keeps the
// newest hour, the current hour and every hour that still fits the budget, and stops at
// the first that does not; that hour and all older ones go, except the current hour.
std::vector<hourFiles> selectDoomedHours(const std::vector<hourFiles>& newest_first, Hour current,
                                         int64_t budget);

// Deletes one file; an errno-carrying error, where "no such file" means already gone.
using RemoveFile = std::function<base::Error(const std::string& path)>;

base::Error prune(const std::string& dir, std::chrono::system_clock::time_point now, int64_t budget,
                  const RemoveFile& remove);

}  // namespace qov::metrics::savings
