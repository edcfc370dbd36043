/*
 * Exercises the import of a packed dashboard through the dashboard service, from intake over
 * review and plan to completion or cancel. The usual test builds an artifact, ingests it to get an
 * import id, submits decisions under that id, and then checks both the returned error and what
 * remains in the staging and dashboards directories. The service reads its options when it is
 * built, so tests set hooks, waits and loggers before using it, or reset it first. The last test
 * runs the intake in two helper processes that share one project, to show that neither disturbs
 * the other's staged import.
 */
#include "dashboard/import.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/process.h"
#include "base/writer.h"
#include "dashboard/artifact/archive.h"
#include "dashboard/artifact/zip.h"
#include "dashboard/import_testing.h"
#include "dashboard/service.h"
#include "dashboard/testing.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "testing/tmpfs.h"

namespace qov::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The artifact of the dashboard "sales" (id d-1) needing one custom server gh.
constexpr std::string_view kSalesManifest =
    R"({"id":"d-1","name":"sales","schema_version":"1","title":"Sales","type":"Report",)"
    R"("entry":"App.jsx","runtime_version":"1","requirements":{"gh":{"provenance":"custom",)"
    R"("config":{"command":"gh-mcp"},"note":"GitHub issues"}}})";

// Lists one level only, dot names included, so a leftover set-aside directory shows up. The error
// code overload makes a directory that does not exist give an empty set instead of throwing; an
// IsEmpty check therefore passes both for an empty directory and for one that was never created.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.insert(e.path().filename().string());
  return names;
}

// Writes the entries straight into a zip, in the given order and under exactly the given names.
// That allows names such as "../evil.jsx", which could not come from packing a source directory.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  artifact::StringSink sink(out);
  artifact::ZipWriter zip(sink);
  for (const auto& [name, content] : entries) {
    Result<artifact::ByteSink*> member = zip.Create(name);
    EXPECT_TRUE(member.has_value()) << name;
    if (member) {
      EXPECT_TRUE((*member)->Write(content).Ok());
    }
  }
  // A zip ends with its central directory, so the bytes are complete only once the writer is
  // closed; returning before this would hand out a broken archive.
  EXPECT_TRUE(zip.Close().Ok());
  return out;
}

// Gives each test its own project, a separate directory for packing artifacts, and the servers a
// requirement can be bound to. Members are destroyed in reverse order, so the project and its
// service go first, while the server list and the source directory still exist.
class ImportTest : public ::testing::Test {
 protected:
  // Both servers run gh-mcp, the command the sales manifest asks for, so gh can be bound to its
  // own name or to the other alias. The import collaborators must be in the options before the
  // first Svc() call; without them intake refuses every upload.
  void SetUp() override {
    servers_->push_back(testing::Server("gh", "gh-mcp"));
    servers_->push_back(testing::Server("github-work", "gh-mcp"));
    project_.options.import = testing::FakeImportDeps(project_.Root(), servers_);
  }

  Service& Svc() { return project_.Svc(); }
  std::string StagingRoot() const { return importstage::Root(project_.Root()); }

  // Packs a fresh artifact on each call. The counter gives src0, src1 and so on, so a second call
  // in the same test does not pick up files left by the first. The default files include App.jsx
  // because the default manifest names it as its entry.
  std::string Artifact(std::string_view manifest = kSalesManifest,
                       std::vector<std::pair<std::string, std::string>> files = {
                           {"App.jsx", "export default function App() { return null; }\n"},
                           {"components/Chart.jsx", "export const Chart = 1;\n"}}) {
    Result<std::string> bytes =
        testing::PackFixture(source_.Path() + "/src" + std::to_string(packed_++), manifest, files);
    // A fatal assertion cannot be used in a function that returns a value, so a failed pack is
    // recorded here and the caller gets an empty string. The streamed message is evaluated only on
    // failure, which is when error() may be read.
    EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
    return bytes.value_or("");
  }

  // The source reads from the caller's bytes, so they must live until the call returns; the
  // temporary in Ingest(Artifact()) does, as it lasts to the end of the full expression.
  Result<std::string> Ingest(std::string_view bytes) {
    artifact::StringSource in(bytes);
    return Svc().IngestImport(base::Context::Background(), in);
  }

  // An existing dashboard "sales" carrying id d-1, gh bound to github-work, and a file of
  // its own.
  void SeedSales() {
    project_.Write(project_.Dash("sales") + "/dashboard.json",
                   R"({"name":"sales","id":"d-1","schema_version":"1","title":"Old",)"
                   R"("runtime_version":"1","requirements":{"gh":{"binds_to":"github-work"}}})");
    project_.Write(project_.Dash("sales") + "/Old.jsx", "old\n");
  }

  // Loads the metadata from disk on each call, so it shows what was really written and not what
  // the service remembers.
  Result<Metadata> Published(std::string_view name) { return LoadMetadata(project_.Dash(name)); }

  base::testing::TempDir source_;
  int packed_ = 0;
  std::shared_ptr<std::vector<importgate::Candidate>> servers_ =
      std::make_shared<std::vector<importgate::Candidate>>();
  testing::Project project_;
};

