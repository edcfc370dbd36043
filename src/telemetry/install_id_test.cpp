#include "telemetry/install_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "telemetry/uuid.h"
#include "testing/base.h"

namespace qov::telemetry {
namespace {

using base::testing::TempDir;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(InstallIdTest, FirstStartCreatesAPrivateFileWithAVersion4Uuid) {
  TempDir tmp;
  std::string data = base::JoinPath({tmp.Path(), "a", "b"});  // parents are created too
  auto id = LoadOrCreateInstallID(data);
  ASSERT_TRUE(id) << id.error().Message();
  auto parsed = ParseUuid(*id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->String(), *id);  // canonical lower case
  EXPECT_EQ((*id)[14], '4');
  std::string path = base::JoinPath({data, "installation_id"});
  EXPECT_EQ(*base::ReadWholeFile(path), *id + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  EXPECT_EQ(base::testing::CountEntries(data), 1);  // no temporary file left behind

  auto again = LoadOrCreateInstallID(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

TEST(InstallIdTest, ExistingTextIsReadTrimmedAndBlankFilesAreReplaced) {
  struct Case {
    const char* content;
    const char* want;  // null: a new ID
  };
  const Case cases[] = {
      {"  0f8fad5b-d9cb-469f-a165-70867728950e \n\n", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"not a uuid", "not a uuid"},  // returned as read: the caller parses it
      {" \n\t ", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string path = base::JoinPath({tmp.Path(), "installation_id"});
    writeFile(path, c.content);
    auto id = LoadOrCreateInstallID(tmp.Path());
    ASSERT_TRUE(id) << id.error().Message();
    if (c.want) {
      EXPECT_EQ(*id, c.want);
      EXPECT_EQ(*base::ReadWholeFile(path), c.content);  // left as it was
    } else {
      EXPECT_TRUE(ParseUuid(*id)) << *id;
      EXPECT_EQ(*base::ReadWholeFile(path), *id + "\n");
    }
  }
}

TEST(InstallIdTest, Failures) {
  {
    TempDir tmp;  // the ID's path is a directory: present but unreadable
    ASSERT_EQ(mkdir(base::JoinPath({tmp.Path(), "installation_id"}).c_str(), 0700), 0);
    auto id = LoadOrCreateInstallID(tmp.Path());
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().Message().starts_with("reading installation ID: "))
        << id.error().Message();
  }
  {
    TempDir tmp;  // the data directory is a dangling symbolic link: nothing to read, no mkdir
    std::string data = base::JoinPath({tmp.Path(), "data"});
    ASSERT_EQ(symlink("/nonexistent/qov-data", data.c_str()), 0);
    auto id = LoadOrCreateInstallID(data);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().Message().starts_with("creating data directory for installation ID: "))
        << id.error().Message();
  }
  {
    TempDir tmp;  // a dangling symbolic link is in the way of the new file
    ASSERT_EQ(
        symlink("/nonexistent/qov-id", base::JoinPath({tmp.Path(), "installation_id"}).c_str()), 0);
    auto id = LoadOrCreateInstallID(tmp.Path());
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().Message().starts_with("writing installation ID: "))
        << id.error().Message();
  }
  if (geteuid() != 0) {
    TempDir tmp;  // the directory exists but cannot be written
    ASSERT_EQ(chmod(tmp.Path().c_str(), 0500), 0);
    auto id = LoadOrCreateInstallID(tmp.Path());
    chmod(tmp.Path().c_str(), 0700);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().Message().starts_with("writing installation ID: "))
        << id.error().Message();
  }
}

TEST(InstallIdTest, ConcurrentFirstStartsAgreeOnOneId) {
  for (const char* initial : {static_cast<const char*>(nullptr), "  \n"}) {
    TempDir tmp;
    std::string path = base::JoinPath({tmp.Path(), "installation_id"});
    if (initial) writeFile(path, initial);
    constexpr int kStarters = 16;
    std::vector<std::string> ids(kStarters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarters; ++i)
      threads.emplace_back([&, i] {
        auto id = LoadOrCreateInstallID(tmp.Path());
        ids[i] = id ? *id : "error: " + id.error().Message();
      });
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), 1u) << *distinct.begin();
    EXPECT_EQ(*base::ReadWholeFile(path), ids[0] + "\n");
    EXPECT_EQ(base::testing::CountEntries(tmp.Path()), 1);
  }
}

}  // namespace
}  // namespace qov::telemetry
