/*
 * Scans the store directory once into hour groups and stale temporary names, works out which hours
 * overflow the size budget, and only then deletes. `Prune` binds the real clock, budget and
 * `unlinkFile` to `prune`, which passes the result of `pruneCandidates` to `selectDoomedHours` and
 * hands each chosen path to the remover. Other processes may change the directory meanwhile, so a
 * file that vanishes between steps is skipped, not reported.
 */
#include "metrics/savings/retention.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "metrics/savings/store_dir.h"

namespace qov::metrics::savings {

using base::Error;
using Clock = std::chrono::system_clock;

namespace {

Clock::time_point modificationTime(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Error unlinkFile(const std::string& path) {
  if (unlink(path.c_str()) == 0) return {};
  return base::PathError("remove", path, errno);
}

}  // namespace

base::Result<pruneCandidateSet> pruneCandidates(const std::string& dir, Clock::time_point now) {
  pruneCandidateSet out;
  auto entries = listStoreDir(dir);
  if (!entries) {
    if (storeDirAbsent(dir)) return out;
    return base::Fail(base::Wrapf(entries.error(), "savings: listing the store directory {}", dir));
  }
  std::map<Hour, hourFiles, std::greater<>> groups;  // newest first
  for (const dirEntry& entry : *entries) {
    if (!entry.regular) continue;
    bool temp = IsTempFileName(entry.name);
    auto record = temp ? base::Result<StoreFileName>() : ParseFileName(entry.name);
    // Names that are neither kind are left out here, so they are neither counted nor deleted. For
    // a temporary file `record` is only a placeholder; the branch below continues before it is
    // read.
    if (!temp && !record) continue;

    std::string path = base::JoinPath({dir, entry.name});
    struct stat st;
    // `lstat` and not `stat`: a symbolic link swapped in under a record name must show up as a
    // link, for the type check below to drop it.
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      return base::Fail(
          base::Wrapf(base::PathError("lstat", path, errno), "savings: statting {}", path));
    }
    if (!S_ISREG(st.st_mode)) continue;  // replaced by something else since the listing

    if (temp) {
      // Strictly older: a file aged exactly one hour stays, as does one dated in the future, whose
      // age is negative.
      if (now - modificationTime(st) > kTempFileAgeLimit) out.stale_temps.push_back(entry.name);
      continue;
    }
    hourFiles& group = groups[record->hour];
    group.hour = record->hour;
    // On overflow the builtin stores the wrapped sum, hence the overwrite. A saturated group stays
    // saturated, as adding any further non-empty file overflows again.
    if (__builtin_add_overflow(group.size, int64_t(st.st_size), &group.size))
      group.size = INT64_MAX;
    group.names.push_back(entry.name);
  }
  for (auto& [hour, group] : groups) out.groups.push_back(std::move(group));
  return out;
}

std::vector<hourFiles> selectDoomedHours(const std::vector<hourFiles>& newest_first, Hour current,
                                         int64_t budget) {
  int64_t kept = 0;
  size_t end = newest_first.size();
  for (size_t i = 0; i < newest_first.size(); ++i) {
    const hourFiles& g = newest_first[i];
    int64_t with;
    bool fits = !__builtin_add_overflow(kept, g.size, &with) && with <= budget;
    // Hours kept regardless of the budget still use it up: with 10 MiB, then 70 MiB for the
    // current hour, `kept` is 80 MiB, and the next hour ends the walk.
    if (i == 0 || g.hour == current || fits) {
      kept = __builtin_add_overflow(kept, g.size, &with) ? INT64_MAX : with;
      continue;
    }
    end = i;
    break;
  }
  std::vector<hourFiles> doomed;
  // Visits size-1 down to `end`, testing before the decrement so the unsigned index never goes
  // below `end`. If every hour was kept, `end` equals the size and the body never runs.
  for (size_t i = newest_first.size(); i-- > end;)
    if (newest_first[i].hour != current) doomed.push_back(newest_first[i]);
  return doomed;
}

Error prune(const std::string& dir, Clock::time_point now, int64_t budget,
            const RemoveFile& remove) {
  auto candidates = pruneCandidates(dir, now);
  if (!candidates) return candidates.error();
  std::vector<std::string> doomed;
  for (const hourFiles& g : selectDoomedHours(candidates->groups, HourOf(now), budget))
    doomed.insert(doomed.end(), g.names.begin(), g.names.end());
  doomed.insert(doomed.end(), candidates->stale_temps.begin(), candidates->stale_temps.end());

  std::vector<Error> failures;
  for (const std::string& name : doomed) {
    std::string path = base::JoinPath({dir, name});
    Error err = remove(path);
    // ENOENT means another process deleted the file first. Other errors are collected, so one
    // stubborn file doesn't keep the rest from going.
    if (err && base::Errno(err) != ENOENT)
      failures.push_back(base::Wrapf(err, "savings: deleting {}", path));
  }
  return base::Join(std::move(failures));
}

Error Prune(const std::string& dir) {
  return prune(dir, Clock::now(), kRetentionBudgetBytes, unlinkFile);
}

}  // namespace qov::metrics::savings