// Follows one import through every step with nothing in its way: no dashboard has the name or the
// id, so no collision opens and the only decision left is the binding of gh.
TEST_F(ImportTest, IntakeReviewPlanAndCompletePublishTheBoundDashboard) {
  const base::Context ctx = base::Context::Background();
  Result<std::string> id = Ingest(Artifact());
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_FALSE(project_.Exists(project_.Dashboards())) << "nothing published before completion";

  Result<ImportReview> review = Svc().ReviewImport(ctx, *id);
  ASSERT_TRUE(review) << review.error().Message();
  EXPECT_EQ(review->gate.id, "d-1");
  EXPECT_EQ(review->gate.review->title, "Sales");
  // The manifest counts as a file of the artifact, so three names are expected although Artifact()
  // is given only two files besides it.
  EXPECT_THAT(review->gate.review->files,
              UnorderedElementsAre("App.jsx", "components/Chart.jsx", "dashboard.json"));
  EXPECT_FALSE(review->collision.open);
  EXPECT_EQ(review->plan.name, "sales") << "a free name and id seed the plan";
  ASSERT_EQ(review->mapping.rows.size(), 1u);
  EXPECT_EQ(review->mapping.rows[0].local_name, "gh");

  // A custom requirement cannot stay unbound at completion, so bind it first.
  ASSERT_FALSE(Svc().SubmitImportBindings(ctx, *id, {{"gh", "github-work"}}));
  Result<ImportReview> bound = Svc().ReviewImport(ctx, *id);
  ASSERT_TRUE(bound);
  // The plan's bindings are optional; this comparison holds only when they are set and equal, so
  // it also shows that the submission reached the plan.
  EXPECT_EQ(bound->plan.bindings, (std::map<std::string, std::string>{{"gh", "github-work"}}));

  Result<std::string> published = Svc().CompleteImport(ctx, *id);
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(*published, "sales");

  Result<Metadata> md = Published("sales");
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->name, "sales");
  EXPECT_EQ(md->id, "d-1");
  EXPECT_EQ(md->schema_version, "1");
  EXPECT_EQ(md->type, "Report") << "the artifact's type is kept as written";
  ASSERT_TRUE(md->requirements);
  EXPECT_EQ(md->requirements->at("gh"),
            (Requirement{.binds_to = "github-work", .note = "GitHub issues"}));
  // The artifact-form fields of the requirement are not carried into the dashboard.
  EXPECT_THAT(project_.Read(project_.Dash("sales") + "/dashboard.json"),
              ::testing::Not(HasSubstr("provenance")));
  // Only top-level names are compared, so components stands for the directory holding Chart.jsx.
  // Anything the import kept for itself in the staged directory would appear here as an extra
  // name.
  EXPECT_EQ(Names(project_.Dash("sales")),
            (std::set<std::string>{"App.jsx", "components", "dashboard.json"}));
  EXPECT_THAT(Names(StagingRoot()), IsEmpty()) << "the staged directory and sidecar are gone";
  EXPECT_TRUE(base::Is(Svc().ReviewImport(ctx, *id).error(), importstage::kErrNotStaged));
}

// The requirement is called gh. Bound to github-work, the alias is stored in binds_to; bound to
// gh, it would only repeat the requirement's name, so binds_to stays empty.
TEST_F(ImportTest, BindingsAreWrittenOnlyWhereTheyNameAnotherAlias) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string alias;
    std::optional<std::string> binds_to;
  };
  for (const Case& c : {Case{"github-work", "github-work"}, Case{"gh", std::nullopt}}) {
    Result<std::string> id = Ingest(Artifact());
    ASSERT_TRUE(id) << id.error().Message();
    // An Error tests true when it holds a failure, a Result when it holds a value. ASSERT_FALSE
    // around a submit and ASSERT_TRUE around an intake therefore both demand success.
    ASSERT_FALSE(Svc().SubmitImportBindings(ctx, *id, {{"gh", c.alias}}));
    Result<std::string> done = Svc().CompleteImport(ctx, *id);
    ASSERT_TRUE(done) << done.error().Message();
    Result<Metadata> md = Published("sales");
    ASSERT_TRUE(md);
    EXPECT_EQ(md->requirements->at("gh").binds_to, c.binds_to) << c.alias;
    // Frees the name sales and the id d-1 for the next pass; otherwise the second import would
    // meet an open collision and its plan would have no name.
    ASSERT_FALSE(Svc().Delete(ctx, "sales"));
  }
}

// Each upload here breaks one rule. A refusal has to leave the staging root as it was, create no
// dashboards directory, and keep the import that was current before it.
TEST_F(ImportTest, HostileArtifactsAreRefusedBeforeAnythingIsWritten) {
  const base::Context ctx = base::Context::Background();
  // An import that is current before the hostile uploads stays current with its plan.
  Result<std::string> kept = Ingest(Artifact());
  ASSERT_TRUE(kept) << kept.error().Message();
  // An accepted upload displaces this process's current import, so comparing against this snapshot
  // catches both leftovers of a refused upload and a displacement that came too early.
  const std::set<std::string> staged_before = Names(StagingRoot());

  // The extra text is spliced in as the last members of the object, so it carries no leading comma
  // and must itself be valid JSON members.
  auto manifestWith = [](std::string_view extra) {
    return std::string(R"({"id":"d-9","name":"evil","schema_version":"1","runtime_version":"1",)") +
           std::string(extra) + "}";
  };
  const std::string good = manifestWith(R"("requirements":{})");
  struct Case {
    std::string what;
    std::string bytes;
    base::Error condition;
  };
  // The entry naming the parent directory has to stay third, because cases[2] is ingested again
  // after the loop. The truncated archive keeps only its first 100 bytes, so the directory at the
  // end of the zip is lost; its empty condition means that any refusal will do.
  const std::vector<Case> cases = {
      {"a parent segment", ZipOf({{"dashboard.json", good}, {"../evil.jsx", "x"}}),
       artifact::kErrArchiveInvalid},
      {"an absolute name", ZipOf({{"dashboard.json", good}, {"/tmp/evil.jsx", "x"}}),
       artifact::kErrArchiveInvalid},
      {"an entry naming the parent directory",
       ZipOf({{"dashboard.json", manifestWith(R"("entry":"../App.jsx","requirements":{})")}}),
       kErrImportEntryInvalid},
      {"an absolute entry",
       ZipOf({{"dashboard.json", manifestWith(R"("entry":"/etc/App.jsx","requirements":{})")}}),
       kErrImportEntryInvalid},
      {"a manifest that lies about its requirements",
       ZipOf(
           {{"dashboard.json", manifestWith(R"("requirements":{"gh":{"provenance":"nowhere"}})")}}),
       kErrImportManifestInvalid},
      {"a truncated archive",
       ZipOf({{"dashboard.json", good}, {"App.jsx", std::string(4000, 'x')}}).substr(0, 100),
       base::Error()},
  };
  for (const Case& c : cases) {
    Result<std::string> id = Ingest(c.bytes);
    ASSERT_FALSE(id) << c.what;
    // An empty condition tests false, so for that case only the refusal itself and the untouched
    // directories are checked.
    if (c.condition) {
      EXPECT_TRUE(base::Is(id.error(), c.condition)) << c.what << ": " << id.error().Message();
    }
    EXPECT_EQ(Names(StagingRoot()), staged_before) << c.what;
    EXPECT_FALSE(project_.Exists(project_.Dashboards())) << c.what;
  }
  // One refusal answers to two conditions: the loop matched this upload against the import's own
  // entry error, and here it must also match the general validation error that callers of an
  // update look for.
  EXPECT_TRUE(base::Is(Ingest(cases[2].bytes).error(), kErrValidation))
      << "an entry is held to the update's rule";
  Result<ImportReview> review = Svc().ReviewImport(ctx, *kept);
  ASSERT_TRUE(review) << review.error().Message();
  EXPECT_EQ(review->plan.name, "sales");
}

