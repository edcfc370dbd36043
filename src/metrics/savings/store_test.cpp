#include "metrics/savings/store.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "metrics/savings/record_file.h"
#include "metrics/savings/store_dir.h"
#include "metrics/savings/testing.h"
#include "testing/base.h"

namespace qov::metrics::savings {
namespace {

using base::Error;
using testing::RecordingHandler;
using testing::Times;
using testing::WriterIncrement;

constexpr std::string_view kTokenizer = "tiktoken/o200k_base@1";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = listStoreDir(dir))
    for (const dirEntry& e : *entries) out.push_back(e.name);
  return out;
}

WriterID writerOf(uint8_t fill) {
  WriterID id;
  id.bytes.fill(fill);
  return id;
}

class StoreTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_;
  // Two levels below the temporary directory, so that the first write makes parents.
  std::string dir_ = base::JoinPath({tmp_.Path(), "data", "metrics", "savings"});
  std::shared_ptr<RecordingHandler> log_ = std::make_shared<RecordingHandler>();
  WriterID me_ = writerOf(0xab);
  Store store_{dir_, "/srv/shop", std::string(kTokenizer), me_, logging::Logger(log_)};
  const Hour hour_ = HourOf(std::chrono::sys_days{std::chrono::year(2026) / 12 / 14});
  base::Context bg_ = base::Context::Background();

  // An Apply that returns once its write is done, for tests that look at the files.
  void apply(Hour h, const std::string& client, const Counters& c) {
    store_.Apply(bg_, h, client, c);
    ASSERT_FALSE(store_.Settle(bg_));
  }

  std::string own(Hour h) const { return base::JoinPath({dir_, FileName(h, me_)}); }

  // Writes a record file as another writer's process would.
  void putRecord(Hour h, const WriterID& writer, const Record& r) {
    ASSERT_FALSE(base::MkdirAll(dir_, 0750));
    auto bytes = Encode(r);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    put(base::JoinPath({dir_, FileName(h, writer)}), *bytes);
  }

  // The one logged write failure, with its attributes checked.
  Error writeFailure(Hour h) {
    auto failures = log_->With("savings store write failed");
    EXPECT_EQ(failures.size(), 1u);
    if (failures.empty()) return {};
    EXPECT_EQ(failures[0].level, logging::Level::kError);
    EXPECT_EQ(failures[0].Text("component"), "savings");
    EXPECT_EQ(failures[0].Text("hour"), h.String());
    EXPECT_EQ(failures[0].Text("dir"), dir_);
    return failures[0].Err();
  }
};

TEST_F(StoreTest, FirstApplyMakesTheDirectoryAndOnePrivateFile) {
  apply(hour_, "claude-code", WriterIncrement());

  EXPECT_TRUE(log_->Problems().empty());
  EXPECT_EQ(modeOf(dir_), 0750u);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"2026-12-14T00." + me_.String() + ".json"});
  EXPECT_EQ(modeOf(own(hour_)), 0600u);
  Record want{.stamps = {"/srv/shop", std::string(kTokenizer), "claude-code"},
              .counters = WriterIncrement()};
  EXPECT_EQ(slurp(own(hour_)), *Encode(want));
  EXPECT_EQ(store_.Written(), (std::map<Hour, uint64_t>{{hour_, 1}}));
}

TEST_F(StoreTest, EmptyCountersTouchNothing) {
  apply(hour_, "claude-code", Counters{});
  EXPECT_EQ(modeOf(base::JoinPath({tmp_.Path(), "data"})), 0u);  // not even a parent was made
  EXPECT_TRUE(store_.Written().empty());
  EXPECT_TRUE(log_->All().empty());
}

TEST_F(StoreTest, WritesOfOneHourAddUpInOneFile) {
  for (int i = 0; i < 3; ++i) apply(hour_, "cli", WriterIncrement());
  apply(Hour{hour_.value + 1}, "cli", WriterIncrement());

  EXPECT_TRUE(log_->Problems().empty());
  EXPECT_EQ(names(dir_).size(), 2u);
  auto record = store_.loadRecord(bg_, own(hour_));
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->counters, Times(WriterIncrement(), 3));
  EXPECT_EQ(store_.Written(), (std::map<Hour, uint64_t>{{hour_, 3}, {Hour{hour_.value + 1}, 1}}));
}

