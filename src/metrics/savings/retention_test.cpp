/*
 * Runs the retention steps on real files in a temporary directory, mostly through `prune` with a
 * fixed time and the production budget of 50 MiB. The fixture's helpers create files of a chosen
 * size and age, `pruneNow` prunes and can log the order of deletion, and `left` reports what
 * survived. `Prune`, which reads the real clock, is called only where no store exists and where
 * file ages lie hours from the limit.
 */
#include "metrics/savings/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/base.h"
#include "metrics/savings/store_dir.h"

namespace qov::metrics::savings {
namespace {

using base::Error;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;

WriterID writerOf(uint8_t fill) {
  WriterID id;
  id.bytes.fill(fill);
  return id;
}

// Members initialise in declaration order, and `dir_` is built from `tmp_` and `current_` from
// `now_`, so neither pair may be swapped. Each test starts with an existing, empty store
// directory.
class RetentionTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_;
  std::string dir_ = base::JoinPath({tmp_.Path(), "savings"});
  // The current hour; every file gets a modification time in it unless told otherwise.
  Clock::time_point now_ = std::chrono::sys_days{std::chrono::year(2026) / 3 / 9} + 14h + 20min;
  Hour current_ = HourOf(now_);

  void SetUp() override { ASSERT_EQ(mkdir(dir_.c_str(), 0750), 0); }

  // A file of `size` bytes that takes no space (its size is what retention counts).
  std::string file(const std::string& name, int64_t size, Clock::time_point mtime = {}) {
    std::string path = base::JoinPath({dir_, name});
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    // The epoch, the default argument, stands for "not given", so a file can't be dated to the
    // epoch itself.
    auto t = mtime == Clock::time_point{} ? now_ : mtime;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                                {ns / 1000000000, ns % 1000000000}};
    // Set last, since changing the size with `ftruncate` would move the modification time to the
    // real present.
    EXPECT_EQ(futimens(fd, times), 0);
    close(fd);
    return name;
  }
  // Negative hours lie in the past. Files of one hour need different writers: the same hour and
  // writer give the same name, and the second call would replace the first file.
  std::string record(int64_t hours_from_now, int64_t size, uint8_t writer = 1) {
    return file(FileName(Hour{current_.value + hours_from_now}, writerOf(writer)), size);
  }

  // A set, so that comparisons don't depend on listing order. A failed listing fails the
  // expectation and yields an empty set, not an access to a missing value.
  std::set<std::string> left() const {
    std::set<std::string> out;
    auto entries = listStoreDir(dir_);
    EXPECT_TRUE(entries.has_value());
    for (const dirEntry& e : entries.value_or(std::vector<dirEntry>{})) out.insert(e.name);
    return out;
  }