TEST_F(ImportTest, CancelDropsTheStagedImport) {
  Result<std::string> id = Ingest(Artifact());
  ASSERT_TRUE(id);
  // A staged import takes two entries in the staging root, a directory named by the id and a lock
  // file beside it, and a cancel has to remove both.
  EXPECT_THAT(Names(StagingRoot()), UnorderedElementsAre(*id, *id + ".lock"));
  ASSERT_FALSE(Svc().Cancel(*id));
  EXPECT_THAT(Names(StagingRoot()), IsEmpty());
  // The id is dead after the first cancel: a second cancel and a completion get the same answer,
  // and neither brings anything back.
  EXPECT_TRUE(base::Is(Svc().Cancel(*id), importstage::kErrNotStaged));
  EXPECT_TRUE(base::Is(Svc().CompleteImport(base::Context::Background(), *id).error(),
                       importstage::kErrNotStaged));
  EXPECT_FALSE(project_.Exists(project_.Dashboards()));
}

// Takes the same artifact through both ways out of a collision. Import as new runs first, while
// the old sales is still in place, so the test can show that it was left alone before the replace
// removes it.
TEST_F(ImportTest, ReplaceTakesTheTargetsPlaceAndImportAsNewLeavesIt) {
  const base::Context ctx = base::Context::Background();
  SeedSales();
  // Kept as raw text, so the later comparison notices any rewrite of the file and not only a
  // change of its fields.
  const std::string old_manifest = project_.Read(project_.Dash("sales") + "/dashboard.json");

  // Import as new: a free name, and a fresh id because d-1 is taken.
  Result<std::string> id = Ingest(Artifact());
  ASSERT_TRUE(id) << id.error().Message();
  Result<ImportReview> review = Svc().ReviewImport(ctx, *id);
  ASSERT_TRUE(review);
  EXPECT_TRUE(review->collision.open);
  EXPECT_EQ(review->plan.name, "") << "an open collision leaves the plan undecided";
  // The refused name leaves the import current, so the same id can be given another decision next.
  Error taken = Svc().SubmitImportCollision(ctx, *id, {"import_as_new", "sales"});
  EXPECT_TRUE(base::Is(taken, importgate::kErrNameTaken)) << taken.Message();
  EXPECT_THAT(taken.Message(), HasSubstr("\"sales\""));
  // Installs the decision and the bindings in one call, where the replace below submits them one
  // at a time.
  ASSERT_FALSE(Svc().InstallImportPlan(
      ctx, *id, ImportPlan{{"import_as_new", "sales-copy"}, {{{"gh", "gh"}}}}));
  Result<std::string> as_new = Svc().CompleteImport(ctx, *id);
  ASSERT_TRUE(as_new) << as_new.error().Message();
  Result<Metadata> copy = Published("sales-copy");
  ASSERT_TRUE(copy);
  // The new id cannot be known in advance, so the test checks that it differs from the artifact's
  // id and has the expected length.
  EXPECT_NE(copy->id, "d-1");
  EXPECT_EQ(copy->id.size(), 36u);
  EXPECT_EQ(project_.Read(project_.Dash("sales") + "/dashboard.json"), old_manifest);
  EXPECT_TRUE(project_.Exists(project_.Dash("sales") + "/Old.jsx"));

  // Replace: the name and id stay, the target's own files go, its bindings prefill.
  id = Ingest(Artifact());
  ASSERT_TRUE(id);
  ASSERT_FALSE(Svc().SubmitImportCollision(ctx, *id, {"replace", ""}));
  review = Svc().ReviewImport(ctx, *id);
  ASSERT_TRUE(review);
  EXPECT_EQ(review->plan.replace_target, "sales");
  ASSERT_EQ(review->mapping.rows.size(), 1u);
  // The prefill comes from the manifest SeedSales wrote, where gh binds to github-work. The
  // artifact itself records no alias, and the origin tells this value apart from one that was
  // submitted.
  EXPECT_EQ(review->mapping.rows[0].binding, "github-work");
  EXPECT_EQ(review->mapping.rows[0].origin, importgate::kOriginPrefilled);
  ASSERT_FALSE(Svc().SubmitImportBindings(ctx, *id, {{"gh", "github-work"}}));
  Result<std::string> replaced = Svc().CompleteImport(ctx, *id);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(*replaced, "sales");
  Result<Metadata> md = Published("sales");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->id, "d-1");
  EXPECT_EQ(md->title, "Sales");
  // Old.jsx is not part of the artifact, so its absence shows that the directory was swapped as a
  // whole and not merged file by file.
  EXPECT_FALSE(project_.Exists(project_.Dash("sales") + "/Old.jsx"));
  EXPECT_EQ(Names(project_.Dashboards()), (std::set<std::string>{"sales", "sales-copy"}))
      << "nothing set aside is left behind";
}

