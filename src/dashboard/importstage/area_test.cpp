/*
 * Drives the import staging area through its public calls and judges the outcome mostly by what is
 * left on disk: one directory per import, named by its id, and a lock file beside it ending in
 * .lock, the sidecar. An import goes through Stage, which makes both, and Promote, which makes it
 * current and removes the one it displaces. Claim then hands it to a publisher, who ends with
 * PutBack, Release or Discard. The fixture gives each test a temporary project of its own. Later
 * tests cover the startup sweep, the shutdown cleanup and several real processes sharing one root.
 */
#include "dashboard/importstage/area.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "testing/base.h"

namespace qov::dashboard::importstage {
namespace {

using namespace std::chrono_literals;
using base::Error;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Looks at the entry itself, so a dangling symbolic link counts as existing. A failure of lstat
// for whatever reason reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Drops the file type bits: a directory with st_mode 040700 gives 0700. A missing path gives 0,
// which matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in a directory ("." and ".." aside).
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  // With the error code, opening a missing directory yields an empty range instead of an
  // exception. An empty result therefore does not prove that the directory exists.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.insert(e.path().filename().string());
  return names;
}

// An Error tests true when it holds a failure, so ASSERT_FALSE demands success here and
// throughout; a Result is the reverse and tests true on success. A failed assertion leaves only
// Touch, and the calling test runs on with the failure recorded.
void Touch(const std::string& path) { ASSERT_FALSE(base::WriteFileAtomic(path, "", 0600)); }

Plan Named(std::string name) {
  Plan plan;
  plan.name = std::move(name);
  return plan;
}

// A logger that keeps every record as a JSON line.
struct CapturedLog {
  // Must stay declared before logger, whose initializer hands this writer to the handler; members
  // are built in declaration order.
  std::shared_ptr<base::StringWriter> writer = std::make_shared<base::StringWriter>();
  logging::Logger logger{
      std::make_shared<logging::LineHandler>(logging::NewJsonFormatter(), logging::Level::kDebug,
                                             std::vector<std::shared_ptr<base::Writer>>{writer})};
  std::string Text() const { return writer->Text(); }
};

class AreaTest : public ::testing::Test {
 protected:
  std::string WorkingDir() const { return project_.Path(); }
  std::string RootDir() const { return Root(project_.Path()); }
  // Builds the area without the startup sweep. Tests that need the sweep and the shutdown cleanup
  // go through ProvideArea instead.
  std::unique_ptr<Area> NewArea(Area::Options options = {}) {
    return std::make_unique<Area>(RootDir(), WorkingDir(), std::move(options));
  }

  // Stages and promotes an import whose directory holds one file.
  std::string StageCurrent(Area& area, Plan plan = {}) {
    auto staged = area.Stage(ctx_);
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and the
    // empty id tells the caller that nothing was staged.
    EXPECT_TRUE(staged) << staged.error().Message();
    if (!staged) return "";
    EXPECT_FALSE(base::WriteFileAtomic((*staged)->Dir() + "/artifact.zip", "zip", 0600));
    std::string id = (*staged)->ID();
    // A failed promotion is recorded, yet the id is still returned, so the caller's own checks run
    // as well.
    EXPECT_FALSE(area.Promote(*staged, TestGate(), plan));
    return id;
  }

  // The gate is always named "sales", whatever the plan is called, so a test that promotes with a
  // plan named "ops" can tell which of the two a snapshot field came from.
  static Gate TestGate() {
    return Gate{.id = "dash-id",
                .name = "sales",
                .manifest = std::make_shared<artifact::Manifest>(),
                .review = std::make_shared<Review>(Review{"Sales", {"App.jsx"}})};
  }

