#include "secrets/file_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/process.h"
#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "testing/base.h"
#include "testing/config.h"

namespace qov::secrets {
namespace {

using namespace std::chrono_literals;

const config::SecretPath kAccount{std::string(config::kSecretKindSecret), "", "", "", "ACCOUNT_ID"};

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

void WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The file as an independent TOML reader sees it.
toml::table ParseFile(const std::string& path) {
  base::Result<std::string> text = base::ReadWholeFile(path);
  EXPECT_TRUE(text.has_value());
  try {
    return toml::parse(text.value_or(""), path);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "not TOML: " << e.description() << "\n" << text.value_or("");
    return {};
  }
}

class FileStoreTest : public ::testing::Test {
 protected:
  std::vector<SecretStatusWithPath> List(const config::Scope& scope) {
    return store_.ListBySlots("weather", {config::SecretSlot{kAccount, true, "", ""}}, scope);
  }

  base::testing::TempDir tmp_;
  // A directory that does not exist yet, as on a fresh machine.
  const std::string dir_ = tmp_.Path() + "/data/qov";
  const std::string path_ = dir_ + "/secrets.toml";
  std::shared_ptr<base::StringWriter> log_ = std::make_shared<base::StringWriter>();
  FileSecretStore store_{path_, logging::Logger(std::make_shared<logging::LineHandler>(
                                    logging::NewTextFormatter(), logging::Level::kDebug,
                                    std::vector<std::shared_ptr<base::Writer>>{log_}))};
  const base::Context bg_ = base::Context::Background();
  const config::Scope project_ = config::ScopeFromProjectID("0123456789abcdef");
};

TEST_F(FileStoreTest, FirstSetCreatesAPrivateFile) {
  EXPECT_TRUE(base::Is(store_.Get("qov", "alias:weather.secret:ACCOUNT_ID").error(),
                       config::kErrSecretNotFound));
  ASSERT_FALSE(store_.SetSecretByPath(bg_, config::Scope(), "weather", kAccount, "g-1"));
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(path_ + ".lock"), 0600u);
  toml::table doc = ParseFile(path_);
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["global"]["alias:weather.secret:ACCOUNT_ID"].value<std::string>(), "g-1");
  EXPECT_EQ(store_.Path(), path_);
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(FileStoreTest, GlobalAndProjectValuesLiveInTheirOwnTables) {
  ASSERT_FALSE(store_.SetSecretByPath(bg_, config::Scope(), "weather", kAccount, "global"));
  ASSERT_FALSE(store_.SetSecretByPath(bg_, project_, "weather", kAccount, "project"));
  ASSERT_FALSE(store_.SetSecretByPath(bg_, project_, "weather", kAccount, "project, again"));

  toml::table doc = ParseFile(path_);
  EXPECT_EQ(doc["global"]["alias:weather.secret:ACCOUNT_ID"].value<std::string>(), "global");
  EXPECT_EQ(
      doc["project"]["0123456789abcdef"]["alias:weather.secret:ACCOUNT_ID"].value<std::string>(),
      "project, again");
  EXPECT_EQ(*store_.Get("qov", "alias:weather.secret:ACCOUNT_ID"), "global");
  EXPECT_EQ(*store_.Get("qov", "project:0123456789abcdef.alias:weather.secret:ACCOUNT_ID"),
            "project, again");
  EXPECT_EQ(List(project_), (std::vector<SecretStatusWithPath>{
                                {"ACCOUNT_ID", kAccount, true, std::string(kSourceFile)}}));
  EXPECT_EQ(List(config::ScopeFromProjectID("ffffffffffffffff")),
            (std::vector<SecretStatusWithPath>{{"ACCOUNT_ID", kAccount, false, ""}}));
}

TEST_F(FileStoreTest, KeysAndValuesSurviveTheirWrittenForm) {
  const std::pair<std::string, std::string> entries[] = {
      {"alias:a.secret:NL", "\nleading newline"},
      {"alias:a.secret:Q", "quote \" and backslash \\ and '''"},
      {"alias:a.secret:CTL", std::string("tab\tbell\x07 del\x7f", 15)},
      {"alias:a.secret:UTF", "pässwörd ✓"},
      {"alias:a.secret:EMPTY", ""},
      {"alias:a-b.input:x y.variable:z=1", "odd key"},
      // "project:" without a later "." is a global key.
      {"project:nodot", "global after all"},
  };
  for (const auto& [key, value] : entries) ASSERT_FALSE(store_.Set(bg_, "qov", key, value)) << key;
  for (const auto& [key, value] : entries) {
    base::Result<std::string> got = store_.Get("qov", key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, value) << key;
  }
  toml::table doc = ParseFile(path_);
  EXPECT_EQ(doc["global"]["project:nodot"].value<std::string>(), "global after all");
  EXPECT_FALSE(doc.contains("project"));

  base::Error bad = store_.Set(bg_, "qov", "alias:a.secret:BIN", "\xff\xfe");
  EXPECT_NE(bad.Message().find("encoding secrets file: "), std::string::npos) << bad.Message();
}

TEST_F(FileStoreTest, DeletingPrunesEmptyTablesAndAbsentKeysWriteNothing) {
  ASSERT_FALSE(store_.SetSecretByPath(bg_, config::Scope(), "weather", kAccount, "g"));
  ASSERT_FALSE(store_.SetSecretByPath(bg_, project_, "weather", kAccount, "p"));

  ASSERT_FALSE(store_.DeleteSecretByPath(bg_, project_, "weather", kAccount));
  toml::table doc = ParseFile(path_);
  EXPECT_FALSE(doc.contains("project"));
  EXPECT_TRUE(doc.contains("global"));

  ino_t before = InodeOf(path_);
  base::Error absent = store_.DeleteSecretByPath(bg_, project_, "weather", kAccount);
  EXPECT_TRUE(absent.SameAs(config::kErrSecretNotFound)) << absent.Message();
  EXPECT_EQ(InodeOf(path_), before);  // not rewritten

  ASSERT_FALSE(store_.DeleteSecretByPath(bg_, config::Scope(), "weather", kAccount));
  EXPECT_EQ(*base::ReadWholeFile(path_), "");
}

TEST_F(FileStoreTest, AnEmptyAliasIsRefused) {
  EXPECT_TRUE(
      store_.SetSecretByPath(bg_, config::Scope(), "", kAccount, "v").SameAs(kErrEmptyAlias));
  EXPECT_TRUE(store_.DeleteSecretByPath(bg_, config::Scope(), "", kAccount).SameAs(kErrEmptyAlias));
  EXPECT_EQ(::access(dir_.c_str(), F_OK), -1);
}

TEST_F(FileStoreTest, ReadsRepairAnOpenFileOnceWithAWarning) {
  ASSERT_FALSE(store_.SetSecretByPath(bg_, config::Scope(), "weather", kAccount, "v"));
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);