// Sends one wrong decision after another to the same import. The project has no dashboards, so
// there is nothing to replace, and the seeded name sales must still be in the plan at the end.
TEST_F(ImportTest, PlanStepsRefuseWithoutChangingThePlan) {
  const base::Context ctx = base::Context::Background();
  Result<std::string> id = Ingest(Artifact());
  ASSERT_TRUE(id);
  EXPECT_TRUE(
      base::Is(Svc().SubmitImportCollision(ctx, *id, {"Replace", ""}), kErrPlanDecisionInvalid));
  // A replace takes its target from the collision, so a name given along with it is refused as a
  // malformed decision, before the question whether a replace is on offer.
  EXPECT_THAT(Svc().SubmitImportCollision(ctx, *id, {"replace", "x"}).Message(),
              ::testing::StartsWith(kErrPlanDecisionInvalid.Message()));
  EXPECT_TRUE(base::Is(Svc().SubmitImportCollision(ctx, *id, {"replace", ""}),
                       importgate::kErrReplaceNotOffered));
  EXPECT_TRUE(base::Is(Svc().SubmitImportBindings(ctx, *id, {{"slack", "gh"}}),
                       importgate::kErrNameNotRequirement));
  // The decision alone would be acceptable, but the bindings are empty. The plan is installed
  // whole or not at all: the review below still shows sales and not other.
  Error unbound = Svc().InstallImportPlan(ctx, *id, ImportPlan{{"import_as_new", "other"}, {}});
  EXPECT_TRUE(base::Is(unbound, kErrRequirementUnbound) ||
              base::Is(unbound, importstage::kErrCustomUnbound))
      << unbound.Message();
  Result<ImportReview> review = Svc().ReviewImport(ctx, *id);
  ASSERT_TRUE(review);
  EXPECT_EQ(review->plan.name, "sales");
  // The optional must be unset, which differs from an empty map: no bindings have been submitted,
  // so the refused ones left no trace.
  EXPECT_FALSE(review->plan.bindings);
  // An unbound custom requirement stops completion, which discards the import.
  Result<std::string> done = Svc().CompleteImport(ctx, *id);
  ASSERT_FALSE(done);
  EXPECT_TRUE(base::Is(done.error(), importstage::kErrCustomUnbound)) << done.error().Message();
  EXPECT_FALSE(project_.Exists(project_.Dash("sales")));
}

// A replace takes two renames, the old dashboard aside and the staged one in. The hook fails the
// second, when no dashboard has the name sales, and the service has to move the old one back with
// a third.
TEST_F(ImportTest, AFailedPublishBetweenTheRenamesPutsTheReplacedDashboardBack) {
  const base::Context ctx = base::Context::Background();
  SeedSales();
  const std::string old_manifest = project_.Read(project_.Dash("sales") + "/dashboard.json");
  int renames = 0;
  std::vector<std::pair<std::string, std::string>> seen;
  project_.options.rename_path = [&](const base::Context&, const std::string& from,
                                     const std::string& to) -> Error {
    // Recorded before the failure is decided, so the refused rename is in the list too and the
    // total comes to three.
    seen.emplace_back(from, to);
    // The second rename is the staged dashboard moving in.
    if (++renames == 2) return base::PathError("rename", from, EIO);
    // The other calls do the real rename, so the directories checked below are the result of
    // actual moves.
    return base::Rename(from, to);
  };
  Result<std::string> id = Ingest(Artifact());
  ASSERT_TRUE(id);
  ASSERT_FALSE(
      Svc().InstallImportPlan(ctx, *id, ImportPlan{{"replace", ""}, {{{"gh", "github-work"}}}}));
  Result<std::string> done = Svc().CompleteImport(ctx, *id);
  ASSERT_FALSE(done);
  EXPECT_TRUE(base::Is(done.error(), kErrImportWriteFailed)) << done.error().Message();
  // The typed error carries the dashboard's name and the underlying cause, which callers can reach
  // only through Cause(); matching the outer error against EIO has to fail.
  const auto* failed = base::As<ImportWriteFailedError>(done.error());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->dashboard, "sales");
  EXPECT_THAT(failed->Cause().Message(), HasSubstr("publishing the imported dashboard"));
  EXPECT_FALSE(base::Is(done.error(), base::FromErrno(EIO))) << "the cause stays apart";

  ASSERT_EQ(seen.size(), 3u) << "aside, in (refused), back";
  EXPECT_EQ(seen[0].first, project_.Dash("sales"));
  EXPECT_EQ(base::DirName(seen[0].second), project_.Dashboards())
      << "the target is set aside inside the dashboards directory";
  // The way back starts where the first rename ended, so both name the same set-aside path,
  // whatever it is called.
  EXPECT_EQ(seen[2].first, seen[0].second);
  EXPECT_EQ(seen[2].second, project_.Dash("sales"));

  EXPECT_EQ(project_.Read(project_.Dash("sales") + "/dashboard.json"), old_manifest);
  EXPECT_EQ(project_.Read(project_.Dash("sales") + "/Old.jsx"), "old\n");
  EXPECT_EQ(Names(project_.Dashboards()), std::set<std::string>{"sales"});
  EXPECT_THAT(Names(StagingRoot()), IsEmpty()) << "a failure in the section discards the import";
}