  base::testing::TempDir project_;
  base::Context ctx_;
};

TEST_F(AreaTest, StagingMakesAPrivateLockedDirectoryWithARandomID) {
  auto area = NewArea();
  EXPECT_EQ(area->RootPath(), WorkingDir() + "/.qov/cache/imports");
  std::set<std::string> ids;
  // Each round reclaims its import before the next begins, so the four ids are compared through
  // the set and not through directories lying side by side.
  for (int i = 0; i < 4; ++i) {
    auto staged = area->Stage(ctx_);
    ASSERT_TRUE(staged) << staged.error().Message();
    const std::string& id = (*staged)->ID();
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    ids.insert(id);
    EXPECT_EQ((*staged)->Dir(), RootDir() + "/" + id);
    EXPECT_EQ(ModeOf((*staged)->Dir()), 0700u);
    EXPECT_EQ(ModeOf((*staged)->Dir() + ".lock"), 0600u);
    // The sidecar is held: nobody else can lock it while the import is staged.
    EXPECT_TRUE(
        Is(base::FileLock::TryLock((*staged)->Dir() + ".lock").error(), base::kErrLockBusy));
    // Never promoted, so Reclaim removes the directory and the sidecar. After a promotion the same
    // call leaves both alone.
    EXPECT_FALSE((*staged)->Reclaim());
    EXPECT_FALSE(Exists((*staged)->Dir()));
    EXPECT_FALSE(Exists((*staged)->Dir() + ".lock"));
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ModeOf(RootDir()), 0700u);
  // Nothing under the root is ever committed.
  auto ignore = base::ReadWholeFile(WorkingDir() + "/.qov/.gitignore");
  // The ignore file sits in .qov, one level above cache, so its single "cache/" line covers the
  // whole staging root.
  ASSERT_TRUE(ignore);
  EXPECT_THAT(*ignore, HasSubstr("cache/\n"));
}

TEST_F(AreaTest, ALockedSidecarEndsStagingAtTheDeadlineWithoutADirectory) {
  // Minting a fixed id makes the area want exactly the sidecar that the test holds. The lambda
  // refers to this string, so it must outlive the area.
  const std::string id(32, 'a');
  auto area =
      NewArea({.lock_interval = 10ms, .lock_timeout = 150ms, .mint_id = [&] { return id; }});
  // The area has not staged anything yet, so the test makes the root itself before it can put a
  // lock file there.
  ASSERT_FALSE(base::MkdirAll(RootDir(), 0700));
  auto held = base::FileLock::TryLock(RootDir() + "/" + id + ".lock");
  ASSERT_TRUE(held);

  const auto start = base::Clock::now();
  auto staged = area->Stage(ctx_);
  ASSERT_FALSE(staged);
  // Only the lower bound is checked: the wait must last the full lock_timeout of 150ms, while a
  // slow machine may take longer without failing the test.
  EXPECT_GE(base::Clock::now() - start, 150ms);
  EXPECT_TRUE(Is(staged.error(), base::kErrDeadlineExceeded));
  EXPECT_EQ(staged.error().Message(),
            "locking import staging directory: context deadline exceeded");
  // The lock comes before the directory, so a staging that never gets the lock leaves no directory
  // to clean up.
  EXPECT_FALSE(Exists(RootDir() + "/" + id));

  // The caller's own end stops the wait as well.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  // Cancelled before Stage is called, with the sidecar still held, so the lock cannot be had and
  // the context is already over.
  cancel();
  auto refused = area->Stage(cancelled);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Exists(RootDir() + "/" + id));

  // The same area and the same id succeed once the lock is free, which shows that the two refused
  // attempts left nothing in the way.
  held->Unlock();
  auto staged_now = area->Stage(ctx_);
  ASSERT_TRUE(staged_now) << staged_now.error().Message();
  EXPECT_EQ((*staged_now)->ID(), id);
}

TEST_F(AreaTest, AFailedStagingLeavesNoStagedDirectoryBehind) {
  const std::string id(32, 'b');
  auto area =
      NewArea({.lock_interval = 10ms, .lock_timeout = 1000ms, .mint_id = [&] { return id; }});
  // Something that is not a directory where the staged directory must go.
  ASSERT_FALSE(base::MkdirAll(RootDir(), 0700));
  // The sidecar is free here, so staging gets past the lock and fails only when it comes to the
  // directory.
  Touch(RootDir() + "/" + id);
  auto staged = area->Stage(ctx_);
  ASSERT_FALSE(staged);
  EXPECT_EQ(Errno(staged.error()), ENOTDIR);
  EXPECT_THAT(staged.error().Message(),
              ::testing::StartsWith("creating import staging directory: "));
  // The failed attempt takes its own sidecar away again, although it had already been locked for
  // this id.
  EXPECT_FALSE(Exists(RootDir() + "/" + id + ".lock"));

  // A root that cannot be made.
  base::testing::TempDir other;
  ASSERT_FALSE(base::MkdirAll(other.Path() + "/.qov", 0700));
  // A plain file in place of the root's parent directory makes creating the root fail before any
  // id or lock matters.
  Touch(other.Path() + "/.qov/cache");
  Area blocked(Root(other.Path()), other.Path());
  auto no_root = blocked.Stage(ctx_);
  ASSERT_FALSE(no_root);
  EXPECT_THAT(no_root.error().Message(), ::testing::StartsWith("creating import staging root: "));
}