  EXPECT_EQ(*store_.Get("qov", "alias:weather.secret:ACCOUNT_ID"), "v");
  EXPECT_EQ(ModeOf(path_), 0600u);
  std::string first = log_->Text();
  EXPECT_NE(first.find("level=WARN msg=\"secret file permissions too open\" path=" + path_ +
                       " was=0644 fixed=0600\n"),
            std::string::npos)
      << first;
  EXPECT_TRUE(List(config::Scope())[0].found);
  EXPECT_EQ(log_->Text(), first);  // nothing more once repaired

  // The listing repairs too; a narrower mode is left alone.
  ASSERT_EQ(::chmod(path_.c_str(), 0700), 0);
  EXPECT_TRUE(List(config::Scope())[0].found);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_NE(log_->Text().find("was=0700"), std::string::npos);
  ASSERT_EQ(::chmod(path_.c_str(), 0400), 0);
  EXPECT_TRUE(store_.Get("qov", "alias:weather.secret:ACCOUNT_ID").has_value());
  EXPECT_EQ(ModeOf(path_), 0400u);
}

TEST_F(FileStoreTest, MalformedFilesFailReadsAndWritesAndStayUnchanged) {
  ASSERT_FALSE(base::MkdirAll(dir_, 0700));
  const char* cases[] = {
      "global = [\n",                           // not TOML
      "[global]\n\"k\" = 1\n",                  // a value of the wrong type
      "global = \"x\"\n",                       // a known key of the wrong type
      "[project]\n\"0123456789abcdef\" = 3\n",  // a project that is no table
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    WriteFile(path_, text, 0600);
    base::Result<std::string> got = store_.Get("qov", "k");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("file store get: parsing secrets file: "))
        << got.error().Message();
    EXPECT_FALSE(List(config::Scope())[0].found);

    base::Error set = store_.Set(bg_, "qov", "k", "v");
    EXPECT_TRUE(set.Message().starts_with("parsing secrets file: ")) << set.Message();
    base::Error del = store_.Delete(bg_, "qov", "k");
    EXPECT_TRUE(del.Message().starts_with("parsing secrets file: ")) << del.Message();
    EXPECT_EQ(*base::ReadWholeFile(path_), text);
  }
}

