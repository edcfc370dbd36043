// Several processes sharing one store directory, as every qov process of a user does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "testing/base.h"
#include "metrics/savings/record_file.h"
#include "metrics/savings/retention.h"
#include "metrics/savings/store.h"
#include "metrics/savings/store_dir.h"
#include "metrics/savings/testing.h"

namespace qov::metrics::savings {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;
using testing::RecordingHandler;
using testing::Times;
using testing::WriterIncrement;

constexpr int kWriters = 4;
constexpr int kWritesEach = 40;
constexpr int kReads = 60;
constexpr int kPrunes = 5;

WriterID writerOf(uint8_t fill) {
  WriterID id;
  id.bytes.fill(fill);
  return id;
}

int64_t executesOf(const Snapshot& s) {
  int64_t n = 0;
  for (const StampedCounters& g : s.groups)
    for (const auto& [key, count] : g.counters.executes) n += count;
  return n;
}

void setMtime(const std::string& path, Clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SharedStoreTest, ProcessesWriteTheirOwnFilesWhileOthersReadAndPrune) {
  base::testing::TempDir tmp;
  std::string dir = base::JoinPath({tmp.Path(), "metrics", "savings"});
  ASSERT_FALSE(base::MkdirAll(dir, 0750));
  base::Context bg = base::Context::Background();
  Clock::time_point start = Clock::now();
  Hour hour = HourOf(start);
  auto path = [&](const std::string& name) { return base::JoinPath({dir, name}); };

  // What earlier processes left: a small record ten hours ago, a full budget's worth
  // eleven hours ago (a sparse file: only its size counts) and one more small hour
  // before it, temporary files of interrupted writes two hours old, and one that another
  // process is writing right now.
  Record seeded{.stamps = {"/srv/seed", "tiktoken/o200k_base@1", "cli"},
                .counters = WriterIncrement()};
  std::string kept_old = FileName(Hour{hour.value - 10}, writerOf(0xa1));
  {
    auto bytes = Encode(seeded);
    ASSERT_TRUE(bytes.has_value());
    int fd = open(path(kept_old).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(base::WriteAll(fd, *bytes), 0);
    close(fd);
  }
  std::string full = FileName(Hour{hour.value - 11}, writerOf(0xa2));
  {
    int fd = open(path(full).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(ftruncate(fd, kRetentionBudgetBytes), 0);
    close(fd);
  }
  std::string older = FileName(Hour{hour.value - 12}, writerOf(0xa3));
  ASSERT_EQ(link(path(kept_old).c_str(), path(older).c_str()), 0);
  std::vector<std::string> stale;
  for (int i = 0; i < 3; ++i) {
    stale.push_back(FileName(Hour{hour.value - 2}, writerOf(0xb0 + i)) + ".tmp." +
                    std::to_string(100 + i));
    int fd = open(path(stale.back()).c_str(), O_WRONLY | O_CREAT, 0600);
    close(fd);
    setMtime(path(stale.back()), start - 2h);
  }
  std::string in_progress = FileName(hour, writerOf(0xc0)) + ".tmp.7";
  { close(open(path(in_progress).c_str(), O_WRONLY | O_CREAT, 0600)); }

  std::vector<base::Process> writers;
  for (int i = 0; i < kWriters; ++i) {
    auto p = base::Process::Start({.path = QOV_SAVINGS_WRITER,
                                   .args = {dir, std::to_string(hour.value),
                                            i % 2 ? "other" : "cli", std::to_string(kWritesEach)}});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    writers.push_back(std::move(*p));
  }

  // Meanwhile this process reads the writers' hour and prunes, as another process's
  // start-up would. No read may fail or meet a half-written file, and the counts only grow.
  auto log = std::make_shared<RecordingHandler>();
  Store reader(dir, "/srv/reader", "tiktoken/o200k_base@1", NewWriterID(), logging::Logger(log));
  int64_t seen = 0;
  for (int i = 0; i < kReads; ++i) {
    if (i % (kReads / kPrunes) == 0) {
      base::Error pruned = Prune(dir);
      EXPECT_FALSE(pruned) << pruned.Message();
    }
    auto snapshot = reader.Read(bg, hour, hour);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
    int64_t now = executesOf(*snapshot);
    EXPECT_GE(now, seen);
    seen = now;
  }

  for (base::Process& p : writers) {
    auto [ctx, cancel] = base::WithTimeout(bg, 60s);
    auto status = p.Wait(ctx);
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    EXPECT_TRUE(status->Success()) << status->String();
  }
  EXPECT_TRUE(log->All().empty()) << log->All()[0].msg;

  auto all = reader.ReadAll(bg);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->groups.size(), 3u);
  Counters each = Times(WriterIncrement(), kWritesEach * kWriters / 2);
  EXPECT_EQ(all->groups[0].stamps, (Stamps{"/srv/project", "tiktoken/o200k_base@1", "cli"}));
  EXPECT_EQ(all->groups[0].counters, each);
  EXPECT_EQ(all->groups[1].stamps, (Stamps{"/srv/project", "tiktoken/o200k_base@1", "other"}));
  EXPECT_EQ(all->groups[1].counters, each);
  EXPECT_EQ(all->groups[2].stamps, seeded.stamps);
  EXPECT_EQ(all->groups[2].counters, seeded.counters);
  EXPECT_EQ(all->retained, (Window{Hour{hour.value - 10}, hour, true}));

  // One file per writer process for the hour, each its own; the budget dropped the two
  // hours past it; the abandoned temporary files are gone, the one being written stays,
  // and no writer left one behind.
  std::set<std::string> left;
  int own_files = 0;
  auto entries = listStoreDir(dir);
  ASSERT_TRUE(entries.has_value());
  for (const dirEntry& e : *entries) {
    left.insert(e.name);
    auto name = ParseFileName(e.name);
    if (name && name->hour == hour) {
      ++own_files;
      struct stat st;
      ASSERT_EQ(stat(path(e.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_EQ(own_files, kWriters);
  EXPECT_EQ(left.size(), size_t(kWriters) + 2) << ::testing::PrintToString(left);
  EXPECT_TRUE(left.contains(kept_old));
  EXPECT_TRUE(left.contains(in_progress));
}

}  // namespace
}  // namespace qov::metrics::savings
