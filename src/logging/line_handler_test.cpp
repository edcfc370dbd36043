/*
 * Checks the line handler against writers that record their calls and against a real file in a
 * temporary directory. The recording writer shows order, exact text and overlap between threads;
 * the file tests open a descriptor for append, log or write through it, close it and compare what
 * the file holds. Threads are joined before results are read, because the recording writer stores
 * its calls without a lock.
 */
#include "logging/line_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "base/files.h"
#include "logging/file_writer.h"
#include "logging/logger.h"

namespace qov::logging {
namespace {

// Keeps every Write call apart and notices two writers inside at once.
class CallWriter final : public base::Writer {
 public:
  CallWriter(std::string name, std::shared_ptr<std::vector<std::string>> order)
      : name_(std::move(name)), order_(std::move(order)) {}
  void Write(std::string_view text) override {
    // fetch_add returns the count before the increment, so anything but 0 means another thread has
    // entered and not yet reached the fetch_sub. The flag is never cleared, so one overlap is
    // enough to fail the test.
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    calls_.emplace_back(text);
    // Writers can share one order list, which shows the sequence across them; it is null where a
    // single writer is tested.
    if (order_) order_->push_back(name_);
    std::this_thread::yield();  // widen the window an unlocked caller would hit
    inside_.fetch_sub(1);
  }
  // Only read after the writing threads are joined.
  const std::vector<std::string>& Calls() const { return calls_; }
  bool Overlapped() const { return overlapped_; }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> order_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::vector<std::string> calls_;  // unguarded on purpose: the handler serialises writes
};

std::vector<std::shared_ptr<base::Writer>> writers(
    std::initializer_list<std::shared_ptr<base::Writer>> w) {
  return w;
}

TEST(LineHandlerTest, WritesEachLineOnceToEveryWriterInOrder) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto err = std::make_shared<CallWriter>("stderr", order);
  auto file = std::make_shared<CallWriter>("file", order);
  LineHandler h(NewJsonFormatter(), Level::kInfo, writers({err, file}));
  EXPECT_FALSE(h.Enabled(Level::kDebug));
  EXPECT_TRUE(h.Enabled(Level::kInfo));
  // The empty braces leave the record's time at its default, and the expected JSON has no time
  // key, so whole lines can be compared.
  EXPECT_TRUE(h.Handle({}, Record{{}, Level::kInfo, "first", {Int("n", 1)}}).Ok());
  EXPECT_TRUE(h.WithAttrs({String("component", "c")})
                  ->Handle({}, Record{{}, Level::kError, "second", {}})
                  .Ok());
  std::vector<std::string> want = {R"({"level":"INFO","msg":"first","n":1})"
                                   "\n",
                                   R"({"level":"ERROR","msg":"second","component":"c"})"
                                   "\n"};
  EXPECT_EQ(err->Calls(), want);
  EXPECT_EQ(file->Calls(), want);
  // Both writers get the first line before either gets the second: the loop runs over writers
  // within a record.
  EXPECT_EQ(*order, (std::vector<std::string>{"stderr", "file", "stderr", "file"}));
}

TEST(LineHandlerTest, ConcurrentLoggersWriteWholeLines) {
  auto w = std::make_shared<CallWriter>("w", nullptr);
  Logger root(std::make_shared<LineHandler>(NewTextFormatter(), Level::kDebug, writers({w})));
  constexpr int kThreads = 8, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Every thread logs through its own derived logger: the lock must be shared.
    threads.emplace_back([log = root.Component("t" + std::to_string(t))] {
      for (int i = 0; i < kRecords; ++i)
        log.Info("tick", Int("i", i), String("pad", std::string(64, 'x')));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(w->Overlapped());
  // One Write per record gives 8 * 200 = 1600 calls; splitting a line over two calls would raise
  // the count.
  ASSERT_EQ(w->Calls().size(), size_t(kThreads * kRecords));
  // `t\d` fits the names t0 to t7; more than ten threads would need a wider pattern.
  static const std::regex kLine(R"(time=\S+ level=INFO msg=tick component=t\d i=\d+ pad=x{64}\n)");
  for (const auto& l : w->Calls()) ASSERT_TRUE(std::regex_match(l, kLine)) << l;
}

class FileWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qov-log-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/out.log";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file goes first.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(FileWriterTest, ThreadsThroughAFileKeepLinesWhole) {
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto file = std::make_shared<FileWriter>(fd, path_);
  Logger log(std::make_shared<LineHandler>(NewJsonFormatter(), Level::kInfo, writers({file})));
  std::vector<std::thread> threads;
  // `t` is captured by value because the loop changes it; the other captures are references, valid
  // because the threads are joined before the test returns.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) log.Warn("w", Int("t", t), Int("i", i));
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(file->Close().Ok());

  auto text = base::ReadWholeFile(path_);
  ASSERT_TRUE(text.has_value());
  static const std::regex kLine(
      R"(\{"time":"[^"]+","level":"WARN","msg":"w","t":(\d),"i":(\d+)\})");
  // A set of (t, i) pairs: 4 * 250 = 1000 distinct entries at the end mean that no record was
  // lost.
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string l = text->substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  // `start` reaches the size only if the text ends in a newline; a partial last line would leave
  // it short.
  EXPECT_EQ(start, text->size());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(FileWriterTest, WritesAfterCloseAreDropped) {
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FileWriter file(fd, path_);
  file.Write("kept\n");
  ASSERT_TRUE(file.Close().Ok());
  // The number is free again; a new file may get it and must not see our line.
  int other = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  file.Write("dropped\n");
  EXPECT_TRUE(file.Close().Ok());  // twice is fine
  // The "?" fallback keeps a failed read from looking like an empty file.
  EXPECT_EQ(base::ReadWholeFile(path_).value_or("?"), "kept\n");
  if (other >= 0) close(other);
}

}  // namespace
}  // namespace qov::logging
