/*
 * Drives the dashboard store through its public operations on a real project directory and checks
 * both the returned error and what is left on disk. File-system steps are made to fail, block or
 * report by replacing functions in the project's options before its service is built; a test that
 * already has a service drops it first, so that the next one picks up the change. The section
 * tests hold the lock file or the semaphore and check which wait gives up. The process tests start
 * this same binary again with a filter for one StoreChild test, pass it parameters in the
 * environment, and read back the files it writes. An Error that tests false means success, so
 * ASSERT_FALSE on a call expects it to work.
 */
#include "dashboard/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "base/check.h"
#include "base/file_lock.h"
#include "base/format.h"
#include "base/process.h"
#include "base/signal.h"
#include "base/strings.h"
#include "dashboard/testing.h"
#include "telemetry/uuid.h"
#include "testing/base.h"
#include "testing/telemetry.h"

// The environment of this process, an array ended by a null pointer; startChild copies it for its
// children.
extern char** environ;

namespace qov::dashboard {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::Project;
using ::testing::StartsWith;

// Carries no deadline of its own; tests that need a bounded wait derive a context from it with
// WithTimeout.
const base::Context kCtx;

// The exact bytes Create writes as the entry file: lines of 32, 35 and 2 bytes with their
// newlines, 69 in all.
constexpr std::string_view kSkeleton =
    "export default function App() {\n  return <div>New dashboard</div>;\n}\n";

// The permission bits, including set-id and sticky, without the file type. A path that cannot be
// read gives 0, which fails every comparison with a mode expected here.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A missing dashboards directory counts as an empty list, not as an error, and a read must not
// create .qov merely to have a place for its lock file.
TEST(Store, ListOnAFreshProjectCreatesNothing) {
  Project p;
  Result<std::vector<Listing>> rows = p.Svc().List(kCtx);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(p.Exists(p.Root() + "/.qov")) << "not even the lock file";
}

TEST(Store, CreateWritesTheRecordAndTheSkeleton) {
  Project p;
  // The id and the capital in the type are there to be replaced: the stored record gets a fresh id
  // and the type in lower case.
  Metadata md{.name = "sales", .id = "given", .title = "Sales", .type = "Dashboard"};
  ASSERT_FALSE(p.Svc().Create(kCtx, md));
  EXPECT_EQ(md.id, "given") << "the caller's record is not changed";
  Result<Metadata> got = LoadMetadata(p.Dash("sales"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->schema_version, "1");
  EXPECT_EQ(got->runtime_version, "1");
  EXPECT_EQ(got->type, "dashboard");
  // The declaration is present but empty. An absent one would mark the dashboard as pre-manifest,
  // and Duplicate would then refuse it.
  EXPECT_EQ(got->requirements, Requirements{});
  EXPECT_TRUE(telemetry::ParseUuid(got->id)) << got->id;
  EXPECT_NE(got->id, "given");
  EXPECT_EQ(got->id, base::ToLowerAscii(got->id));
  EXPECT_EQ(p.Read(p.Dash("sales") + "/App.jsx"), kSkeleton);
  EXPECT_EQ(kSkeleton.size(), 69u);
  EXPECT_EQ(modeOf(p.Dash("sales") + "/App.jsx"), 0600);
  EXPECT_EQ(modeOf(p.Dash("sales") + "/dashboard.json"), 0600);
  EXPECT_EQ(modeOf(p.Dash("sales")), 0750);
  EXPECT_TRUE(p.Exists(p.Root() + "/.qov/dashboards.lock"));
  EXPECT_THAT(p.Read(p.Root() + "/.qov/.gitignore"), HasSubstr("/*.lock"));
  EXPECT_EQ(base::testing::CountEntries(p.Dash("sales")), 2) << "no temporary file is left";

  // The skeleton goes into the file the record names as its entry; the first record named none and
  // got App.jsx.
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "main", .entry = "main.jsx"}));
  EXPECT_EQ(p.Read(p.Dash("main") + "/main.jsx"), kSkeleton);
}

