/*
 * Runs SetupLogger with different flags and then logs through the process default, checking what
 * reaches a string buffer in place of standard error, a file in a temporary directory, and a
 * recording MCP client. The fixture saves and restores the default logger, because each setup call
 * that succeeds replaces it for the whole process. Log lines carry the current time, so the checks
 * match prefixes and fragments instead of whole lines.
 */
#include "logging/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/files.h"
#include "base/writer.h"
#include "logging/logger.h"

namespace qov::logging {
namespace {

// Records each notification as the level, a space and the data, for example "warning time=...".
// The mutex allows Sent to be called while another thread delivers, and Sent returns a copy so
// that the caller holds no reference into the guarded vector.
class Notes final : public LogNotifier {
 public:
  base::Error SendLog(const base::Context&, std::string_view level, std::string_view,
                      std::string_view data) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::string(level) + " " + std::string(data));
    return {};
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// Every test here replaces the process logger; put the previous one back.
class SetupLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything can fail: TearDown runs even when the assertion below ends SetUp
    // early, and it must have the real logger to restore.
    saved_ = Default();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qov-setup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SetDefault(saved_);
    // With an error_code, a filesystem error during clean-up is not thrown out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  base::Result<SetupResult> setup(std::string_view level, std::string_view format,
                                  std::string_view file, bool to_stderr, bool to_mcp) {
    return SetupLogger(level, format, file, to_stderr, to_mcp, stderr_);
  }
  // A failed read yields a visible marker, so the text checks fail with something readable.
  std::string read(const std::string& path) { return base::ReadWholeFile(path).value_or("<none>"); }

  Logger saved_;
  std::string dir_;
  std::shared_ptr<base::StringWriter> stderr_ = std::make_shared<base::StringWriter>();
};

// The whole text has to match once its case is folded, so a longer word or a leading space falls
// back to INFO.
TEST(ParseLevelTest, FlagTexts) {
  struct Case {
    const char* text;
    Level level;
  } cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug},  {"info", Level::kInfo},
      {"Warn", Level::kWarn},   {"warning", Level::kInfo}, {"ERROR", Level::kError},
      {"", Level::kInfo},       {"verbose", Level::kInfo}, {" debug", Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
}

TEST_F(SetupLoggerTest, NoDestinationDiscardsEverything) {
  auto r = setup("debug", "text", "", false, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mcp, nullptr);
  EXPECT_TRUE(r->closer.Close().Ok());  // no file: nothing to close
  // Level 108 is far above ERROR; refusing even that tells a discarding logger from one with a
  // high threshold.
  EXPECT_FALSE(Default().Enabled(Level::kError + 100));
  Default().Error("nowhere");
  EXPECT_EQ(stderr_->Text(), "");
}