TEST_F(StoreTest, AFileKeepsTheClientItWasMadeFor) {
  apply(hour_, "a", WriterIncrement());
  std::string before = slurp(own(hour_));
  apply(hour_, "b", WriterIncrement());

  Error err = writeFailure(hour_);
  EXPECT_TRUE(base::Is(err, kErrClientStampChange));
  EXPECT_EQ(err.Message(), "savings: the file's client stamp would change: " + own(hour_) +
                               ": client \"a\" would become \"b\"");
  EXPECT_EQ(slurp(own(hour_)), before);
  EXPECT_EQ(store_.Written()[hour_], 1u);

  // The next hour's file takes the new client.
  Hour next{hour_.value + 1};
  apply(next, "b", WriterIncrement());
  EXPECT_EQ((*store_.loadRecord(bg_, own(next)))->stamps.client, "b");
}

TEST_F(StoreTest, AClientNameThatIsNotUtf8StillMatchesItsFile) {
  apply(hour_, "bad\xFF", WriterIncrement());
  apply(hour_, "bad\xFF", WriterIncrement());
  EXPECT_TRUE(log_->Problems().empty());
  auto record = store_.loadRecord(bg_, own(hour_));
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->stamps.client, "bad\xEF\xBF\xBD");
  EXPECT_EQ((*record)->counters, Times(WriterIncrement(), 2));
}

// Only this process writes its own file of an hour, so one it cannot read back is
// damaged or was put there: it is kept under another name, and the hour starts afresh
// instead of dropping every later increment; reads name what they lack.
TEST_F(StoreTest, AnOwnFileItCannotReadIsSetAsideAndTheHourStartsAfresh) {
  struct Case {
    std::string name;
    std::string content;  // empty: a FIFO, which an ordinary open would wait on for good
  };
  const Case cases[] = {{"damaged", "{\"version\":1,\"execute\":{\"calls\":"},
                        {"newer", R"({"version":2,"project":"newer"})"},
                        {"nested", std::string(5000, '[') + std::string(5000, ']')},
                        {"fifo", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    ASSERT_FALSE(base::MkdirAll(dir_, 0750));
    if (c.content.empty())
      ASSERT_EQ(mkfifo(own(hour_).c_str(), 0600), 0);
    else
      put(own(hour_), c.content);

    apply(hour_, "cli", WriterIncrement());
    apply(hour_, "cli", WriterIncrement());
    EXPECT_TRUE(log_->With("savings store write failed").empty());
    auto aside = log_->With("savings store file set aside; its hour starts afresh");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].level, logging::Level::kWarn);
    EXPECT_EQ(aside[0].Text("path"), own(hour_));
    EXPECT_EQ(aside[0].Text("set_aside"), own(hour_) + ".corrupt-1");
    struct stat st;
    ASSERT_EQ(lstat((own(hour_) + ".corrupt-1").c_str(), &st), 0);
    if (c.content.empty())
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    else
      EXPECT_EQ(slurp(own(hour_) + ".corrupt-1"), c.content);  // kept as it was

    auto snapshot = store_.ReadAll(bg_);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
    ASSERT_EQ(snapshot->groups.size(), 1u);
    EXPECT_EQ(snapshot->groups[0].counters, Times(WriterIncrement(), 2));
    EXPECT_EQ(snapshot->unreadable, std::vector<std::string>{FileName(hour_, me_) + ".corrupt-1"});
    // A range without that hour lacks nothing.
    auto other = store_.Read(bg_, Hour{hour_.value + 1}, Hour{hour_.value + 5});
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->unreadable.empty());
    ASSERT_EQ(unlink(own(hour_).c_str()), 0);
    ASSERT_EQ(unlink((own(hour_) + ".corrupt-1").c_str()), 0);
  }
}

// Another writer's damaged file is skipped, as before, and named among what is missing.
TEST_F(StoreTest, AReadNamesTheFilesItCouldNotRead) {
  ASSERT_FALSE(base::MkdirAll(dir_, 0750));
  const WriterID other = writerOf(0x11);
  put(base::JoinPath({dir_, FileName(hour_, other)}), "{\"version\":");
  putRecord(Hour{hour_.value + 1}, other,
            Record{.stamps = {"/srv/shop", std::string(kTokenizer), "cli"},
                   .counters = WriterIncrement()});
  auto snapshot = store_.ReadAll(bg_);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  ASSERT_EQ(snapshot->groups.size(), 1u);
  EXPECT_EQ(snapshot->unreadable, std::vector<std::string>{FileName(hour_, other)});
  auto skipped = log_->With("skipping an uninterpretable savings store file");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, logging::Level::kDebug);
  // Files set aside earlier are still there and the same hour's own file is written anew.
  apply(hour_, "cli", WriterIncrement());
  auto again = store_.Read(bg_, hour_, hour_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->unreadable, std::vector<std::string>{FileName(hour_, other)});
  EXPECT_EQ(again->groups.size(), 1u);
}