TEST_F(AreaTest, APromotionDisplacesTheCurrentImport) {
  auto area = NewArea();
  const std::string first = StageCurrent(*area, Named("sales"));
  const std::string second = StageCurrent(*area, Named("ops"));
  EXPECT_FALSE(Exists(RootDir() + "/" + first));
  EXPECT_FALSE(Exists(RootDir() + "/" + first + ".lock"));
  EXPECT_TRUE(Exists(RootDir() + "/" + second + "/artifact.zip"));

  // Once displaced, an import is unknown to every call that takes an id: Snapshot, WithPlan, Claim
  // and Cancel all answer with the same error.
  EXPECT_TRUE(Is(area->Snapshot(first).error(), kErrNotStaged));
  EXPECT_TRUE(Is(area->WithPlan(first, [](Plan&) {}), kErrNotStaged));
  EXPECT_TRUE(Is(area->Claim(first).error(), kErrNotStaged));
  EXPECT_TRUE(Is(area->Cancel(first), kErrNotStaged));
  EXPECT_EQ(area->Cancel(first).Message(),
            "the import is no longer staged, so check the gallery or upload the artifact again");

  auto snap = area->Snapshot(second);
  ASSERT_TRUE(snap);
  // The plan came with the second promotion while the gate's name is the fixed one from TestGate,
  // so "ops" and "sales" show that each is kept apart.
  EXPECT_EQ(snap->plan.name, "ops");
  EXPECT_EQ(snap->gate.name, "sales");
  ASSERT_NE(snap->gate.review, nullptr);
  EXPECT_EQ(snap->gate.review->title, "Sales");
}

TEST_F(AreaTest, PlansLeaveTheAreaAsCopies) {
  auto area = NewArea();
  const std::string id = StageCurrent(*area, Named("sales"));
  // WithPlan edits the plan the area keeps, so these values must turn up in the later snapshot and
  // claim.
  ASSERT_FALSE(area->WithPlan(id, [](Plan& plan) {
    plan.replace_target = "sales";
    plan.bindings = std::map<std::string, std::string>{{"gh", "github"}};
  }));
  auto snap = area->Snapshot(id);
  ASSERT_TRUE(snap);
  // These writes go to the snapshot alone. If it shared its map or its target with the area, the
  // claimed plan below would read "changed" and differ from want.
  snap->plan.bindings->at("gh") = "changed";
  *snap->plan.replace_target = "changed";

  auto claimed = area->Claim(id);
  ASSERT_TRUE(claimed);
  Plan want = Named("sales");
  want.replace_target = "sales";
  want.bindings = std::map<std::string, std::string>{{"gh", "github"}};
  EXPECT_EQ(claimed->plan, want);
  // Claimed: no longer current.
  EXPECT_TRUE(Is(area->Snapshot(id).error(), kErrNotStaged));
  EXPECT_TRUE(Is(area->Claim(id).error(), kErrNotStaged));
  // A claimed import is no longer the area's to remove, so the test disposes of it itself.
  EXPECT_FALSE(claimed->imported->Discard());
}

TEST_F(AreaTest, ACancelWhileClaimedTakesEffectOnlyWhenTheImportComesBack) {
  auto area = NewArea();
  {
    const std::string id = StageCurrent(*area);
    auto claimed = area->Claim(id);
    ASSERT_TRUE(claimed);
    // The call answers that nothing is staged under this id, but it still leaves a mark on the
    // claimed import, which PutBack acts on.
    EXPECT_TRUE(Is(area->Cancel(id), kErrNotStaged));
    PutBackResult back = area->PutBack(claimed->imported);
    EXPECT_FALSE(back.current);
    // disposal carries the error from removing the import. Empty here, it says that the removal
    // went through, and current being false says that the import did not return.
    EXPECT_FALSE(back.disposal);
    EXPECT_FALSE(Exists(RootDir() + "/" + id));
    EXPECT_FALSE(Exists(RootDir() + "/" + id + ".lock"));
    EXPECT_TRUE(Is(area->Snapshot(id).error(), kErrNotStaged));
  }
  {
    // A publication that goes through releases it regardless of the mark.
    const std::string id = StageCurrent(*area);
    auto claimed = area->Claim(id);
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(Is(area->Cancel(id), kErrNotStaged));
    // Moves the directory away as a publisher would. Release expects the staging path to be empty
    // and then has only the sidecar left to remove.
    ASSERT_EQ(::rename(claimed->imported->Dir().c_str(), (WorkingDir() + "/published").c_str()), 0);
    EXPECT_FALSE(claimed->imported->Release());
    EXPECT_FALSE(Exists(RootDir() + "/" + id + ".lock"));
    EXPECT_TRUE(Exists(WorkingDir() + "/published/artifact.zip"));
  }
}