// Six uploads are refused, each for another reason, and each has to keep an error type or
// condition of its own. The first import must stay reviewable through all of them.
TEST_F(ImportTest, IntakeRefusalsKeepTheirKindAndTheCurrentImport) {
  const base::Context ctx = base::Context::Background();
  Result<std::string> kept = Ingest(Artifact());
  ASSERT_TRUE(kept);
  const std::set<std::string> staged_before = Names(StagingRoot());

  // Over the archive cap: the copy's own refusal, unchanged.
  std::string huge(artifact::kMaxArchiveBytes + 1, '\0');
  // The buffer is one byte over the limit and holds only zero bytes, so it is no archive either.
  // Getting the cap error shows that the size is judged before the content.
  Result<std::string> over = Ingest(huge);
  ASSERT_FALSE(over);
  const auto* cap = base::As<artifact::CapExceededError>(over.error());
  ASSERT_NE(cap, nullptr) << over.error().Message();
  EXPECT_EQ(cap->cap, "archive_bytes");

  // A refused upload stream is passed through as the upload's refusal.
  struct failing final : artifact::ByteSource {
    // Fails on the first read, so no byte arrives and the only error to report is the stream's
    // own.
    Result<size_t> Read(char*, size_t) override {
      return Fail(NewImportSourceError(Error::New("more than one file in the upload")));
    }
  } refused_stream;
  Result<std::string> refused = Svc().IngestImport(ctx, refused_stream);
  ASSERT_FALSE(refused);
  ASSERT_NE(base::As<ImportSourceError>(refused.error()), nullptr);
  EXPECT_EQ(refused.error().Message(), "more than one file in the upload");

  // Two broken rules, both reported.
  Result<std::string> invalid = Ingest(Artifact(
      R"({"id":"d-2","name":"x","schema_version":"1","runtime_version":"1","requirements":)"
      R"({"a":{"provenance":"nowhere"},"b":{"provenance":"custom"}}})"));
  ASSERT_FALSE(invalid);
  const auto* manifest = base::As<ImportManifestInvalidError>(invalid.error());
  ASSERT_NE(manifest, nullptr) << invalid.error().Message();
  // Each diagnostic has its message. The total is only bounded from below, since one faulty
  // requirement may break more than one rule, and the summary is built from the actual number.
  EXPECT_EQ(manifest->Messages().size(), manifest->diagnostics.size());
  EXPECT_GE(manifest->diagnostics.size(), 2u);
  EXPECT_EQ(invalid.error().Message(),
            fmt::format("{}: {} violation(s)", kErrImportManifestInvalid.Message(),
                        manifest->diagnostics.size()));

  // A catalog server the project does not have.
  Result<std::string> unmet = Ingest(Artifact(
      R"({"id":"d-3","name":"y","schema_version":"1","runtime_version":"1","requirements":)"
      R"({"slack":{"provenance":"brimvale","source":"io.x/slack","version":"^1"}}})"));
  // The fixture offers only gh and github-work, so nothing can satisfy slack. The manifest itself
  // is well formed, which is why this is a different refusal from the one above.
  ASSERT_FALSE(unmet);
  EXPECT_TRUE(base::Is(unmet.error(), importgate::kErrRequirementsUnsatisfied))
      << unmet.error().Message();

  // A newer schema, and a runtime version this program does not serve.
  EXPECT_TRUE(base::Is(Ingest(Artifact(R"({"id":"d-4","name":"z","schema_version":"7",)"
                                       R"("runtime_version":"1","requirements":{}})"))
                           .error(),
                       importgate::kErrSchemaNewer));
  EXPECT_TRUE(base::Is(Ingest(Artifact(R"({"id":"d-5","name":"z","schema_version":"1",)"
                                       R"("runtime_version":"9","requirements":{}})"))
                           .error(),
                       importgate::kErrRuntimeVersionNotServed));

  EXPECT_EQ(Names(StagingRoot()), staged_before);
  EXPECT_TRUE(Svc().ReviewImport(ctx, *kept));
}

// Nothing is being replaced, so the first rename is already the publish. The hook answers it with
// one system error per case: EXDEV and EEXIST have conditions of their own, while EIO falls under
// the general write failure.
TEST_F(ImportTest, APublishRefusedByTheFileSystemNamesItsKind) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    int code;
    base::Error condition;
  };
  for (const Case& c : {Case{EXDEV, kErrImportCrossDevice}, Case{EEXIST, kErrAlreadyExists},
                        Case{EIO, kErrImportWriteFailed}}) {
    // The service must be dropped before the options change, so that the next Svc() call builds
    // one with this pass's hook. The hook refers to the loop's case and may not be called once the
    // loop has ended.
    project_.service.reset();
    project_.options.rename_path = [&c](const base::Context&, const std::string& from,
                                        const std::string&) {
      return base::PathError("rename", from, c.code);
    };
    Result<std::string> id = Ingest(Artifact());
    ASSERT_TRUE(id);
    ASSERT_FALSE(Svc().SubmitImportBindings(ctx, *id, {{"gh", "gh"}}));
    Result<std::string> done = Svc().CompleteImport(ctx, *id);
    ASSERT_FALSE(done) << c.code;
    EXPECT_TRUE(base::Is(done.error(), c.condition)) << done.error().Message();
    EXPECT_THAT(Names(StagingRoot()), IsEmpty()) << c.code;
    // Nothing was moved, since the hook never touches the disk; the directory may be empty or may
    // not exist, and Names gives an empty set for both.
    EXPECT_THAT(Names(project_.Dashboards()), IsEmpty()) << c.code;
    // Only the cross-device error has a diagnostic naming both directories, so that the reader can
    // see which two places have to be on one drive.
    if (c.code == EXDEV) {
      const auto* cross = base::As<ImportPublishCrossDeviceError>(done.error());
      ASSERT_NE(cross, nullptr);
      EXPECT_THAT(cross->diagnostic, HasSubstr("\"" + StagingRoot() + "\" and \"" +
                                               project_.Dashboards() + "\" are on different"));
    }
  }
}