TEST(Store, CreateRefusals) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "taken", .title = "Original"}));
  // Kept to prove that the refused create of the same name leaves the existing record unchanged to
  // the byte.
  const std::string before = p.Read(p.Dash("taken") + "/dashboard.json");
  struct Case {
    const char* name;
    Metadata md;
    const Error& sentinel;
    std::string want;
  } cases[] = {
      {"empty name", Metadata{}, kErrValidation, "validation error: name must not be empty"},
      {"upper case", Metadata{.name = "Sales"}, kErrValidation,
       "validation error: name \"Sales\" must match [a-z0-9-]"},
      {"path", Metadata{.name = "../x"}, kErrValidation,
       "validation error: name \"../x\" must match [a-z0-9-]"},
      {"taken", Metadata{.name = "taken", .title = "New"}, kErrAlreadyExists,
       "dashboard already exists: \"taken\""},
      {"entry outside", Metadata{.name = "e", .entry = "../../evil.jsx"}, kErrValidation,
       "validation error: entry \"../../evil.jsx\" must be a filename in the dashboard "
       "directory, with no path separators"},
  };
  for (const Case& c : cases) {
    Error err = p.Svc().Create(kCtx, c.md);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_TRUE(base::Is(err, c.sentinel)) << c.name;
  }
  EXPECT_EQ(p.Read(p.Dash("taken") + "/dashboard.json"), before);
  // A valid name with a bad entry must leave no directory behind.
  EXPECT_FALSE(p.Exists(p.Dash("e")));
}

// The metadata write has already succeeded when the third sync fails, so Create has to undo
// finished work rather than just stop early.
TEST(Store, CreateRemovesItsDirectoryWhenAStepFails) {
  Project p;
  int syncs = 0;
  p.options.fsync_dir = [&](const std::string& dir) -> Error {
    // The metadata write and the dashboard directory sync succeed; the dashboards
    // directory sync fails.
    if (++syncs == 3) return base::Errorf("fsync dir {}: sync: input/output error", dir);
    return base::SyncDir(dir);
  };
  Error err = p.Svc().Create(kCtx, Metadata{.name = "x"});
  EXPECT_THAT(err.Message(), HasSubstr("sync: input/output error"));
  EXPECT_FALSE(p.Exists(p.Dash("x")));
}

TEST(Store, WriteFailureKeepsTheOldFileAndLeavesNoTemporary) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a", .title = "Old"}));
  const std::string before = p.Read(p.Dash("a") + "/dashboard.json");
  // Drops the service that did the setup, so that the next Svc() call works with the rename
  // function set below.
  p.service.reset();
  // The rename is the step that puts the new record in place. Failing it leaves a finished
  // temporary file, which the store has to remove while the old record stays.
  p.options.rename_path = [](const base::Context&, const std::string&, const std::string&) {
    return base::Error::New("rename refused");
  };
  Error err = p.Svc().UpdateMetadata(kCtx, "a", MetadataUpdate{.title = "New"});
  EXPECT_EQ(err.Message(), "writing dashboard metadata: renaming temp file: rename refused");
  EXPECT_EQ(p.Read(p.Dash("a") + "/dashboard.json"), before);
  // The two entries are dashboard.json and the skeleton; a leftover temporary file would be a
  // third.
  EXPECT_EQ(base::testing::CountEntries(p.Dash("a")), 2);
}

TEST(Store, TheWrittenFileIsAlways0600) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a"}));
  // Loosens the mode first: the update replaces the file with a new one, and the old file's mode
  // must not carry over to it.
  ASSERT_EQ(::chmod((p.Dash("a") + "/dashboard.json").c_str(), 0644), 0);
  ASSERT_FALSE(p.Svc().UpdateMetadata(kCtx, "a", MetadataUpdate{.title = "x"}));
  EXPECT_EQ(modeOf(p.Dash("a") + "/dashboard.json"), 0600);
}

TEST(Store, AnUnwritableDirectoryKeepsTheOldFile) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a", .title = "Old"}));
  const std::string before = p.Read(p.Dash("a") + "/dashboard.json");
  // Root writes anywhere: the update runs as an unprivileged owner of the project.
  ASSERT_TRUE(base::testing::ChownTree(p.Root(), base::testing::kUnprivilegedUid,
                                       base::testing::kUnprivilegedGid));
  // Without write permission on the directory no file can be created in it, although the record
  // inside can still be read. The update therefore fails at its temporary file, before the old
  // record is touched.
  ASSERT_EQ(::chmod(p.Dash("a").c_str(), 0550), 0);
  const std::string got = base::testing::RunUnprivileged(
      [&] { return p.Svc().UpdateMetadata(kCtx, "a", MetadataUpdate{.title = "New"}).Message(); });
  ASSERT_EQ(::chmod(p.Dash("a").c_str(), 0750), 0);
  // The message carries the name pattern with its asterisk, not a generated name, so the whole
  // text can be compared.
  EXPECT_EQ(got, "writing dashboard metadata: creating temp file: createtemp " + p.Dash("a") +
                     "/.dashboard-*.json: permission denied");
  EXPECT_EQ(p.Read(p.Dash("a") + "/dashboard.json"), before);
  EXPECT_EQ(base::testing::CountEntries(p.Dash("a")), 2);
}

