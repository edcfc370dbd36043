#include "registry/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/process.h"
#include "testing/base.h"
#include "testing/registry.h"

extern char** environ;

namespace qov::registry {
namespace {

using base::Error;
using base::Result;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

ServerResponse rec(std::string name, std::string version, std::string status = "") {
  ServerResponse r;
  r.server.name = std::move(name);
  r.server.version = std::move(version);
  if (!status.empty()) SetOfficialMeta(r, status, "", "", false);
  return r;
}

CacheFile sample() {
  CacheFile f;
  f.fetched_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
  f.updated_since = "2026-01-02T03:04:05Z";
  f.servers = {rec("io.example/a", "1.0.0", "active")};
  f.servers[0].server.meta = R"({"com.brimvale.qov/min-version":"2026.1"})";
  return f;
}

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(CacheTest, FileNames) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://localhost:8080/v0.1", "localhost_8080_v0.1.json"},
      {"https://localhost:8080/v0.1?page=2#top", "localhost_8080_v0.1.json"},
      {"https://user:pw@localhost:8080/v0.1", "localhost_8080_v0.1.json"},
      {"file:///srv/catalog", "_srv_catalog.json"},
      {"https://registry.example.com/v0.1/", "registry.example.com_v0.1_.json"},
      {"https://registry.example.com", "registry.example.com.json"},
      {"https://r.example/a%20b", "r.example_a b.json"},
      {"http://[::1]:8080/x", "[__1]_8080_x.json"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = CacheFilename(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
  Result<std::string> got = CacheFilename("http://a b/");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith(R"(invalid registry URL "http://a b/": parse )"));
  got = CacheFilename("http://h/a%00b");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("NUL"));
}

TEST(CacheTest, WritesAndReadsBack) {
  TempDir dir;
  std::string path = dir.Path() + "/r.json";
  ASSERT_FALSE(WriteCacheFile(base::Context(), path, sample()));

  Result<std::optional<CacheFile>> got = ReadCacheFile(base::Context(), path);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, sample());

  // Owner-only file and lock file; no temporary file left behind.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(base::testing::CountEntries(dir.Path()), 2);

  // A later write replaces the whole file.
  CacheFile next = sample();
  next.servers.push_back(rec("io.example/b", "2.0.0"));
  ASSERT_FALSE(WriteCacheFile(base::Context(), path, next));
  got = ReadCacheFile(base::Context(), path);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->servers.size(), 2u);
}

TEST(CacheTest, AFailedRenameKeepsTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  // A directory in the target's place cannot be renamed over.
  const std::string path = dir.Path() + "/r.json";
  ASSERT_FALSE(base::MkdirAll(path + "/kept", 0700));
  Error err = WriteCacheFile(base::Context(), path, sample());
  EXPECT_THAT(err.Message(), HasSubstr("rename " + path + ".tmp."));
  EXPECT_EQ(base::testing::CountEntries(path), 1);
  // The directory and the lock file only.
  EXPECT_EQ(base::testing::CountEntries(dir.Path()), 2);
}

TEST(CacheTest, MissingFileOrDirectory) {
  TempDir dir;
  testing::LogCapture logs;
  Result<std::optional<CacheFile>> got = ReadCacheFile(base::Context(), dir.Path() + "/none.json");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(logs.Records().empty());

  Error err = WriteCacheFile(base::Context(), dir.Path() + "/gone/r.json", sample());
  EXPECT_THAT(err.Message(), HasSubstr("no such file or directory"));

  // Other read errors are returned.
  got = ReadCacheFile(base::Context(), dir.Path());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("not a regular file (a directory)"));
}