// The refusals of the real rename, not an injected error: a staging root on another file
// system, and a name that someone took after the revalidation.
TEST_F(ImportTest, ARealRenameRefusalIsClassifiedByItsSystemError) {
  const base::Context ctx = base::Context::Background();
  {
    // The staging root lies below this directory, so the mount puts it on another file system than
    // the dashboards and the real rename fails with EXDEV. The mount lasts for this block only;
    // the second half needs both on one file system again.
    base::testing::TmpfsMount cache(project_.Root() + "/.qov/cache");
    // Where mounting is not permitted the test is skipped, and the skip leaves the whole function,
    // so the second half does not run either. A mount that fails for another reason is an error.
    if (cache.Refused()) GTEST_SKIP() << cache.Refusal();
    ASSERT_TRUE(cache.Mounted()) << cache.Refusal();
    // Creates the dashboards directory with a known entry, so the check below can show that the
    // failed publish neither added nor removed anything.
    project_.Write(project_.Dashboards() + "/.keep", "");
    Result<std::string> id = Ingest(Artifact());
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_FALSE(Svc().SubmitImportBindings(ctx, *id, {{"gh", "gh"}}));
    Result<std::string> done = Svc().CompleteImport(ctx, *id);
    ASSERT_FALSE(done);
    EXPECT_TRUE(base::Is(done.error(), kErrImportCrossDevice)) << done.error().Message();
    const auto* cross = base::As<ImportPublishCrossDeviceError>(done.error());
    ASSERT_NE(cross, nullptr) << done.error().Message();
    EXPECT_EQ(cross->diagnostic,
              fmt::format("\"{}\" and \"{}\" are on different drives, so the imported "
                          "dashboard could not be moved into place. Put the project's cache "
                          "directory on the same drive as the project, then import the export "
                          "file again.",
                          StagingRoot(), project_.Dashboards()));
    EXPECT_THAT(Names(StagingRoot()), IsEmpty());
    EXPECT_EQ(Names(project_.Dashboards()), std::set<std::string>{".keep"});
  }

  // The name is taken between the revalidation and the rename: by a directory with
  // content, which the rename cannot replace.
  project_.service.reset();
  project_.options.rename_path = [&](const base::Context&, const std::string& from,
                                     const std::string& to) -> Error {
    // Runs just before the real rename and after the service's own checks. The file inside
    // matters: renaming a directory onto an empty one succeeds on POSIX, so without it the import
    // would take the place unnoticed.
    project_.Write(to + "/mine.txt", "someone else's\n");
    return base::Rename(from, to);
  };
  Result<std::string> id = Ingest(Artifact());
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_FALSE(Svc().SubmitImportBindings(ctx, *id, {{"gh", "gh"}}));
  Result<std::string> done = Svc().CompleteImport(ctx, *id);
  ASSERT_FALSE(done);
  EXPECT_TRUE(base::Is(done.error(), kErrAlreadyExists)) << done.error().Message();
  EXPECT_EQ(done.error().Message(), "dashboard already exists: \"sales\"");
  // The other owner's file has to survive as it was, and no file of the import may have been mixed
  // in with it.
  EXPECT_EQ(project_.Read(project_.Dash("sales") + "/mine.txt"), "someone else's\n");
  EXPECT_EQ(Names(project_.Dash("sales")), std::set<std::string>{"mine.txt"});
  EXPECT_THAT(Names(StagingRoot()), IsEmpty());
}

// A replace killed between its two renames leaves the replaced dashboard set aside; the
// next start puts it back when its name is free and removes it when the import that
// replaced it is in place.
TEST_F(ImportTest, TheStoreStartsWithASetAsideDashboardBackOrGone) {
  // The id has 32 characters, the length of the ids the helper processes print in the last test; a
  // name with a different tail is not taken for a set-aside one.
  const std::string id(32, 'a');
  const std::string kept = project_.Dashboards() + "/.sales." + "replaced-" + id;
  project_.Write(kept + "/dashboard.json", R"({"name":"sales","id":"d-1","schema_version":"1"})");
  project_.Write(kept + "/Old.jsx", "old\n");
  const std::string replaced =
      project_.Dashboards() + "/.ops." + "replaced-" + std::string(32, 'b');
  project_.Write(replaced + "/dashboard.json", R"({"name":"ops","id":"d-2","schema_version":"1"})");
  project_.Write(replaced + "/sub/Old.jsx", "old\n");
  // Here ops exists both set aside and in place, so the set-aside copy is the one to remove. Only
  // the copy in place has the title New, which tells the two apart afterwards.
  project_.Write(project_.Dash("ops") + "/dashboard.json",
                 R"({"name":"ops","id":"d-2","schema_version":"1","title":"New"})");
  // Not set-aside names: left alone.
  for (std::string_view other : {".sales.replaced-xyz", ".Bad Name.replaced-"})
    project_.Write(project_.Dashboards() + "/" + std::string(other) + id + "/f", "x");

  // Collects the log in memory down to debug level, because recovery returns nothing and its
  // decisions can be read only there and on disk.
  auto text = std::make_shared<base::StringWriter>();
  project_.options.logger = logging::Logger(
      std::make_shared<logging::LineHandler>(logging::NewTextFormatter(), logging::Level::kDebug,
                                             std::vector<std::shared_ptr<base::Writer>>{text}));
  RecoverInterruptedReplace(Svc(), base::Context::Background());

  EXPECT_EQ(project_.Read(project_.Dash("sales") + "/Old.jsx"), "old\n");
  EXPECT_EQ(Published("sales")->id, "d-1");
  EXPECT_EQ(Published("ops")->title, "New");
  EXPECT_EQ(Names(project_.Dashboards()),
            (std::set<std::string>{"ops", "sales", ".sales.replaced-xyz" + id,
                                   ".Bad Name.replaced-" + id}));
  EXPECT_THAT(text->Text(), HasSubstr("put back a dashboard an interrupted import had set aside"));
  EXPECT_THAT(text->Text(), HasSubstr("removing a dashboard an interrupted import had replaced"));
  Result<std::vector<Listing>> listed = Svc().List(base::Context::Background());
  ASSERT_TRUE(listed);
  // The two names that were left alone still lie in the directory, yet the listing counts only ops
  // and sales, so dot names are not taken for dashboards.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].name, "sales");

  // Nothing is set aside any more: a second start finds nothing to do.
  const std::string before = text->Text();
  RecoverInterruptedReplace(Svc(), base::Context::Background());
  // With unchanged text at debug level the second run logged nothing at all, so recovery can be
  // run on every start.
  EXPECT_EQ(text->Text(), before);
}

// A replace is tied to the dashboard the plan was made for, not just to its name. The target is
// changed after the plan is installed, once by deleting it and once by giving it another id.
TEST_F(ImportTest, AReplaceWhoseTargetChangedWritesNothing) {
  const base::Context ctx = base::Context::Background();
  for (bool deleted : {true, false}) {
    // Seeded anew in each pass, as the pass before deleted or rewrote the dashboard and the loop
    // ends by removing what is left.
    SeedSales();
    Result<std::string> id = Ingest(Artifact());
    ASSERT_TRUE(id);
    ASSERT_FALSE(
        Svc().InstallImportPlan(ctx, *id, ImportPlan{{"replace", ""}, {{{"gh", "github-work"}}}}));
    if (deleted)
      ASSERT_FALSE(Svc().Delete(ctx, "sales"));
    else
      project_.Write(project_.Dash("sales") + "/dashboard.json",
                     R"({"name":"sales","id":"d-other","schema_version":"1"})");
    Result<std::string> done = Svc().CompleteImport(ctx, *id);
    ASSERT_FALSE(done);
    const auto* changed = base::As<ReplaceTargetChangedError>(done.error());
    ASSERT_NE(changed, nullptr) << done.error().Message();
    EXPECT_THAT(changed->diagnostic, HasSubstr(deleted ? "is no longer in this project"
                                                       : "no longer carries the identity"));
    // After a delete the directory stays empty, so the import does not quietly turn into a new
    // dashboard. After the change of id the foreign sales is still there.
    EXPECT_EQ(Names(project_.Dashboards()),
              deleted ? std::set<std::string>{} : std::set<std::string>{"sales"});
    EXPECT_THAT(Names(StagingRoot()), IsEmpty());
    (void)base::RemoveAll(project_.Dash("sales"));
  }
}