TEST(Store, ALockThatCannotBeReleasedIsLoggedAndTheChangeStands) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a", .title = "Old"}));
  p.service.reset();
  auto logs = std::make_shared<telemetry::testing::CaptureHandler>();
  p.options.logger = logging::Logger(logs);
  // The same path as .qov/dashboards.lock: the lock file lies beside the dashboards directory, not
  // in it.
  const std::string lock_path = p.Dashboards() + ".lock";
  // Runs inside the section: the descriptor under the lock is closed behind its back.
  p.options.rename_path = [&](const base::Context&, const std::string& from,
                              const std::string& to) {
    // Searches this process's descriptors above the standard three for the one open on the lock
    // file. Unused numbers make readlink return -1 and are passed over; the length is used because
    // readlink does not terminate its result.
    for (int fd = 3; fd < 1024; ++fd) {
      char target[4096];
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, n) == lock_path) ::close(fd);
    }
    // The real rename still runs, so the new record is in place before the store tries to release
    // its lock.
    return base::Rename(from, to);
  };
  // By the time the release fails the record has been replaced, so the update must report success
  // and leave the failed unlock to a warning. Returning an error would tell the caller that
  // nothing had changed.
  ASSERT_FALSE(p.Svc().UpdateMetadata(kCtx, "a", MetadataUpdate{.title = "New"}));
  auto warned = logs->WithMessage("failed to release dashboards file lock");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);
  EXPECT_EQ(telemetry::testing::AttrText(warned[0], "path"), lock_path);
  EXPECT_EQ(telemetry::testing::AttrText(warned[0], "error"),
            "flock " + lock_path + ": bad file descriptor");
  Result<Metadata> got = LoadMetadata(p.Dash("a"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "New");
}

TEST(Store, TheTemporaryFileIsAHiddenDashboardJSON) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a", .title = "Old"}));
  p.service.reset();
  std::string renamed;
  p.options.rename_path = [&](const base::Context&, const std::string& from,
                              const std::string& to) {
    renamed = from;
    return base::Rename(from, to);
  };
  ASSERT_FALSE(p.Svc().UpdateMetadata(kCtx, "a", MetadataUpdate{.title = "New"}));
  // The temporary file has to be in the dashboard's own directory: a rename is atomic only within
  // one file system.
  EXPECT_EQ(base::DirName(renamed), p.Dash("a"));
  const std::string name = base::BaseName(renamed);
  // The six X's stand for the generated characters, so only the length is compared: 11 for the
  // prefix, 6 generated and 5 for the suffix make 22.
  EXPECT_TRUE(name.starts_with(".dashboard-") && name.ends_with(".json") &&
              name.size() == std::string_view(".dashboard-XXXXXX.json").size())
      << name;
}

TEST(Store, DeleteRemovesTheDirectoryAndThumbnail) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a"}));
  // A file in a subdirectory makes the delete recurse; removing top-level files alone would leave
  // the directory in place.
  p.Write(p.Dash("a") + "/sub/x.js", "x");
  // The thumbnail is kept outside the dashboard under the dashboard's name, so it has to be
  // removed separately, or a later dashboard of that name would find it.
  p.Write(p.Root() + "/.qov/cache/thumbnails/a.png", "png");
  ASSERT_FALSE(p.Svc().Delete(kCtx, "a"));
  EXPECT_FALSE(p.Exists(p.Dash("a")));
  EXPECT_FALSE(p.Exists(p.Root() + "/.qov/cache/thumbnails/a.png"));
  // Deleting a dashboard that is already gone is an error, not a silent success.
  Error err = p.Svc().Delete(kCtx, "a");
  EXPECT_EQ(err.Message(), "dashboard not found: \"a\"");
  EXPECT_TRUE(base::Is(err, kErrNotFound));
}