TEST(CacheTest, CorruptFilesAreDeletedAndReadAsNoCache) {
  Result<std::string> valid = EncodeCacheFile(sample());
  ASSERT_TRUE(valid);
  struct Case {
    std::string text;
    std::string error;  // empty: valid, kept
  } cases[] = {
      {R"({"fetched_at":"2026-01-02T03:04:05Z","updated_since":"","servers":[],"extra":1})",
       R"(unknown key "extra")"},
      {R"({"servers":[{"server":{"name":"a","version":"1","foo":1},"_meta":null}]})",
       R"(servers[0].server: unknown key "foo")"},
      {*valid + *valid, "registry: unexpected trailing data after cache object"},
      {"garbage", "parse error"},
      {"", "parse error"},
      // A time the clock cannot hold is refused, not overflowed.
      {R"({"fetched_at":"0001-01-01T00:00:00Z","updated_since":"","servers":[]})",
       "is not an RFC 3339 time"},
      {R"({"fetched_at":"9999-12-31T23:59:59Z","updated_since":"","servers":[]})",
       "is not an RFC 3339 time"},
      {R"({"servers":[{"server":{"name":"a","version":"1"},"_meta":{"extra":{"any":1}}}]})", ""},
      {*valid + "\n  \n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Path() + "/r.json";
    writeText(path, c.text);
    testing::LogCapture logs;
    Result<std::optional<CacheFile>> got = ReadCacheFile(base::Context(), path, logs.Logger());
    ASSERT_TRUE(got) << c.text;
    if (c.error.empty()) {
      EXPECT_TRUE(*got) << c.text;
      EXPECT_TRUE(exists(path));
      EXPECT_TRUE(logs.Records().empty());
      continue;
    }
    EXPECT_FALSE(*got) << c.text;
    EXPECT_FALSE(exists(path)) << c.text;
    auto warns = logs.WithMessage("deleting corrupt cache file");
    ASSERT_EQ(warns.size(), 1u) << c.text;
    EXPECT_EQ(warns[0]["level"], "WARN");
    EXPECT_EQ(warns[0]["path"], path);
    EXPECT_THAT(warns[0]["error"].get<std::string>(), HasSubstr(c.error)) << c.text;
  }
}

TEST(CacheTest, CorruptFileWhoseLockIsHeldIsLeftForRefetch) {
  TempDir dir;
  std::string path = dir.Path() + "/r.json";
  writeText(path, "{corrupt");
  Result<base::FileLock> held = base::FileLock::TryLock(path + ".lock");
  ASSERT_TRUE(held) << held.error().Message();

  testing::LogCapture logs;
  // The caller's context ends the lock wait early; the full budget is 5 s.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  Result<std::optional<CacheFile>> got = ReadCacheFile(ctx, path, logs.Logger());
  cancel();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(exists(path));
  auto warns = logs.WithMessage("corrupt cache: lock unavailable, leaving file for re-fetch");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["path"], path);
  EXPECT_EQ(warns[0]["error"], "context deadline exceeded");
  EXPECT_TRUE(logs.WithMessage("deleting corrupt cache file").empty());

  // A writer that cannot get the lock leaves the old content and no temporary file.
  auto [wctx, wcancel] = base::WithTimeout(base::Context(), 200ms);
  Error err = WriteCacheFile(wctx, path, sample());
  wcancel();
  EXPECT_TRUE(Is(err, base::kErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(*base::ReadWholeFile(path), "{corrupt");
  EXPECT_EQ(base::testing::CountEntries(dir.Path()), 2);
}

TEST(CacheTest, CorruptFileReplacedBeforeTheLockIsKept) {
  TempDir dir;
  std::string path = dir.Path() + "/r.json";
  writeText(path, "{corrupt");
  Result<base::FileLock> held = base::FileLock::TryLock(path + ".lock");
  ASSERT_TRUE(held);

  // Tells when the reader has finished its first read.
  base::UniqueFd notify(inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(notify.Valid());
  ASSERT_GE(inotify_add_watch(notify.Get(), path.c_str(), IN_CLOSE_NOWRITE), 0);

  testing::LogCapture logs;
  Result<std::optional<CacheFile>> got = std::optional<CacheFile>();
  std::thread reader([&] { got = ReadCacheFile(base::Context(), path, logs.Logger()); });
  pollfd pfd{notify.Get(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);

  // Another writer's rename lands while the reader waits for the lock.
  Result<std::string> valid = EncodeCacheFile(sample());
  writeText(path + ".new", *valid);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  held->Unlock();
  reader.join();

  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, sample());
  EXPECT_EQ(*base::ReadWholeFile(path), *valid);
  EXPECT_TRUE(logs.WithMessage("deleting corrupt cache file").empty());
}

// Run by CacheTest.TwoProcessesRefreshingAtOnce in child processes: refreshes the cache
// file many times (read, merge, write), checking that no read ever finds it corrupt.
TEST(CacheChild, RefreshesRepeatedly) {
  const char* path = std::getenv("QOV_CACHE_CHILD_PATH");
  const char* id = std::getenv("QOV_CACHE_CHILD_ID");
  if (!path || !id) GTEST_SKIP() << "runs as a child of TwoProcessesRefreshingAtOnce";
  bool written = false;
  for (int i = 0; i < 100; ++i) {
    testing::LogCapture logs;
    Result<std::optional<CacheFile>> got = ReadCacheFile(base::Context(), path, logs.Logger());
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(logs.Records().empty()) << "a read found a corrupt file";
    if (written) {
      ASSERT_TRUE(*got) << "the file vanished";
    }
    CacheFile file = got->value_or(CacheFile{});
    std::vector<ServerResponse> listed = {rec(std::string("io.example/") + id, std::to_string(i))};
    file.servers = MergeCacheEntries(std::move(file.servers), listed);
    file.updated_since = std::string(id) + "-" + std::to_string(i);
    ASSERT_FALSE(WriteCacheFile(base::Context(), path, file));
    written = true;
  }
}

TEST(CacheTest, TwoProcessesRefreshingAtOnce) {
  TempDir dir;
  std::string path = dir.Path() + "/r.json";
  std::vector<base::Process> children;
  for (const char* id : {"one", "two"}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QOV_CACHE_CHILD_PATH=" + path);
    env.push_back(std::string("QOV_CACHE_CHILD_ID=") + id);
    Result<base::Process> p =
        base::Process::Start({.path = "/proc/self/exe",
                              .args = {"--gtest_filter=CacheChild.RefreshesRepeatedly"},
                              .env = env});
    ASSERT_TRUE(p) << p.error().Message();
    children.push_back(std::move(*p));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  for (base::Process& p : children) {
    Result<base::ExitStatus> st = p.Wait(ctx);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(st->Success()) << st->String();
  }
  cancel();
  Result<std::optional<CacheFile>> got = ReadCacheFile(base::Context(), path);
  ASSERT_TRUE(got && *got);
  EXPECT_THAT((*got)->updated_since, ::testing::EndsWith("-99"));
  EXPECT_EQ(base::testing::CountEntries(dir.Path()), 2) << "only the cache and its lock remain";
}

std::string names(const std::vector<ServerResponse>& records) {
  std::string out;
  for (const auto& r : records)
    out += (out.empty() ? "" : " ") + r.server.name + "@" + r.server.version +
           (r.server.title.empty() ? "" : "/" + r.server.title);
  return out;
}

TEST(CacheTest, MergesIncrementalListings) {
  const std::vector<ServerResponse> cached = {rec("A", "1.0"), rec("B", "1.0"), rec("C", "1.0")};
  ServerResponse changed = rec("B", "1.0", "deprecated");
  changed.server.title = "new";
  struct Case {
    const char* name;
    std::vector<ServerResponse> listed;
    const char* want;
  } cases[] = {
      {"delete the middle", {rec("B", "1.0", "deleted")}, "A@1.0 C@1.0"},
      {"delete the first: the last moves in", {rec("A", "1.0", "deleted")}, "C@1.0 B@1.0"},
      {"delete the last", {rec("C", "1.0", "deleted")}, "A@1.0 B@1.0"},
      {"a new version is appended", {rec("B", "2.0")}, "A@1.0 B@1.0 C@1.0 B@2.0"},
      {"a changed version is replaced in place", {changed}, "A@1.0 B@1.0/new C@1.0"},
      {"deleting what is not cached", {rec("D", "1.0", "deleted")}, "A@1.0 B@1.0 C@1.0"},
      {"no official metadata counts as active", {rec("D", "1.0")}, "A@1.0 B@1.0 C@1.0 D@1.0"},
      {"added then deleted in one listing",
       {rec("D", "1.0"), rec("D", "1.0", "deleted")},
       "A@1.0 B@1.0 C@1.0"},
      {"moved record still indexed",
       {rec("A", "1.0", "deleted"), rec("C", "1.0", "deleted")},
       "B@1.0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names(MergeCacheEntries(cached, c.listed)), c.want) << c.name;

  std::vector<ServerResponse> merged =
      MergeCacheEntries(cached, std::vector<ServerResponse>{changed});
  EXPECT_EQ(merged[1].meta, changed.meta) << "the listed record's _meta replaces the cached one";
}

}  // namespace
}  // namespace qov::registry