TEST_F(StoreTest, AnExistingFileKeepsItsProjectAndTokenizer) {
  putRecord(hour_, me_, Record{.stamps = {"/elsewhere", "other/tokenizer", "cli"}, .counters = {}});
  apply(hour_, "cli", WriterIncrement());
  auto record = store_.loadRecord(bg_, own(hour_));
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->stamps, (Stamps{"/elsewhere", "other/tokenizer", "cli"}));
}

TEST_F(StoreTest, ACountIsNeverWrappedOrWrittenNegative) {
  Counters huge;
  huge.executes[{.outcome = "ok"}] = INT64_MAX;
  apply(hour_, "cli", huge);
  std::string before = slurp(own(hour_));

  Counters one;
  one.executes[{.outcome = "ok"}] = 1;
  apply(hour_, "cli", one);
  Error err = writeFailure(hour_);
  EXPECT_TRUE(base::Is(err, kErrCountOutOfRange));
  EXPECT_EQ(
      err.Message(),
      "count out of int64 range: qov.savings.execute executes point: 9223372036854775807 + 1");
  EXPECT_EQ(slurp(own(hour_)), before);

  // Counters that do not validate are refused before anything is made.
  Hour next{hour_.value + 1};
  Counters negative;
  negative.executes[{.outcome = "ok"}] = -1;
  apply(next, "cli", negative);
  EXPECT_EQ(log_->With("savings store write failed").size(), 2u);
  EXPECT_TRUE(base::Is(log_->With("savings store write failed")[1].Err(), kErrNegativeCount));
  EXPECT_EQ(modeOf(own(next)), 0u);
}

TEST_F(StoreTest, AFailedWriteRemovesItsTemporaryFileAndKeepsTheTarget) {
  apply(hour_, "cli", WriterIncrement());
  std::string before = slurp(own(hour_));

  // A file-size limit below the record's size makes the temporary file's write fail.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  apply(hour_, "cli", WriterIncrement());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);

  Error err = writeFailure(hour_);
  std::string prefix = "savings: writing " + own(hour_) + ".tmp.";
  EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
  EXPECT_NE(err.Message().find(": file too large"), std::string::npos) << err.Message();
  EXPECT_EQ(names(dir_), std::vector<std::string>{FileName(hour_, me_)});
  EXPECT_EQ(slurp(own(hour_)), before);
  EXPECT_EQ(store_.Written()[hour_], 1u);
}

TEST_F(StoreTest, AStoreBelowAFileCanNeitherBeWrittenNorRead) {
  ASSERT_FALSE(base::MkdirAll(base::DirName(base::DirName(dir_)), 0750));
  put(base::DirName(dir_), "a file where the metrics directory belongs");
  apply(hour_, "cli", WriterIncrement());
  Error err = writeFailure(hour_);
  EXPECT_TRUE(err.Message().starts_with("reading " + own(hour_) + ": ")) << err.Message();

  // Such a directory can never appear, so its listing failure is reported, not taken
  // for a store that was not made yet.
  auto snapshot = store_.ReadAll(bg_);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_TRUE(snapshot.error().Message().starts_with("listing the store directory " + dir_ + ": "))
      << snapshot.error().Message();
}

TEST_F(StoreTest, ADirectoryThatCannotBeMadeFailsTheWrite) {
  // A dangling link where the directory belongs: no file to load, no directory to make.
  ASSERT_FALSE(base::MkdirAll(base::DirName(dir_), 0750));
  ASSERT_EQ(symlink("/nonexistent/savings", dir_.c_str()), 0);
  apply(hour_, "cli", WriterIncrement());
  Error err = writeFailure(hour_);
  EXPECT_EQ(err.Message(),
            "savings: creating store directory " + dir_ + ": mkdir " + dir_ + ": file exists");
  EXPECT_TRUE(store_.Written().empty());
}

TEST_F(StoreTest, ReadingAStoreNotMadeYetGivesAnEmptySnapshot) {
  auto snapshot = store_.ReadAll(bg_);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  EXPECT_TRUE(snapshot->groups.empty());
  EXPECT_FALSE(snapshot->retained.present);
  EXPECT_FALSE(snapshot->read.present);
}