TEST_F(FileStoreTest, UnknownTablesAreIgnoredAndDroppedByTheNextWrite) {
  ASSERT_FALSE(base::MkdirAll(dir_, 0700));
  WriteFile(path_, "note = \"hello\"\n[other]\nx = 1\n[global]\n\"alias:a.secret:K\" = \"v\"\n",
            0600);
  EXPECT_EQ(*store_.Get("qov", "alias:a.secret:K"), "v");
  ASSERT_FALSE(store_.Set(bg_, "qov", "alias:a.secret:L", "w"));
  toml::table doc = ParseFile(path_);
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["global"].as_table()->size(), 2u);
}

TEST_F(FileStoreTest, AWriterWaitsForTheLockUntilItsContextEnds) {
  ASSERT_FALSE(store_.Set(bg_, "qov", "k", "before"));
  // flock locks belong to the open file, so this holder blocks the store like another
  // process would.
  base::Result<base::FileLock> held = base::FileLock::TryLock(path_ + ".lock");
  ASSERT_TRUE(held.has_value());

  for (const auto& c : base::testing::EndedContextCases()) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithTimeout(bg_, 350ms);
    std::thread canceller;
    if (!c.deadline) canceller = std::thread([cancel = cancel] { cancel(); });
    base::Error err = store_.Set(ctx, "qov", "k", "after");
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("acquiring secrets lock: ")) << err.Message();
  }
  // Reads take no lock.
  EXPECT_EQ(*store_.Get("qov", "k"), "before");

  held->Unlock();
  ASSERT_FALSE(store_.Set(bg_, "qov", "k", "after"));
  EXPECT_EQ(*store_.Get("qov", "k"), "after");
}

TEST_F(FileStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kEach = 15;
  ASSERT_FALSE(store_.Set(bg_, "qov", "seed", "s"));
  std::vector<base::Process> writers;
  for (const char* prefix : {"project:00000000000000aa.alias:a.secret:K", "alias:b.secret:K"}) {
    base::Result<base::Process> p = base::Process::Start(
        {.path = QOV_SECRETS_WRITER, .args = {path_, prefix, std::to_string(kEach)}});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    writers.push_back(std::move(*p));
  }
  // This process writes too, interleaved with the children.
  for (int i = 0; i < kEach; ++i)
    ASSERT_FALSE(store_.Set(bg_, "qov", "alias:c.secret:K-" + std::to_string(i), "mine"));
  for (base::Process& p : writers) {
    auto [ctx, cancel] = base::WithTimeout(bg_, 60s);
    base::Result<base::ExitStatus> st = p.Wait(ctx);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Success()) << st->String();
  }
  for (const char* prefix :
       {"project:00000000000000aa.alias:a.secret:K", "alias:b.secret:K", "alias:c.secret:K"}) {
    for (int i = 0; i < kEach; ++i) {
      std::string key = std::string(prefix) + "-" + std::to_string(i);
      EXPECT_TRUE(store_.Get("qov", key).has_value()) << key;
    }
  }
  EXPECT_EQ(*store_.Get("qov", "seed"), "s");
  EXPECT_EQ(ModeOf(path_), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(base::testing::CountEntries(dir_), 2);
}

TEST(FileStorePathTest, DefaultsToTheDataDirectory) {
  config::testing::ScopedEnv data("XDG_DATA_HOME", "/data/home");
  EXPECT_EQ(DefaultFileStorePath(), "/data/home/qov/secrets.toml");
  auto given = std::make_shared<FileSecretStore>("/given/secrets.toml", logging::Logger());
  base::Context ctx = base::Context::Background().WithValue(kFileSecretStoreKey, given);
  EXPECT_EQ(ProvideFileSecretStore(ctx, logging::Logger()), given);
  EXPECT_EQ(ProvideFileSecretStore(base::Context::Background(), logging::Logger())->Path(),
            "/data/home/qov/secrets.toml");
}

}  // namespace
}  // namespace qov::secrets