TEST_F(AreaTest, PutBackYieldsToANewerImport) {
  auto area = NewArea();
  const std::string old_id = StageCurrent(*area);
  // The claim has to come before the second promotion. An import that was still current would be
  // displaced and deleted by it, and nothing would be left to put back.
  auto claimed = area->Claim(old_id);
  ASSERT_TRUE(claimed);
  // Promotion does not touch claimed imports.
  const std::string new_id = StageCurrent(*area);
  EXPECT_TRUE(Exists(RootDir() + "/" + old_id));

  PutBackResult back = area->PutBack(claimed->imported);
  EXPECT_FALSE(back.current);
  EXPECT_FALSE(Exists(RootDir() + "/" + old_id));
  // The import put back is the one removed; the newer one stays current and can still be read.
  EXPECT_TRUE(area->Snapshot(new_id));

  // With no current import it is current again, plan and all.
  ASSERT_FALSE(area->WithPlan(new_id, [](Plan& plan) { plan.name = "kept"; }));
  // Claiming empties the current slot and nothing is promoted in between, so PutBack finds no
  // rival.
  auto again = area->Claim(new_id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(area->PutBack(again->imported).current);
  auto snap = area->Snapshot(new_id);
  ASSERT_TRUE(snap);
  // The edit made through WithPlan before the claim survives the claim and the return.
  EXPECT_EQ(snap->plan.name, "kept");
}

TEST_F(AreaTest, CancelAndShutdownDiscardTheCurrentImportOnly) {
  auto area = NewArea();
  EXPECT_FALSE(area->DiscardStaged());  // nothing current: nothing to do

  const std::string cancelled = StageCurrent(*area);
  EXPECT_FALSE(area->Cancel(cancelled));
  EXPECT_FALSE(Exists(RootDir() + "/" + cancelled));
  EXPECT_TRUE(Is(area->Cancel(cancelled), kErrNotStaged));

  const std::string claimed_id = StageCurrent(*area);
  auto claimed = area->Claim(claimed_id);
  ASSERT_TRUE(claimed);
  // The only import is claimed, so nothing is current and the call succeeds without removing
  // anything.
  EXPECT_FALSE(area->DiscardStaged());
  EXPECT_TRUE(Exists(RootDir() + "/" + claimed_id));  // its publisher's to finish

  // Now a current import stands beside the claimed one, and the next DiscardStaged must take just
  // this one.
  const std::string current = StageCurrent(*area);
  EXPECT_FALSE(area->DiscardStaged());
  EXPECT_FALSE(Exists(RootDir() + "/" + current));
  EXPECT_FALSE(Exists(RootDir() + "/" + current + ".lock"));
  EXPECT_TRUE(Is(area->Snapshot(current).error(), kErrNotStaged));
  EXPECT_FALSE(claimed->imported->Discard());
}

TEST_F(AreaTest, DisposalHappensOnceAndSparesPromotedDirectories) {
  auto area = NewArea();
  auto staged = area->Stage(ctx_);
  ASSERT_TRUE(staged);
  ASSERT_FALSE(area->Promote(*staged, TestGate(), {}));
  EXPECT_FALSE((*staged)->Reclaim());  // the intake's way out: a promoted import stays
  EXPECT_TRUE(Exists((*staged)->Dir()));

  // Discard removes a promoted import too, which Reclaim has just declined to do.
  EXPECT_FALSE((*staged)->Discard());
  EXPECT_FALSE(Exists((*staged)->Dir()));
  // A second disposal does nothing, even when there would be something to do.
  ASSERT_FALSE(base::MkdirAll((*staged)->Dir(), 0700));
  EXPECT_FALSE((*staged)->Discard());
  // A Release that looked at the disk would report the recreated directory as still present. No
  // error shows that it returned before looking.
  EXPECT_FALSE((*staged)->Release());
  EXPECT_TRUE(Exists((*staged)->Dir()));
}

TEST_F(AreaTest, ReleaseChecksThatThePublisherMovedTheDirectory) {
  auto area = NewArea();
  {
    auto staged = area->Stage(ctx_);
    ASSERT_TRUE(staged);
    // A freshly staged directory is empty, so rmdir can stand in for the publisher's move.
    ASSERT_EQ(::rmdir((*staged)->Dir().c_str()), 0);
    EXPECT_FALSE((*staged)->Release());
    EXPECT_FALSE(Exists((*staged)->Dir() + ".lock"));
  }
  {
    auto staged = area->Stage(ctx_);
    ASSERT_TRUE(staged);
    Touch((*staged)->Dir() + "/left.txt");
    Error err = (*staged)->Release();
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, kErrStagingDirStillPresent));
    EXPECT_THAT(
        err.Message(),
        ::testing::StartsWith("staging directory still present at release: " + (*staged)->Dir()));
    // The error does not stop the removal: the directory and the file left in it are gone even
    // though Release reports that it was still there.
    EXPECT_FALSE(Exists((*staged)->Dir()));
    // The sidecar stays; it is unlocked, so a later sweep may take it.
    EXPECT_TRUE(Exists((*staged)->Dir() + ".lock"));
    EXPECT_TRUE(base::FileLock::TryLock((*staged)->Dir() + ".lock"));
  }
}