TEST(Store, RenameMovesTheDirectoryAndRenamesTheRecord) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a", .title = "T"}));
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "b"}));
  // Read before the move: a rename keeps the dashboard's identity, whereas Duplicate gives the
  // copy a new one.
  const std::string id = LoadMetadata(p.Dash("a"))->id;
  p.Write(p.Root() + "/.qov/cache/thumbnails/a.png", "png");

  EXPECT_EQ(p.Svc().Rename(kCtx, "a", "b").Message(), "dashboard already exists: \"b\"");
  // A rename to the same name gets no special treatment; the target exists, so it is refused like
  // any other taken name.
  EXPECT_EQ(p.Svc().Rename(kCtx, "a", "a").Message(), "dashboard already exists: \"a\"");
  EXPECT_EQ(p.Svc().Rename(kCtx, "zz", "c").Message(), "dashboard not found: \"zz\"");
  EXPECT_EQ(p.Svc().Rename(kCtx, "a", "C").Message(),
            "validation error: name \"C\" must match [a-z0-9-]");

  ASSERT_FALSE(p.Svc().Rename(kCtx, "a", "c"));
  EXPECT_FALSE(p.Exists(p.Dash("a")));
  Result<Metadata> md = LoadMetadata(p.Dash("c"));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->name, "c");
  EXPECT_EQ(md->id, id);
  EXPECT_EQ(md->title, "T");
  EXPECT_FALSE(p.Exists(p.Root() + "/.qov/cache/thumbnails/a.png"));
  // The thumbnail is dropped and not moved to the new name.
  EXPECT_FALSE(p.Exists(p.Root() + "/.qov/cache/thumbnails/c.png"));
}

TEST(Store, RenameKeepsAPreManifestDashboardPreManifest) {
  Project p;
  // Written by hand, because Create always stores a schema version and a declaration, and this
  // record must have neither.
  p.Write(p.Dash("old") + "/dashboard.json", R"({"name":"old","title":"Legacy"})");
  ASSERT_FALSE(p.Svc().Rename(kCtx, "old", "new"));
  Result<Metadata> md = LoadMetadata(p.Dash("new"));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->name, "new");
  // Rename rewrites the record to change its name. Filling in a schema version or an empty
  // declaration while doing so would silently turn the dashboard into an upgraded one.
  EXPECT_EQ(md->schema_version, "");
  EXPECT_EQ(md->requirements, std::nullopt);
}

TEST(Store, ListShowsEveryDashboardDirectoryByItsDirectoryName) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "b"}));
  // The record disagrees with its directory. The row keeps the directory name "a", while the
  // metadata shows "other" as stored.
  p.Write(p.Dash("a") + "/dashboard.json", R"({"name":"other"})");
  p.Write(p.Dash("broken") + "/dashboard.json", R"({"title":null})");
  // A directory without a dashboard.json is not a dashboard and gets no row, unlike "broken",
  // whose file exists but cannot be parsed.
  p.Write(p.Dash("nofile") + "/App.jsx", "x");
  p.Write(p.Dash("plain-file"), "x");
  // The link leads to a real dashboard and is still left out; following it would list "b" twice.
  ASSERT_EQ(::symlink(p.Dash("b").c_str(), p.Dash("link").c_str()), 0);
  Result<std::vector<Listing>> rows = p.Svc().List(kCtx);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].name, "a");
  ASSERT_TRUE((*rows)[0].metadata);
  EXPECT_EQ((*rows)[0].metadata->name, "other");
  EXPECT_EQ((*rows)[1].name, "b");
  EXPECT_EQ((*rows)[2].name, "broken");
  // One bad record does not fail the listing: its row has no metadata and carries the reason in
  // load_err.
  EXPECT_FALSE((*rows)[2].metadata);
  EXPECT_EQ((*rows)[2].load_err.Message(), "invalid dashboard.json: title must be a string");
}

TEST(Store, ListHidesTheCauseOfAnUnreadableFile) {
  Project p;
  p.Write(p.Dash("secret") + "/dashboard.json", "{}");
  // Root reads any file: the listing runs as an unprivileged owner of the project.
  ASSERT_TRUE(base::testing::ChownTree(p.Root(), base::testing::kUnprivilegedUid,
                                       base::testing::kUnprivilegedGid));
  // Mode 0 denies the file even to its owner, once that owner is not root.
  ASSERT_EQ(::chmod((p.Dash("secret") + "/dashboard.json").c_str(), 0), 0);
  // Obtained before the switch to the unprivileged user, so that only the listing runs under it.
  Service& svc = p.Svc();
  // Reports the first failed check as text; an empty string means that all of them held.
  const std::string got = base::testing::RunUnprivileged([&]() -> std::string {
    Result<std::vector<Listing>> rows = svc.List(kCtx);
    if (!rows) return "list failed: " + rows.error().Message();
    if (rows->size() != 1) return "rows: " + std::to_string(rows->size());
    // Compares with the sentinel itself rather than through base::Is, which an error wrapped
    // around it would also pass. The row must not reveal the cause.
    if (!(*rows)[0].load_err.SameAs(kErrUnreadableMetadata))
      return "load_err: " + (*rows)[0].load_err.Message();
    return "";
  });
  EXPECT_EQ(got, "");
}