TEST_F(StoreTest, ReadMergesPerStampsWithinTheRange) {
  Hour h0 = hour_, h2{hour_.value + 2}, h5{hour_.value + 5};
  Stamps shop{"/srv/shop", std::string(kTokenizer), "cli"};
  Stamps blog{"/srv/blog", std::string(kTokenizer), "cli"};
  Counters inc = WriterIncrement();
  putRecord(h0, writerOf(1), {shop, inc});
  putRecord(h2, writerOf(1), {shop, inc});
  putRecord(h2, writerOf(2), {shop, Times(inc, 2)});
  putRecord(h2, writerOf(3), {blog, inc});
  putRecord(h5, writerOf(1), {shop, Times(inc, 10)});
  // An hour whose only file holds no point still widens both windows.
  putRecord(Hour{hour_.value + 3}, writerOf(4), {shop, {}});
  // None of these is a record file; none is read or counted.
  std::string record_name = FileName(Hour{hour_.value - 9}, writerOf(9));
  ASSERT_EQ(mkdir(base::JoinPath({dir_, record_name}).c_str(), 0750), 0);
  ASSERT_EQ(symlink(base::JoinPath({dir_, FileName(h5, writerOf(1))}).c_str(),
                    base::JoinPath({dir_, FileName(Hour{hour_.value + 9}, writerOf(9))}).c_str()),
            0);
  put(base::JoinPath({dir_, FileName(Hour{hour_.value - 8}, writerOf(9)) + ".tmp.7"}), "{");
  put(base::JoinPath({dir_, "notes.json"}), "{");

  auto snapshot = store_.Read(bg_, h2, Hour{hour_.value + 4});
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  ASSERT_EQ(snapshot->groups.size(), 2u);
  EXPECT_EQ(snapshot->groups[0].stamps, blog);  // sorted by project
  EXPECT_EQ(snapshot->groups[0].counters, inc);
  EXPECT_EQ(snapshot->groups[1].stamps, shop);
  EXPECT_EQ(snapshot->groups[1].counters, Times(inc, 3));
  EXPECT_EQ(snapshot->retained, (Window{h0, h5, true}));
  EXPECT_EQ(snapshot->read, (Window{h2, Hour{hour_.value + 3}, true}));

  auto all = store_.ReadAll(bg_);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->groups[1].counters, Times(inc, 14));

  auto none = store_.Read(bg_, Hour{hour_.value + 6}, Hour{hour_.value + 8});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->groups.empty());
  EXPECT_FALSE(none->read.present);
  EXPECT_EQ(none->retained, (Window{h0, h5, true}));
  EXPECT_TRUE(log_->All().empty());
}

TEST_F(StoreTest, ASumAcrossFilesBeyondInt64FailsTheRead) {
  Stamps s{"/srv/shop", std::string(kTokenizer), "cli"};
  Counters huge;
  huge.disclosure_net[{.direction = "in", .component = "explore"}] = INT64_MAX;
  putRecord(hour_, writerOf(1), {s, huge});
  putRecord(hour_, writerOf(2), {s, huge});
  auto snapshot = store_.ReadAll(bg_);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_TRUE(base::Is(snapshot.error(), kErrCountOutOfRange));
  EXPECT_EQ(snapshot.error().Message(),
            "savings: merging " + base::JoinPath({dir_, FileName(hour_, writerOf(2))}) +
                ": count out of int64 range: qov.savings.disclosure net point: "
                "9223372036854775807 + 9223372036854775807");
}

TEST_F(StoreTest, ARefusalOverAVanishedFileIsTakenAsNoFile) {
  std::string gone = own(hour_);
  Error refused = base::PathError("open", gone, EACCES);
  EXPECT_TRUE(store_.refusalOverAVanishedFile(gone, refused));
  auto lines = log_->With("treating a refused open over a vanished savings store file as empty");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::kDebug);
  EXPECT_EQ(lines[0].Text("path"), gone);

  // A refusal over a file that is there, and other errors, are not.
  apply(hour_, "cli", WriterIncrement());
  EXPECT_FALSE(store_.refusalOverAVanishedFile(gone, refused));
  EXPECT_FALSE(store_.refusalOverAVanishedFile(own(Hour{1}), base::PathError("open", gone, EIO)));

  auto missing = store_.loadRecord(bg_, own(Hour{1}));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// Apply queues and returns; the store's writer writes behind it.
TEST_F(StoreTest, AReadSeesEveryIncrementAppliedBeforeIt) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> appliers;
  for (int t = 0; t < kThreads; ++t)
    appliers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) store_.Apply(bg_, hour_, "cli", WriterIncrement());
    });
  for (auto& t : appliers) t.join();

  auto snapshot = store_.ReadAll(bg_);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  ASSERT_EQ(snapshot->groups.size(), 1u);
  EXPECT_EQ(snapshot->groups[0].counters, Times(WriterIncrement(), kThreads * kEach));
  EXPECT_TRUE(log_->Problems().empty());
  // Increments that queued together went to the file in fewer writes, never more.
  uint64_t writes = store_.Written()[hour_];
  EXPECT_GE(writes, 1u);
  EXPECT_LE(writes, uint64_t{kThreads * kEach});
  EXPECT_EQ(names(dir_).size(), 1u);  // no temporary file left behind
}