  // Deletes like `unlinkFile`, which is local to its own source, but first notes the base name, so
  // a test can check order as well as outcome.
  Error pruneNow(std::vector<std::string>* removed = nullptr) {
    return prune(dir_, now_, kRetentionBudgetBytes, [&](const std::string& path) -> Error {
      if (removed) removed->push_back(base::BaseName(path));
      if (unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
      return {};
    });
  }
};

TEST_F(RetentionTest, NothingToDoWithoutAStore) {
  EXPECT_FALSE(Prune(base::JoinPath({tmp_.Path(), "missing", "savings"})));
  EXPECT_FALSE(pruneNow());  // empty
  // A store below a regular file is not merely missing.
  std::string blocked = base::JoinPath({dir_, "file"});
  // With a regular file as the parent, the system reports "not a directory" and not "no such
  // file", and the prune must return that as an error.
  file("file", 1);
  Error err = Prune(base::JoinPath({blocked, "savings"}));
  EXPECT_TRUE(
      err.Message().starts_with("savings: listing the store directory " + blocked + "/savings: "))
      << err.Message();
}

TEST_F(RetentionTest, KeepsTheNewestHoursWithinTheBudget) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> hours;  // hours from now, size
    std::set<int64_t> doomed;                        // hours from now
  };
  // In the case with later hours, 45 MiB is kept as the newest and 10 more would make 55, so the
  // walk stops at hour 1. Hours 1 and -1 go, while hour 0 survives although it lies past the stop.
  std::vector<Case> cases = {
      {"30, 15, 10 MiB: the third passes the budget",
       {{-1, 30 * kMiB}, {-2, 15 * kMiB}, {-3, 10 * kMiB}},
       {-3}},
      {"exactly the budget, then one byte", {{-1, 50 * kMiB}, {-2, 1}}, {-2}},
      {"40 and 10 MiB: the total equals the budget", {{-1, 40 * kMiB}, {-2, 10 * kMiB}}, {}},
      {"a newest hour above the budget by itself", {{-1, 60 * kMiB}, {-2, 1}, {-3, 1}}, {-2, -3}},
      {"a later hour than now, and the current hour past the stop",
       {{2, 45 * kMiB}, {1, 10 * kMiB}, {0, 1 * kMiB}, {-1, 1}},
       {1, -1}},
      {"the current hour is kept even above the budget",
       {{1, 10 * kMiB}, {0, 70 * kMiB}, {-1, 1}},
       {-1}},
      {"after the stop, a small older hour goes too",
       {{-1, 45 * kMiB}, {-2, 10 * kMiB}, {-3, 1}},
       {-2, -3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so survivors of the previous case are cleared before they can
    // count toward this one.
    for (const std::string& name : left()) unlink(base::JoinPath({dir_, name}).c_str());
    std::set<std::string> want;
    for (auto [hour, size] : c.hours) {
      std::string name = record(hour, size);
      if (!c.doomed.contains(hour)) want.insert(name);
    }
    EXPECT_FALSE(pruneNow());
    EXPECT_EQ(left(), want);
  }
}

TEST_F(RetentionTest, AnHourCountsEveryWritersFiles) {
  std::string a1 = record(-1, 20 * kMiB, 1), a2 = record(-1, 20 * kMiB, 2);
  // The older hour holds 6 + 5 = 11 MiB, and 40 + 11 = 51 passes the budget. Counted file by file,
  // the 6 MiB one would still fit at 46, so both going shows that an hour is kept or dropped
  // whole.
  record(-2, 6 * kMiB, 1);
  record(-2, 5 * kMiB, 2);
  EXPECT_FALSE(pruneNow());
  EXPECT_EQ(left(), (std::set<std::string>{a1, a2}));
}

TEST_F(RetentionTest, DeletesOldestHoursFirstThenStaleTemporaryFiles) {
  record(-1, 50 * kMiB);
  // Created in the reverse of the order expected below: within an hour, files go in listing order,
  // not creation order.
  std::string h2b = record(-2, 1, 2), h2a = record(-2, 1, 1);
  std::string h3 = record(-3, 1);
  // Its name carries an older hour than any record here, yet it is expected last, since temporary
  // files follow all record files whatever hour they name.
  std::string stale =
      file(FileName(Hour{current_.value - 5}, writerOf(7)) + ".tmp.9", 1, now_ - 2h);
  std::vector<std::string> removed;
  EXPECT_FALSE(pruneNow(&removed));
  EXPECT_EQ(removed, (std::vector<std::string>{h3, h2a, h2b, stale}));
}

TEST_F(RetentionTest, TemporaryFilesGoAfterAnHourAndNeverCountTowardTheBudget) {
  std::string base_name = FileName(current_, writerOf(3));
  // At 100 MiB it would exhaust the budget alone if it counted. The two records come to exactly 50
  // MiB and must both stay.
  std::string fresh = file(base_name + ".tmp.1", 100 * kMiB, now_ - 59min);
  std::string exactly = file(base_name + ".tmp.2", 1, now_ - 1h);
  // One microsecond past the limit, the only file here that goes; `exactly`, at the limit itself,
  // stays.
  file(base_name + ".tmp.3", 1, now_ - 1h - 1us);
  std::string newer = record(-1, 40 * kMiB), older = record(-2, 10 * kMiB);
  EXPECT_FALSE(pruneNow());
  EXPECT_EQ(left(), (std::set<std::string>{fresh, exactly, newer, older}));
}

TEST_F(RetentionTest, OnlyRecordAndTemporaryFilesAreEverDeleted) {
  // Uses up the budget alone, so any older entry taken for a record file would be deleted.
  record(-1, 60 * kMiB);
  auto old = now_ - 48h;
  // Near misses, all old enough to count as stale: a plain name, a temporary suffix on a name that
  // is no record's, a temporary mark with no suffix after it, and a record name dated 30 February.
  std::set<std::string> keep = {
      file("notes.json", 1, old),
      file("x.json.tmp.1", 1, old),
      file(FileName(Hour{current_.value - 4}, writerOf(1)) + ".tmp.", 1, old),
      file("2026-02-30T00." + writerOf(1).String() + ".json", 1, old),
  };
  std::string subdir = FileName(Hour{current_.value - 3}, writerOf(2));
  ASSERT_EQ(mkdir(base::JoinPath({dir_, subdir}).c_str(), 0750), 0);
  std::string link = FileName(Hour{current_.value - 2}, writerOf(2));
  // The link has a valid record name and points at an existing regular file, so following it would
  // make it a candidate for deletion.
  ASSERT_EQ(symlink("notes.json", base::JoinPath({dir_, link}).c_str()), 0);
  keep.insert({subdir, link, FileName(Hour{current_.value - 1}, writerOf(1))});
  // The control: a real record file of an old hour, whose absence from the result shows that the
  // prune did delete something.
  std::string doomed = record(-5, 1);

  EXPECT_FALSE(pruneNow());
  EXPECT_EQ(left(), keep);
  EXPECT_FALSE(keep.contains(doomed));
}

TEST_F(RetentionTest, DeletionFailuresAreJoinedAndTheRestStillGoes) {
  record(-1, 50 * kMiB);
  std::string a = record(-2, 1), b = record(-3, 1), c = record(-4, 1);
  std::vector<std::string> tried;
  // This remover deletes nothing and only returns chosen errors: EIO for the oldest and newest
  // doomed files, ENOENT for the one between.
  Error err = prune(dir_, now_, kRetentionBudgetBytes, [&](const std::string& path) -> Error {
    std::string name = base::BaseName(path);
    tried.push_back(name);
    if (name == a || name == c) return base::PathError("remove", path, EIO);
    if (name == b) return base::PathError("remove", path, ENOENT);  // another process was first
    return {};
  });
  EXPECT_EQ(tried, (std::vector<std::string>{c, b, a}));
  std::string pa = base::JoinPath({dir_, a}), pc = base::JoinPath({dir_, c});
  // Failures appear in order of deletion, one per line, and `b` is missing because its ENOENT
  // counts as already gone.
  EXPECT_EQ(err.Message(), "savings: deleting " + pc + ": remove " + pc +
                               ": input/output error\nsavings: deleting " + pa + ": remove " + pa +
                               ": input/output error");
}

TEST_F(RetentionTest, PruneUsesTheClockAndDeletesFiles) {
  Clock::time_point real_now = Clock::now();
  // Both names carry the current hour, so only the modification time tells them apart: age never
  // comes from the name. Ages of three hours and zero leave ample room for the time that passes
  // before `Prune` reads the clock itself.
  std::string stale = FileName(HourOf(real_now), writerOf(1)) + ".tmp.5";
  file(stale, 1, real_now - 3h);
  std::string live = FileName(HourOf(real_now), writerOf(1)) + ".tmp.6";
  file(live, 1, real_now);
  EXPECT_FALSE(Prune(dir_));
  EXPECT_EQ(left(), std::set<std::string>{live});
}

}  // namespace
}  // namespace qov::metrics::savings