TEST_F(AreaTest, ConcurrentUploadsLeaveOneCurrentImport) {
  auto area = NewArea();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // The threads only count failures, and the total is checked after they are joined. An operation
  // counts as failed when Stage gives no result or Promote returns an error.
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto staged = area->Stage(ctx_);
        if (!staged || area->Promote(*staged, TestGate(), {})) ++failures;
      }
    });
  }
  // Eight threads with five imports each make 40, of which 39 are displaced. Each removal happens
  // inside a thread's Promote, so the root may be listed only after every thread has ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> names = Names(RootDir());
  ASSERT_EQ(names.size(), 2u) << "one directory and its sidecar";
  // The set is in byte order and an id sorts before itself followed by ".lock", so the directory
  // comes first and its sidecar last.
  const std::string id = *names.begin();
  EXPECT_EQ(*names.rbegin(), id + ".lock");
  EXPECT_TRUE(area->Snapshot(id));
}

TEST_F(AreaTest, TheStartupSweepReclaimsOnlyDeadProcessesDirectories) {
  // Everything below is laid out before ProvideArea runs, because the sweep happens once, at that
  // call.
  const std::string root = RootDir();
  ASSERT_FALSE(base::MkdirAll(root, 0700));
  // Left by a dead process: directory and unlocked sidecar.
  ASSERT_FALSE(base::MkdirAll(root + "/dead/nested", 0700));
  Touch(root + "/dead/nested/file");
  Touch(root + "/dead.lock");
  // A directory without a sidecar is not known to be staging's: it stays.
  ASSERT_FALSE(base::MkdirAll(root + "/nosidecar", 0700));
  // A live holder's directory stays.
  ASSERT_FALSE(base::MkdirAll(root + "/live", 0700));
  // The test holds this lock in the same process that sweeps, and the sweep must still find it
  // busy and leave the directory alone.
  auto live = base::FileLock::TryLock(root + "/live.lock");
  ASSERT_TRUE(live);
  // Plain files and sidecars without a directory stay.
  Touch(root + "/stray.lock");
  Touch(root + "/note.txt");
  // A symbolic link is never followed into.
  ASSERT_FALSE(base::MkdirAll(WorkingDir() + "/outside", 0700));
  Touch(WorkingDir() + "/outside/keep");
  // The link gets an unlocked sidecar, just like the dead directory, so being a link is the only
  // thing that spares it.
  ASSERT_EQ(::symlink((WorkingDir() + "/outside").c_str(), (root + "/link").c_str()), 0);
  Touch(root + "/link.lock");

  CapturedLog log;
  auto provided = ProvideArea(ctx_, root, WorkingDir(), log.logger);
  // Only "dead" and "dead.lock" are missing from what was laid out.
  EXPECT_THAT(Names(root), UnorderedElementsAre("nosidecar", "live", "live.lock", "stray.lock",
                                                "note.txt", "link", "link.lock"));
  EXPECT_TRUE(Exists(WorkingDir() + "/outside/keep"));
  EXPECT_EQ(log.Text(), "");

  // Staging goes on as usual after the sweep.
  EXPECT_NE(StageCurrent(*provided.area), "");
  provided.cleanup();
  // The cleanup takes the import just staged and nothing else, so the listing equals the one taken
  // after the sweep.
  EXPECT_THAT(Names(root), UnorderedElementsAre("nosidecar", "live", "live.lock", "stray.lock",
                                                "note.txt", "link", "link.lock"));
}