TEST_F(StoreTest, TheStoreWritesWhatIsStillQueuedWhenItGoes) {
  {
    Store leaving{dir_, "/srv/shop", std::string(kTokenizer), writerOf(0xcd)};
    for (int i = 0; i < 100; ++i) leaving.Apply(bg_, hour_, "cli", WriterIncrement());
  }
  auto record = store_.loadRecord(bg_, base::JoinPath({dir_, FileName(hour_, writerOf(0xcd))}));
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->counters, Times(WriterIncrement(), 100));
}

// Increments within one write interval go to the file together: at most one rewrite
// per interval after the first, which comes at once.
TEST_F(StoreTest, RewritesTheFileAtMostOncePerInterval) {
  constexpr auto kInterval = std::chrono::milliseconds(200);
  constexpr int kIncrements = 40;
  const WriterID paced_writer = writerOf(0xcd);
  const std::string path = base::JoinPath({dir_, FileName(hour_, paced_writer)});
  {
    Store paced{dir_,         "/srv/shop",           std::string(kTokenizer),
                paced_writer, logging::Logger(log_), kInterval};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kIncrements; ++i) {
      paced.Apply(bg_, hour_, "cli", WriterIncrement());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read before the time: a write counted has begun before it was looked at.
    const uint64_t writes = paced.Written()[hour_];
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(writes, 1u);
    EXPECT_LE(writes, uint64_t(elapsed / kInterval) + 1) << "in " << elapsed.count() << " ns";
  }
  // The store going writes the rest: nothing applied is lost.
  auto record = store_.loadRecord(bg_, path);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->counters, Times(WriterIncrement(), kIncrements));
  EXPECT_TRUE(log_->Problems().empty());
}

// Neither a read nor the store going waits for the interval to pass.
TEST_F(StoreTest, AReadAndTheEndWriteAtOnceWhateverTheInterval) {
  const WriterID paced_writer = writerOf(0xce);
  const std::string path = base::JoinPath({dir_, FileName(hour_, paced_writer)});
  {
    Store paced{dir_,         "/srv/shop",           std::string(kTokenizer),
                paced_writer, logging::Logger(log_), std::chrono::hours(24)};
    paced.Apply(bg_, hour_, "cli", WriterIncrement());
    paced.Apply(bg_, hour_, "cli", WriterIncrement());
    auto snapshot = paced.ReadAll(bg_);
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_EQ(snapshot->groups.size(), 1u);
    EXPECT_EQ(snapshot->groups[0].counters, Times(WriterIncrement(), 2));
    paced.Apply(bg_, hour_, "cli", WriterIncrement());
    auto own_record = paced.loadOwn(bg_, hour_);
    ASSERT_TRUE(own_record.has_value() && own_record->has_value());
    EXPECT_EQ((*own_record)->counters, Times(WriterIncrement(), 3));
    for (int i = 0; i < 5; ++i) paced.Apply(bg_, Hour{hour_.value + 1}, "cli", WriterIncrement());
  }
  auto next =
      store_.loadRecord(bg_, base::JoinPath({dir_, FileName(Hour{hour_.value + 1}, paced_writer)}));
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->counters, Times(WriterIncrement(), 5));
}

// Queued increments are summed only where one write would have given the same file:
// the same hour and client, and a sum that fits. The rest go on their own, so what is
// written and what fails does not depend on how far the writer had got.
TEST_F(StoreTest, QueuedIncrementsFailAsTheyWouldHaveOneByOne) {
  Counters huge;
  huge.executes[{.outcome = "ok"}] = INT64_MAX;
  Counters one;
  one.executes[{.outcome = "ok"}] = 1;
  store_.Apply(bg_, hour_, "a", huge);
  store_.Apply(bg_, hour_, "a", one);  // does not fit: refused when written
  store_.Apply(bg_, hour_, "b", one);  // another client: refused when written
  ASSERT_FALSE(store_.Settle(bg_));

  auto failures = log_->With("savings store write failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_TRUE(base::Is(failures[0].Err(), kErrCountOutOfRange));
  EXPECT_TRUE(base::Is(failures[1].Err(), kErrClientStampChange));
  auto record = store_.loadRecord(bg_, own(hour_));
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->stamps.client, "a");
  EXPECT_EQ((*record)->counters, huge);
}

}  // namespace
}  // namespace qov::metrics::savings