TEST(Store, DuplicateCopiesTheTreeWithAFreshIdentity) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a", .title = "Sales", .tags = {"t"}}));
  p.Write(p.Dash("a") + "/components/Kpi.jsx", "export const Kpi = 1;\n");
  // A mode other than the 0600 the store gives its own files, so that the check on the copy shows
  // the mode was carried over.
  ASSERT_EQ(::chmod((p.Dash("a") + "/components/Kpi.jsx").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("components/Kpi.jsx", (p.Dash("a") + "/Kpi.jsx").c_str()), 0);
  p.Write(p.Root() + "/.qov/cache/thumbnails/a.png", "png");
  Result<std::vector<std::string>> files = p.Svc().Duplicate(kCtx, "a", "b");
  ASSERT_TRUE(files) << files.error().Message();
  // Top-level names only, sorted: the link counts as a file, and the components directory is left
  // out although its contents are copied.
  EXPECT_EQ(*files, (std::vector<std::string>{"App.jsx", "Kpi.jsx", "dashboard.json"}));
  Result<Metadata> src = LoadMetadata(p.Dash("a"));
  Result<Metadata> copy = LoadMetadata(p.Dash("b"));
  ASSERT_TRUE(src && copy);
  EXPECT_EQ(copy->name, "b");
  EXPECT_EQ(copy->title, "Sales (copy)");
  EXPECT_NE(copy->id, src->id);
  EXPECT_EQ(copy->tags, src->tags);
  EXPECT_EQ(copy->schema_version, "1");
  EXPECT_EQ(p.Read(p.Dash("b") + "/components/Kpi.jsx"), "export const Kpi = 1;\n");
  EXPECT_EQ(modeOf(p.Dash("b") + "/components/Kpi.jsx"), 0640);
  // Zero-filled and read with one byte to spare, because readlink writes no terminator and the
  // comparison below needs one.
  char target[256] = {};
  ASSERT_GT(::readlink((p.Dash("b") + "/Kpi.jsx").c_str(), target, sizeof target - 1), 0)
      << "a link inside the dashboard stays a link";
  EXPECT_STREQ(target, "components/Kpi.jsx");
  EXPECT_FALSE(p.Exists(p.Root() + "/.qov/cache/thumbnails/b.png"));
}

// The target has to be judged by where the link really leads. From a/sub, "up/../other/secret.txt"
// reads as a path below sub, yet up leads to a, the next ".." to the dashboards directory, and the
// link ends at the other dashboard's secret.txt.
TEST(Store, DuplicateRefusesALinkOutOfTheDashboard) {
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"absolute", "/etc/passwd"},
      {"climbs out", "../../other/secret.txt"},
      {"climbs out on a detour", "../sub/../../../other/secret.txt"},
      {"climbs out through another link", "up/../other/secret.txt"},
  };
  for (const Case& c : cases) {
    Project p;
    ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a"}));
    // Makes the direct climb and the one through the other link reach a real file. The detour ends
    // one level higher, at .qov/other, where nothing exists, and must be refused all the same.
    p.Write(p.Dash("other") + "/secret.txt", "secret");
    p.Write(p.Dash("a") + "/sub/keep.js", "x");
    // sub/up names the dashboard itself, so a ".." after it leaves the dashboard while
    // the text of the target does not.
    ASSERT_EQ(::symlink("..", (p.Dash("a") + "/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink(c.target.c_str(), (p.Dash("a") + "/sub/data.txt").c_str()), 0);
    Result<std::vector<std::string>> files = p.Svc().Duplicate(kCtx, "a", "b");
    ASSERT_FALSE(files) << c.name;
    EXPECT_TRUE(base::Is(files.error(), kErrValidation)) << c.name;
    // The link is named relative to the dashboard and its target is quoted as written, not as
    // resolved.
    EXPECT_EQ(files.error().Message(),
              "copying dashboard directory: validation error: symbolic link \"sub/data.txt\" "
              "points outside the dashboard (to " +
                  base::Quote(c.target) +
                  "); only relative links to files inside the dashboard are copied")
        << c.name;
    EXPECT_FALSE(p.Exists(p.Dash("b"))) << c.name << ": nothing half-copied stays";
  }
}

// Opening a FIFO for reading blocks until a writer appears. The copy must therefore look at the
// type before it opens anything, or it would hang while holding the section.
TEST(Store, DuplicateRefusesAFifoRatherThanWaitingOnIt) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a"}));
  ASSERT_EQ(::mkfifo((p.Dash("a") + "/pipe").c_str(), 0600), 0);
  Result<std::vector<std::string>> files = p.Svc().Duplicate(kCtx, "a", "b");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(), "copying dashboard directory: copying " +
                                         base::Quote(p.Dash("a") + "/pipe") +
                                         ": not a regular file, directory or symbolic link");
  EXPECT_FALSE(p.Exists(p.Dash("b")));
}