// Running out of time for the lock is the failure that does not use up the import: nothing has
// been written yet, so the import becomes current again and the same id can be completed later.
TEST_F(ImportTest, ALockedDashboardsDirectoryPutsTheImportBack) {
  const base::Context ctx = base::Context::Background();
  // Short, because the first completion waits this long in full before it gives up.
  project_.options.file_lock_wait = std::chrono::milliseconds(300);
  Result<std::string> id = Ingest(Artifact());
  ASSERT_TRUE(id);
  ASSERT_FALSE(Svc().SubmitImportBindings(ctx, *id, {{"gh", "gh"}}));
  {
    // The lock file lies beside the dashboards directory and not in it. The block ends the hold,
    // which is what lets the second completion through.
    Result<base::FileLock> held = base::FileLock::TryLock(project_.Dashboards() + ".lock");
    ASSERT_TRUE(held && held->Held());
    Result<std::string> done = Svc().CompleteImport(ctx, *id);
    ASSERT_FALSE(done);
    EXPECT_TRUE(base::Is(done.error(), kErrImportWriteNotStarted)) << done.error().Message();
    const auto* timeout = base::As<ImportWriteTimeoutError>(done.error());
    ASSERT_NE(timeout, nullptr);
    EXPECT_TRUE(timeout->Cause()) << "the lock error is kept for the log";
    Result<ImportReview> again = Svc().ReviewImport(ctx, *id);
    ASSERT_TRUE(again) << "the import is current again";
    // The bindings are still set, so the import came back with its plan and the retry needs no new
    // decisions.
    EXPECT_TRUE(again->plan.bindings);
  }
  Result<std::string> done = Svc().CompleteImport(ctx, *id);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(project_.Exists(project_.Dash("sales") + "/App.jsx"));
}

// The completion has claimed the import and waits for the lock when the cancel arrives. It cannot
// stop the completion at once, but it must win over the put-back that follows the timeout.
TEST_F(ImportTest, ACancelWhileTheCompletionWaitsLosesThePutBack) {
  const base::Context ctx = base::Context::Background();
  // Long enough for the cancel to land while the completion still waits, and short enough for the
  // test to end soon, as the lock is held to the end and the wait runs out in full.
  project_.options.file_lock_wait = std::chrono::milliseconds(3000);
  Result<std::string> id = Ingest(Artifact());
  ASSERT_TRUE(id);
  ASSERT_FALSE(Svc().SubmitImportBindings(ctx, *id, {{"gh", "gh"}}));
  Result<base::FileLock> held = base::FileLock::TryLock(project_.Dashboards() + ".lock");
  ASSERT_TRUE(held && held->Held());
  // Starts as an error, so a thread that never assigned it would not look like a success. The
  // thread writes it and this one reads it only after join(), so no lock is needed.
  Result<std::string> done = Fail(Error::New("not run"));
  std::thread completion([&] { done = Svc().CompleteImport(ctx, *id); });
  // Once claimed, the import is no longer reviewable; the cancel then only marks it and
  // answers as for any import that is not current.
  const auto deadline = base::Clock::now() + std::chrono::seconds(10);
  // Polls until the review fails, which marks the moment of the claim. The deadline keeps the test
  // from hanging should the claim never happen.
  while (Svc().ReviewImport(ctx, *id) && base::Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(base::Is(Svc().Cancel(*id), importstage::kErrNotStaged));
  completion.join();
  ASSERT_FALSE(done);
  // The error answers to both: to the condition for an import that is not current, and to the type
  // that says the put-back was lost.
  EXPECT_TRUE(base::Is(done.error(), importstage::kErrNotStaged)) << done.error().Message();
  EXPECT_NE(base::As<ImportPutBackLostError>(done.error()), nullptr) << done.error().Message();
  EXPECT_THAT(Names(StagingRoot()), IsEmpty());
}

// The archive holds a file named like the copy of the upload kept in the staged directory. Intake
// accepts it, and the clash comes up only when the completion unpacks the archive beside that
// copy.
TEST_F(ImportTest, AnArchiveHoldingTheStagedArtifactsNameFailsAtExtraction) {
  const base::Context ctx = base::Context::Background();
  Result<std::string> id =
      Ingest(Artifact(R"({"id":"d-6","name":"odd","schema_version":"1","runtime_version":"1",)"
                      R"("requirements":{}})",
                      {{".artifact.zip", "not really"}}));
  ASSERT_TRUE(id) << id.error().Message();
  Result<std::string> done = Svc().CompleteImport(ctx, *id);
  ASSERT_FALSE(done);
  const auto* failed = base::As<ImportWriteFailedError>(done.error());
  ASSERT_NE(failed, nullptr) << done.error().Message();
  // The prefix of the cause pins the step that failed, as other steps of the completion report the
  // same outer error type.
  EXPECT_THAT(failed->Cause().Message(), ::testing::StartsWith("extracting the staged artifact"));
  EXPECT_FALSE(project_.Exists(project_.Dash("odd")));
  EXPECT_THAT(Names(StagingRoot()), IsEmpty());
}

// Covers two values judged late or leniently. A title that is a number does not stop the intake,
// and a bad name is accepted by the plan but refused by the completion.
TEST_F(ImportTest, ANameIsCheckedAtCompletionAndATitleMustBeText) {
  const base::Context ctx = base::Context::Background();
  Result<std::string> id =
      Ingest(Artifact(R"({"id":"d-7","name":"board","schema_version":"1","runtime_version":"1",)"
                      R"("title":42,"requirements":{}})"));
  ASSERT_TRUE(id) << id.error().Message();
  Result<ImportReview> review = Svc().ReviewImport(ctx, *id);
  ASSERT_TRUE(review);
  // The manifest says 42, which is not text, so the review shows an empty title and not "42".
  EXPECT_EQ(review->gate.review->title, "");
  // Stored as submitted; the name rule is completion's.
  ASSERT_FALSE(Svc().SubmitImportCollision(ctx, *id, {"import_as_new", "My Board"}));
  Result<std::string> done = Svc().CompleteImport(ctx, *id);
  ASSERT_FALSE(done);
  EXPECT_TRUE(base::Is(done.error(), kErrValidation)) << done.error().Message();
  // Unlike a lock that could not be had in time, a refused name uses up the import; the user has
  // to upload the file again.
  EXPECT_TRUE(base::Is(Svc().ReviewImport(ctx, *id).error(), importstage::kErrNotStaged));
  EXPECT_FALSE(project_.Exists(project_.Dashboards() + "/My Board"));
}

// Compares a requirement with hardly any fields to a full one. Absent values still get a row with
// a sentence in place of the value, so the reader sees that the file records nothing there.
TEST_F(ImportTest, RequirementFactsLabelEveryField) {
  artifact::Requirement custom;
  custom.provenance = "custom";
  std::vector<RequirementFact> rows = RequirementFacts(custom);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (RequirementFact{"config", "Execution details",
                                      "The export file records no execution fields for this "
                                      "requirement.",
                                      true}));
  EXPECT_EQ(rows[1], (RequirementFact{"note", "Note",
                                      "The exporter wrote no note for this requirement.", true}));
  artifact::Requirement listed;
  listed.provenance = "brimvale";
  listed.source = "io.x/gh";
  listed.version = "^1";
  listed.config.emplace();
  listed.config->command = "npx";
  listed.config->args = {"-y", "pkg"};
  rows = RequirementFacts(listed);
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r.key);
  // The order of the rows is part of the check. A catalog requirement has source and version rows,
  // which the custom one above lacks, and a filled config splits into one row per field.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "version", "config.command", "config.args",
                                            "note"}));
  // The arguments are joined with single spaces for display, so the row cannot show whether an
  // argument itself contained a space.
  EXPECT_EQ(rows[3].value, "-y pkg");
  EXPECT_EQ(RequirementFieldLabel("provenance"), "Where this server comes from");
  // A key without a label is shown as it is with a remark, so an unknown field remains visible.
  EXPECT_EQ(RequirementFieldLabel("odd"), "odd (not recognized by this QOV version)");
}