TEST_F(SetupLoggerTest, LevelAndFormatFollowTheFlags) {
  // The format is matched exactly, unlike the level: "JSON" in capitals gives text lines, while
  // "DEBUG" still gives the debug level.
  struct Case {
    const char* level;
    const char* format;
    bool json;
    Level lowest;
  } cases[] = {
      {"DEBUG", "json", true, Level::kDebug},
      {"warning", "JSON", false, Level::kInfo},
      {"error", "text", false, Level::kError},
      {"", "", false, Level::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + "/" + c.format);
    // A fresh buffer for each row, because the prefix checks below would otherwise see the line of
    // the row before.
    stderr_ = std::make_shared<base::StringWriter>();
    ASSERT_TRUE(setup(c.level, c.format, "", true, false).has_value());
    Logger log = Default();
    EXPECT_TRUE(log.Enabled(c.lowest));
    EXPECT_FALSE(log.Enabled(c.lowest - 1));
    // ERROR passes every threshold in the table, so each row produces a line to inspect.
    log.Error("shutdown complete", Int("code", 1));
    std::string text = stderr_->Text();
    if (c.json)
      EXPECT_EQ(text.rfind(R"({"time":")", 0), 0u) << text;
    else
      EXPECT_EQ(text.rfind("time=", 0), 0u) << text;
    EXPECT_NE(text.find(c.json ? R"("msg":"shutdown complete","code":1})"
                               : R"(msg="shutdown complete" code=1)"),
              std::string::npos)
        << text;
  }
}

TEST_F(SetupLoggerTest, AMissingDirectoryFailsAndChangesNothing) {
  Logger before = Default();
  // O_CREAT creates the file but not its parent directory, so the open fails with ENOENT.
  std::string path = dir_ + "/missing/qov.log";
  auto r = setup("info", "text", path, true, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open log file: open " + path + ": no such file or directory");
  EXPECT_EQ(base::Errno(r.error()), ENOENT);
  // The same handler is still installed, although standard error and MCP were also requested and
  // could have been set up.
  EXPECT_EQ(Default().Handler(), before.Handler());
}

TEST_F(SetupLoggerTest, AnExistingFileIsAppendedToAndKeepsItsMode) {
  std::string path = dir_ + "/qov.log";
  { std::ofstream(path) << "earlier line\n"; }
  // 0640 differs from the 0600 given to open, so the check at the end can tell a kept mode from a
  // reset one. chmod is not subject to the umask, which makes the starting mode exact.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  auto r = setup("info", "text", path, true, false);
  ASSERT_TRUE(r.has_value());
  Default().Info("started", String("component", "app"));
  ASSERT_TRUE(r->closer.Close().Ok());
  Default().Info("after close");  // dropped by the file, still on stderr

  std::string text = read(path);
  ASSERT_EQ(text.rfind("earlier line\ntime=", 0), 0u) << text;
  // What remains is everything this logger wrote to the file, used below to compare with standard
  // error.
  std::string line = text.substr(std::string("earlier line\n").size());
  EXPECT_NE(line.find("level=INFO msg=started component=app\n"), std::string::npos) << line;
  EXPECT_EQ(line.find("after close"), std::string::npos);
  // Standard error got the same line first, then the one after the close.
  EXPECT_EQ(stderr_->Text().rfind(line, 0), 0u);
  EXPECT_NE(stderr_->Text().find("after close"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SetupLoggerTest, ANewFileIsPrivate) {
  std::string path = dir_ + "/new.log";
  auto r = setup("info", "json", path, false, false);
  ASSERT_TRUE(r.has_value());
  Default().Warn("hello");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is read before Close, so the line must have reached it without waiting for one.
  EXPECT_NE(read(path).find(R"("level":"WARN","msg":"hello"})"
                            "\n"),
            std::string::npos);
  EXPECT_EQ(stderr_->Text(), "");
  EXPECT_TRUE(r->closer.Close().Ok());
}

TEST_F(SetupLoggerTest, McpAloneGetsWarnAndAboveOnly) {
  auto r = setup("debug", "json", "", false, true);
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(r->mcp, nullptr);
  // A single destination is installed directly, with no MultiHandler around it.
  EXPECT_EQ(Default().Handler(), r->mcp);
  auto notes = std::make_shared<Notes>();
  r->mcp->Add(notes);
  Default().Info("dropped");
  Default().Warn("sent", Int("n", 1));
  // Only the WARN record may arrive: "debug" sets the level of the line handler, and there is none
  // here.
  auto sent = notes->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The MCP line is text whatever the line format is.
  EXPECT_EQ(sent[0].rfind("warning time=", 0), 0u) << sent[0];
  EXPECT_NE(sent[0].find(" level=WARN msg=sent n=1\n"), std::string::npos) << sent[0];
  EXPECT_EQ(stderr_->Text(), "");
}

TEST_F(SetupLoggerTest, McpThresholdIsIndependentOfTheLineLevel) {
  auto r = setup("error", "text", "", true, true);
  ASSERT_TRUE(r.has_value());
  auto notes = std::make_shared<Notes>();
  r->mcp->Add(notes);
  // Component derives a new handler, and it does so before SetLevel is called below.
  Logger log = Default().Component("proxy");
  log.Warn("slow upstream");
  log.Debug("detail");
  EXPECT_EQ(notes->Sent().size(), 1u);  // WARN reaches the client
  EXPECT_EQ(stderr_->Text(), "");       // but not the ERROR-level lines

  // log was derived earlier, so its next DEBUG record getting through shows that a level change
  // also reaches handlers already derived.
  r->mcp->SetLevel(SlogLevel("debug"));
  log.Debug("detail");
  auto sent = notes->Sent();
  ASSERT_EQ(sent.size(), 2u);
  // A DEBUG record is announced to the client as "info".
  EXPECT_EQ(sent[1].rfind("info ", 0), 0u) << sent[1];
  EXPECT_NE(sent[1].find("msg=detail component=proxy"), std::string::npos);
  EXPECT_EQ(stderr_->Text(), "");

  log.Error("failed");
  EXPECT_NE(stderr_->Text().find("level=ERROR msg=failed component=proxy\n"), std::string::npos);
  // The three are the WARN, the second DEBUG and the ERROR; the first DEBUG came while the
  // threshold was still WARN.
  EXPECT_EQ(notes->Sent().size(), 3u);
}

}  // namespace
}  // namespace qov::logging