TEST(Store, DuplicateRefusals) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a"}));
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "b"}));
  // Has no schema version or declaration, which makes it a pre-manifest dashboard: readable, but
  // not to be duplicated.
  p.Write(p.Dash("old") + "/dashboard.json", R"({"name":"old"})");
  p.Write(p.Dash("bad") + "/dashboard.json", R"({"tags":[1]})");
  // The directory exists without a dashboard.json, so it is answered as not found, just like a
  // name with no directory.
  p.Write(p.Dash("nofile") + "/App.jsx", "x");
  struct Case {
    const char* from;
    const char* to;
    const Error& sentinel;
    std::string want;
  } cases[] = {
      {"old", "new", kErrPredatesManifest,
       "dashboard predates the requirements manifest: \"old\" cannot be duplicated until "
       "ui_builder__update_dashboard upgrades it"},
      {"a", "b", kErrAlreadyExists, "dashboard already exists: \"b\""},
      {"zz", "new", kErrNotFound, "dashboard not found: \"zz\""},
      {"nofile", "new", kErrNotFound, "dashboard not found: \"nofile\""},
      {"bad", "new", kErrInvalidDashboardJson, "invalid dashboard.json: tags[0] must be a string"},
      {"a", "", kErrValidation, "validation error: name must not be empty"},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> r = p.Svc().Duplicate(kCtx, c.from, c.to);
    ASSERT_FALSE(r) << c.from;
    EXPECT_EQ(r.error().Message(), c.want) << c.from;
    EXPECT_TRUE(base::Is(r.error(), c.sentinel)) << c.from;
  }
  // None of the refused copies aimed at "new" may leave a directory there.
  EXPECT_FALSE(p.Exists(p.Dash("new")));
}

// --- the section -------------------------------------------------------------------

TEST(StoreSection, GivesUpOnTheLockFileAtTheDeadline) {
  Project p;
  p.options.file_lock_wait = 200ms;
  // The lock file can be created only in an existing directory, and no store operation has made
  // .qov yet.
  ASSERT_FALSE(base::MkdirAll(p.Root() + "/.qov", 0750));
  // flock locks belong to the open file description, so this holder excludes the
  // service as another process would.
  Result<base::FileLock> held = base::FileLock::TryLock(p.Root() + "/.qov/dashboards.lock");
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  Error err = p.Svc().Create(kCtx, Metadata{.name = "a"});
  EXPECT_EQ(err.Message(), "acquiring dashboards file lock: context deadline exceeded");
  EXPECT_TRUE(base::Is(err, base::kErrDeadlineExceeded));
  // The store must go on trying for the whole bound, about four rounds at 50 ms each, and not give
  // up at the first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(p.Exists(p.Dash("a")));
  held->Unlock();
  // The same service succeeds once the file is free, so the failed attempt also gave back the
  // semaphore. Otherwise this call would wait without end, as kCtx has no deadline.
  EXPECT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a"}));
}