// Uses a plain project and not the fixture, so no import collaborators are set. The refusal comes
// before anything touches the disk, and the staging root is not even created.
TEST(ImportServiceTest, AServiceWithoutCollaboratorsStagesNothing) {
  testing::Project project;
  artifact::StringSource in("whatever");
  Result<std::string> id = project.Svc().IngestImport(base::Context::Background(), in);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().SameAs(kErrImportCollaboratorsMissing));
  EXPECT_FALSE(project.Exists(importstage::Root(project.Root())));
}

// --- two processes ----------------------------------------------------------------

Result<base::Process> StartHelper(const std::vector<std::string>& args) {
  // Standard input is a pipe so that closing it can tell the helper to stop, and standard output
  // is a pipe for reading the import id. Standard error goes to the test's own output, where a
  // helper's messages can be seen.
  return base::Process::Start({.path = QOV_IMPORT_HELPER,
                               .args = args,
                               .stdin_mode = base::StdioMode::kPipe,
                               .stdout_mode = base::StdioMode::kPipe,
                               .stderr_mode = base::StdioMode::kInherit,
                               .new_session = false});
}

// Returns the text before the newline, or what has arrived when the limit passes or the stream
// ends. There is no separate error, so callers check the length of the line.
std::string ReadLine(base::Process& process, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = base::Clock::now() + limit;
  while (base::Clock::now() < deadline) {
    pollfd pfd{process.Stdout().Get(), POLLIN, 0};
    // Waits in slices of 100 ms, so the deadline is looked at again even when the helper stays
    // silent. A timeout and an interrupted poll both just go round once more.
    int ready = ::poll(&pfd, 1, 100);
    if (ready <= 0) continue;
    char c;
    // Reads a single byte at a time, so nothing after the newline is taken from the pipe and lost
    // to a later call. Zero means the helper closed its output.
    if (::read(process.Stdout().Get(), &c, 1) <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

TEST_F(ImportTest, TwoProcessesImportingAtOnceKeepOneCurrentImportEach) {
  const std::string artifact_path = source_.Path() + "/sales.zip";
  ASSERT_FALSE(base::WriteFileAtomic(artifact_path, Artifact(), 0600));
  // Both helpers are started before either is read from, so their imports can overlap; reading one
  // first would let it finish before the other began.
  auto a = StartHelper({project_.Root(), artifact_path, "12"});
  auto b = StartHelper({project_.Root(), artifact_path, "12"});
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  // Reading in turn loses nothing, as the second helper's line waits in its own pipe.
  const std::string id_a = ReadLine(*a, std::chrono::seconds(60));
  const std::string id_b = ReadLine(*b, std::chrono::seconds(60));
  ASSERT_EQ(id_a.size(), 32u) << id_a;
  ASSERT_EQ(id_b.size(), 32u) << id_b;
  // Each process's later uploads displaced its earlier ones; neither touched the other's.
  EXPECT_EQ(Names(StagingRoot()),
            (std::set<std::string>{id_a, id_a + ".lock", id_b, id_b + ".lock"}));
  // Closing standard input shuts each helper down, which discards its current import.
  const base::Context ctx = base::Context::Background();
  // Both inputs are closed before either wait, so the two shutdowns can overlap as well.
  a->Stdin().Reset();
  b->Stdin().Reset();
  for (base::Process* p : {&*a, &*b}) {
    Result<base::ExitStatus> status = p->Wait(ctx);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success());
  }
  // Each helper removed its own directory and lock file, and a clean exit status alone would not
  // have shown that.
  EXPECT_THAT(Names(StagingRoot()), IsEmpty());
}

}  // namespace
}  // namespace qov::dashboard