TEST_F(AreaTest, AMissingRootIsSweptSilently) {
  CapturedLog log;
  auto provided = ProvideArea(ctx_, RootDir(), WorkingDir(), log.logger);
  EXPECT_EQ(log.Text(), "");
  // The sweep does not create the root it fails to find; the first Stage does that.
  EXPECT_FALSE(Exists(RootDir()));
}

TEST_F(AreaTest, AnUnreadableRootIsLoggedAndStartupGoesOn) {
  ASSERT_FALSE(base::MkdirAll(WorkingDir() + "/.qov/cache", 0700));
  Touch(RootDir());  // a file where the root should be
  CapturedLog log;
  auto provided = ProvideArea(ctx_, RootDir(), WorkingDir(), log.logger);
  EXPECT_THAT(log.Text(), HasSubstr("\"msg\":\"scanning import staging root\""));
  EXPECT_THAT(log.Text(), HasSubstr("\"component\":\"import-staging\""));
}

TEST_F(AreaTest, ShutdownCleanupDiscardsTheCurrentImport) {
  CapturedLog log;
  auto provided = ProvideArea(ctx_, RootDir(), WorkingDir(), log.logger);
  const std::string id = StageCurrent(*provided.area);
  provided.cleanup();
  EXPECT_THAT(Names(RootDir()), IsEmpty());
  // The area outlives its cleanup and still answers, now without a current import.
  EXPECT_TRUE(Is(provided.area->Snapshot(id).error(), kErrNotStaged));
}

using AreaDeathTest = AreaTest;

TEST_F(AreaDeathTest, TheSweepIsTheConstructorsSingleAct) {
  // In this style each death check runs the test binary again in a child process instead of
  // continuing in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto provided = ProvideArea(ctx_, RootDir(), WorkingDir(), logging::Logger::Discard());
  // The sweep inside ProvideArea was the first for this root, so an explicit second one ends the
  // process. The death happens in the child, and the test goes on.
  EXPECT_DEATH(provided.area->Sweep(logging::Logger::Discard()), "was swept twice by this process");

  base::testing::TempDir other;
  auto staged_first = std::make_unique<Area>(Root(other.Path()), other.Path());
  // Staging before any sweep is the other forbidden order. The area is built directly so that no
  // sweep has run when Stage is called.
  ASSERT_TRUE(staged_first->Stage(ctx_));
  EXPECT_DEATH(staged_first->Sweep(logging::Logger::Discard()),
               "was swept after this process entered its staging path");
}