TEST(StoreSection, ACallerWaitingForTheSemaphoreGivesUpWithItsContext) {
  Project p;
  ASSERT_FALSE(p.Svc().Create(kCtx, Metadata{.name = "a"}));
  p.service.reset();
  base::Signal entered, leave;
  // Stops List inside its section: entered tells the test that the semaphore is taken, and leave
  // lets the listing go on.
  p.options.dir_reader = [&](const std::string& dir) {
    entered.Close();
    (void)leave.Wait(base::Context());
    return ReadDirSorted(dir);
  };
  std::thread holder([&] { (void)p.Svc().List(kCtx); });
  // Keeps the test from hanging if the listing never reaches the reader.
  auto [wait_ctx, wait_cancel] = base::WithTimeout(kCtx, 10s);
  ASSERT_FALSE(entered.Wait(wait_ctx));
  auto [ctx, cancel] = base::WithTimeout(kCtx, 100ms);
  Error err = p.Svc().Delete(ctx, "a");
  // The text tells the two waits apart: this one ended at the semaphore, while a timeout on the
  // lock file says "dashboards file lock".
  EXPECT_EQ(err.Message(), "acquiring dashboard lock: context deadline exceeded");
  // Has to come before the join, since the holder waits for this signal without a deadline.
  leave.Close();
  holder.join();
  EXPECT_TRUE(p.Exists(p.Dash("a")));
}

// --- two processes -------------------------------------------------------------------

constexpr int kSharedNames = 40;

// Run by the test below in child processes: creates, renames and deletes dashboards of
// shared names in the project named by the environment and writes one line per call.
TEST(StoreChild, CreatesAndRenamesSharedNames) {
  const char* project = std::getenv("QOV_DASH_CHILD_PROJECT");
  const char* id = std::getenv("QOV_DASH_CHILD_ID");
  // In an ordinary run the variables are unset and the test skips itself; it does its work only as
  // a child process.
  if (!project || !id) GTEST_SKIP() << "run by TwoProcessesCreatingAndRenaming";
  // Each child has a Service of its own and so a semaphore of its own, which leaves the lock file
  // as the only thing ordering the two processes.
  Service svc(Project::Options(project));
  std::ofstream out(std::string(project) + "/result-" + id);
  // Reduces the outcomes a race can legitimately produce to one word each; anything else keeps its
  // message and fails the parent's checks.
  auto outcome = [](const Error& err) -> std::string {
    if (!err) return "ok";
    if (base::Is(err, kErrAlreadyExists)) return "exists";
    if (base::Is(err, kErrNotFound)) return "missing";
    return "error " + err.Message();
  };
  for (int i = 0; i < kSharedNames; ++i) {
    std::string name = "shared-" + std::to_string(i);
    out << "create " << name << " "
        << outcome(svc.Create(kCtx, Metadata{.name = name, .title = id})) << "\n";
    out << "rename " << name << " " << outcome(svc.Rename(kCtx, name, "moved-" + std::to_string(i)))
        << "\n";
    out.flush();
  }
}

TEST(StoreChild, HoldsTheLockFile) {
  const char* lock = std::getenv("QOV_DASH_CHILD_HOLD");
  if (!lock) GTEST_SKIP() << "run by ALockHeldByAnotherProcess";
  // Held until the test returns, 1500 ms after the marker file is written. The marker comes after
  // the lock, so a parent that sees it knows the lock is taken.
  Result<base::FileLock> held = base::FileLock::TryLock(lock);
  ASSERT_TRUE(held) << held.error().Message();
  { std::ofstream(std::string(lock) + ".held") << "1"; }
  (void)base::Sleep(kCtx, 1500ms);
}

// Runs this binary again with only the filtered test, under the parent's environment plus the
// extra variables.
base::Process startChild(const std::string& filter, std::vector<std::string> extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  Result<base::Process> p = base::Process::Start(
      {.path = "/proc/self/exe", .args = {"--gtest_filter=" + filter}, .env = env});
  // A check and not an ASSERT, because the fatal assertions of GoogleTest work only in functions
  // that return void.
  QOV_CHECK(p.has_value(), "starting the child test process");
  return std::move(*p);
}

// Splits each line into operation, name and the rest: "create shared-3 ok" is filed under "create
// shared-3" as "ok", the leading space being cut off. Taking the rest of the line whole keeps
// error messages with spaces intact. A missing file gives an empty map.
std::map<std::string, std::vector<std::string>> readResults(const std::string& path) {
  std::map<std::string, std::vector<std::string>> out;  // "op name" -> outcomes
  std::ifstream in(path);
  std::string op, name, outcome;
  while (in >> op >> name && std::getline(in, outcome))
    out[op + " " + name].push_back(outcome.substr(1));
  return out;
}