// An empty answer means that no custom requirement is left unbound, and a binding to the empty
// text counts as none. With requirements a and b and only a bound to "srv", the answer is "b".
TEST(UnboundCustomRequirementTest, NamesTheFirstUnboundCustomRequirement) {
  artifact::Requirement custom;
  custom.provenance = "custom";
  custom.config = artifact::Config{};
  artifact::Requirement catalog;
  catalog.provenance = "brimvale";
  catalog.source = "io.x/y";
  catalog.version = "^1";
  using Map = std::map<std::string, std::string>;
  using Bindings = std::optional<Map>;
  struct Case {
    const char* name;
    artifact::Manifest manifest;
    Bindings bindings;
    std::string want;
  };
  const Case cases[] = {
      {"no requirements", {}, std::nullopt, ""},
      {"absent bindings bind nothing", {{"a", custom}}, std::nullopt, "a"},
      {"bound", {{"a", custom}}, Bindings(Map{{"a", "srv"}}), ""},
      {"bound to the empty text", {{"a", custom}}, Bindings(Map{{"a", ""}}), "a"},
      {"first in byte order", {{"b", custom}, {"a", custom}}, Bindings(Map{}), "a"},
      {"only the unbound one", {{"b", custom}, {"a", custom}}, Bindings(Map{{"a", "srv"}}), "b"},
      {"other provenances are not looked at",
       {{"a", catalog}, {"b", catalog}},
       Bindings(Map{}),
       ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UnboundCustomRequirement(c.manifest, c.bindings), c.want) << c.name;
}

// --- several real processes of one project ---

struct Helper {
  base::Process process;
  std::string line;  // the first line it printed
};

// Puts the working directory in front of the arguments, where the helper expects it, followed by
// the mode and, for "stage", the count.
base::Result<base::Process> StartHelper(const std::string& working_dir,
                                        std::vector<std::string> args) {
  std::vector<std::string> all{working_dir};
  all.insert(all.end(), args.begin(), args.end());
  // The standard input pipe controls the helper's life: closing it asks for a clean shutdown.
  // Standard error is inherited, so the helper's messages appear in the test's own output.
  return base::Process::Start({.path = QOV_STAGE_HELPER,
                               .args = all,
                               .stdin_mode = base::StdioMode::kPipe,
                               .stdout_mode = base::StdioMode::kPipe,
                               .stderr_mode = base::StdioMode::kInherit,
                               .new_session = false});
}

// Reads one line from the helper, waiting at most `limit`.
std::string ReadLine(base::Process& process, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = base::Clock::now() + limit;
  // The deadline is looked at between polls of 100ms, so the wait can run over the limit by about
  // that much. A timeout returns whatever was read so far, which callers detect by checking the
  // text.
  while (base::Clock::now() < deadline) {
    pollfd pfd{process.Stdout().Get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    // Reading byte by byte stops exactly at the newline and takes nothing from the pipe that
    // belongs to a later line.
    char c;
    ssize_t n = ::read(process.Stdout().Get(), &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

TEST_F(AreaTest, TwoProcessesImportingAtOnceEachKeepOneCurrentImport) {
  const std::string root = RootDir();
  auto a = StartHelper(WorkingDir(), {"stage", "25"});
  auto b = StartHelper(WorkingDir(), {"stage", "25"});
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  // Both helpers were started before this wait, so their 25 rounds can overlap. The id is printed
  // after the last promotion, and the helper then keeps that import, so its directory is there to
  // be checked.
  const std::string a_id = ReadLine(*a, 30s);
  const std::string b_id = ReadLine(*b, 30s);
  ASSERT_THAT(a_id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  ASSERT_THAT(b_id, ::testing::MatchesRegex("[0-9a-f]{32}"));

  // Each process's displaced imports are gone; neither swept the other's live one.
  EXPECT_THAT(Names(root), UnorderedElementsAreArray({a_id, a_id + ".lock", b_id, b_id + ".lock"}));
  EXPECT_TRUE(Exists(root + "/" + a_id + "/artifact.zip"));
  EXPECT_TRUE(Exists(root + "/" + b_id + "/artifact.zip"));

  // A third process starting now leaves both alone.
  auto c = StartHelper(WorkingDir(), {"sweep"});
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadLine(*c, 30s), "swept");
  auto c_status = c->Wait(ctx_);
  ASSERT_TRUE(c_status);
  EXPECT_TRUE(c_status->Success());
  // Two directories and two sidecars: the third process swept while both owners were alive and
  // holding their locks.
  EXPECT_EQ(Names(root).size(), 4u);

  // A shuts down cleanly: its import goes with it.
  a->Stdin().Reset();
  auto a_status = a->Wait(ctx_);
  ASSERT_TRUE(a_status);
  EXPECT_TRUE(a_status->Success());
  EXPECT_THAT(Names(root), UnorderedElementsAre(b_id, b_id + ".lock"));

  // B dies: its directory is orphaned until the next start sweeps it.
  ASSERT_FALSE(b->Signal(SIGKILL));
  ASSERT_TRUE(b->Wait(ctx_));
  EXPECT_THAT(Names(root), UnorderedElementsAre(b_id, b_id + ".lock"));
  auto provided = ProvideArea(ctx_, root, WorkingDir(), logging::Logger::Discard());
  EXPECT_THAT(Names(root), IsEmpty());
}

}  // namespace
}  // namespace qov::dashboard::importstage