TEST(StoreProcesses, TwoProcessesCreatingAndRenamingSerialiseOnTheLockFile) {
  Project p;
  std::vector<base::Process> children;
  for (const char* id : {"one", "two"})
    children.push_back(
        startChild("StoreChild.CreatesAndRenamesSharedNames",
                   {"QOV_DASH_CHILD_PROJECT=" + p.Root(), std::string("QOV_DASH_CHILD_ID=") + id}));
  // One limit of 120 s for both children together. Their results are read only after both have
  // exited.
  auto [ctx, cancel] = base::WithTimeout(kCtx, 120s);
  for (base::Process& child : children) {
    Result<base::ExitStatus> st = child.Wait(ctx);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(st->Success()) << st->String();
  }
  auto one = readResults(p.Root() + "/result-one");
  auto two = readResults(p.Root() + "/result-two");
  size_t remaining = 0;
  for (int i = 0; i < kSharedNames; ++i) {
    std::string name = "shared-" + std::to_string(i);
    std::string create = "create " + name, rename = "rename " + name;
    // A line that was never written shows up here as a size of 0, because indexing the map creates
    // an empty entry.
    ASSERT_EQ(one[create].size(), 1u);
    ASSERT_EQ(two[create].size(), 1u);
    // Which process comes first is not fixed, so the outcomes are compared as a pair without
    // order.
    std::multiset<std::string> creates = {one[create][0], two[create][0]};
    std::multiset<std::string> renames = {one[rename][0], two[rename][0]};
    // The second create finds the name taken, or free again once the first has moved
    // it away; in both cases exactly one rename wins the target.
    for (const std::string& c : creates)
      EXPECT_TRUE(c == "ok" || c == "exists") << name << " " << c;
    for (const std::string& r : renames)
      EXPECT_TRUE(r == "ok" || r == "exists" || r == "missing") << name << " " << r;
    EXPECT_EQ(renames.count("ok"), 1u) << name;
    // If one process creates and moves shared-3 before the other creates it, both creates succeed;
    // the later rename then finds moved-3 taken, and the second shared-3 stays. If the creates
    // overlap, one answers "exists", and the single directory ends up as moved-3.
    const bool second_created = creates.count("ok") == 2;
    EXPECT_EQ(p.Exists(p.Dash(name)), second_created)
        << name << ": a create reported done must leave a dashboard of its own";
    if (second_created) remaining++;
    Result<Metadata> moved = LoadMetadata(p.Dash("moved-" + std::to_string(i)));
    ASSERT_TRUE(moved) << name;
    EXPECT_EQ(moved->name, "moved-" + std::to_string(i));
  }
  Result<std::vector<Listing>> rows = p.Svc().List(kCtx);
  ASSERT_TRUE(rows);
  // One moved dashboard for each of the 40 names plus those left under their shared name: with 7
  // left over, 47 rows.
  EXPECT_EQ(rows->size(), static_cast<size_t>(kSharedNames) + remaining);
  // A record caught half-written or lost between the two processes would appear as a load error.
  for (const Listing& row : *rows) EXPECT_FALSE(row.load_err) << row.name;
}

TEST(StoreProcesses, ALockHeldByAnotherProcessBoundsTheWait) {
  Project p;
  ASSERT_FALSE(base::MkdirAll(p.Root() + "/.qov", 0750));
  const std::string lock = p.Root() + "/.qov/dashboards.lock";
  base::Process child = startChild("StoreChild.HoldsTheLockFile", {"QOV_DASH_CHILD_HOLD=" + lock});
  // Waits up to 10 s for the marker, so the timed attempt cannot start before the child holds the
  // lock.
  for (int i = 0; i < 1000 && !p.Exists(lock + ".held"); ++i) (void)base::Sleep(kCtx, 10ms);
  ASSERT_TRUE(p.Exists(lock + ".held"));

  // Far shorter than the 1500 ms the child holds the lock, so this attempt has to run out first.
  p.options.file_lock_wait = 100ms;
  Error err = p.Svc().Create(kCtx, Metadata{.name = "a"});
  EXPECT_EQ(err.Message(), "acquiring dashboards file lock: context deadline exceeded");
  EXPECT_FALSE(p.Exists(p.Dash("a")));

  Service patient(Project::Options(p.Root()));  // the full wait outlasts the holder
  EXPECT_FALSE(patient.Create(kCtx, Metadata{.name = "a"}));
  auto [ctx, cancel] = base::WithTimeout(kCtx, 30s);
  Result<base::ExitStatus> st = child.Wait(ctx);
  ASSERT_TRUE(st);
  // Confirms that the child really obtained the lock; its own assertion would have made it exit
  // with a failure.
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_TRUE(p.Exists(p.Dash("a")));
}

}  // namespace
}  // namespace qov::dashboard
