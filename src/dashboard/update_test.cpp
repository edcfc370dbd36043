/*
 * Runs both dashboard updates through a real service on a temporary project, with only the page
 * build faked, and checks the returned errors and what is on disk afterwards. One fixture starts
 * from a hand-written manifest without a schema version, to reach the stop and the upgrade; the
 * other creates a dashboard with declared requirements through the service. Refusals are checked
 * by text, by sentinel and, where they carry data, by type. Several tests compare the file before
 * and after to show that a refused update wrote nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard/service.h"
#include "dashboard/testing.h"
#include "telemetry/uuid.h"

namespace qov::dashboard {
namespace {

using ::testing::HasSubstr;
using testing::Project;

const base::Context kCtx;

// A project with one pre-manifest dashboard `old` whose source names `github`.
struct PreManifest : Project {
  // The default manifest has no schema_version, which is what makes UpdateDashboard treat it as
  // pre-manifest. It also has no entry, so the build depends on the default one.
  explicit PreManifest(std::string_view json = R"({"name":"old","title":"Legacy"})") {
    Write(Dash("old") + "/dashboard.json", json);
    // Of the aliases configured below, only github occurs in this text, so slack and qov must not
    // become candidates.
    Write(Dash("old") + "/App.jsx", "callTool('github', 'x'); // jira-ish\n");
    // Set before the first Svc() call, which builds the service from these options.
    options.configured_aliases = [] { return std::vector<std::string>{"slack", "github", "qov"}; };
    // A clean build whose inputs list names the file the alias scan has to read.
    validator->result = {.diagnostics = {}, .inputs = {"App.jsx"}};
  }
  std::string File() { return Read(Dash("old") + "/dashboard.json"); }
};

// A title change without a requirements list is enough to cause the stop. The test also shows that
// the stop went through a build, by looking at the source the validator recorded.
TEST(Update, StopsOnAPreManifestDashboardWithTheCandidates) {
  PreManifest p;
  const std::string before = p.File();
  Result<UpdateResult> r = p.Svc().UpdateDashboard(kCtx, "old", DashboardUpdate{{.title = "New"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dashboard predates the requirements manifest: \"old\"");
  EXPECT_TRUE(base::Is(r.error(), kErrPredatesManifest));
  const Pre026StopError* stop = base::As<Pre026StopError>(r.error());
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->name, "old");
  EXPECT_EQ(stop->candidates, std::vector<std::string>{"github"});
  EXPECT_FALSE(stop->build_failed);
  EXPECT_EQ(p.File(), before) << "nothing is written";
  EXPECT_EQ(p.validator->last.entry, "App.jsx");
  EXPECT_EQ(p.validator->last.dashboard_dir, p.Dash("old"));

  // The display metadata of the same dashboard can still be changed.
  ASSERT_FALSE(p.Svc().UpdateMetadata(kCtx, "old", MetadataUpdate{.title = "New"}));
  Result<Metadata> md = LoadMetadata(p.Dash("old"));
  EXPECT_EQ(md->title, "New");
  EXPECT_EQ(md->schema_version, "") << "it stays pre-manifest";
}

// App.jsx is on disk and names github, so the empty candidate list proves that the scan was
// skipped, not that it found nothing.
TEST(Update, StopOnABrokenBuildScansNothing) {
  PreManifest p;
  p.validator->result = {.diagnostics = {{.severity = "error", .message = "boom"}},
                         .inputs = {"App.jsx"}};
  Result<UpdateResult> r = p.Svc().UpdateDashboard(kCtx, "old", DashboardUpdate{});
  ASSERT_FALSE(r);
  const Pre026StopError* stop = base::As<Pre026StopError>(r.error());
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->build_failed);
  EXPECT_TRUE(stop->candidates.empty());
}

// The build is clean but lists a file that does not exist, so the failure comes from the scan and
// replaces the stop error.
TEST(Update, StopWithAnUnreadableSourceIsAScanFailure) {
  PreManifest p;
  p.validator->result = {.diagnostics = {}, .inputs = {"gone.jsx"}};
  Result<UpdateResult> r = p.Svc().UpdateDashboard(kCtx, "old", DashboardUpdate{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "dashboard source could not be read for the requirements scan: \"old\"");
  EXPECT_TRUE(base::Is(r.error(), kErrSourceScan));
}

// Covers both id paths of the upgrade, then repeats the call to show that it happens once.
TEST(Update, TheOneTimeUpgrade) {
  struct Case {
    const char* name;
    std::string json;
    bool keeps_id;
  } cases[] = {
      {"with an id", R"({"name":"old","id":"7f0c6a52-1d8e-4e57-9d7e-0a8f3c1b2d44"})", true},
      {"without an id", R"({"name":"old"})", false},
  };
  for (const Case& c : cases) {
    // Each case needs its own project, because the upgrade changes the manifest for good.
    PreManifest p(c.json);
    DashboardUpdate u;
    // A present but empty list: it permits the upgrade and declares no server, whereas an absent
    // list would stop the call.
    u.requirements = std::vector<std::string>{};
    Result<UpdateResult> r = p.Svc().UpdateDashboard(kCtx, "old", u);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(r->upgraded) << c.name;
    Result<Metadata> md = LoadMetadata(p.Dash("old"));
    ASSERT_TRUE(md) << c.name;
    EXPECT_EQ(md->schema_version, "1") << c.name;
    // Compares with a present, empty set; a missing declaration would not be equal. The file text
    // below checks the same on disk.
    EXPECT_EQ(md->requirements, Requirements{}) << c.name;
    EXPECT_THAT(p.File(), HasSubstr("\"requirements\": {}")) << c.name;
    if (c.keeps_id) {
      EXPECT_EQ(r->preserved_id, "7f0c6a52-1d8e-4e57-9d7e-0a8f3c1b2d44") << c.name;
      EXPECT_EQ(md->id, r->preserved_id) << c.name;
    } else {
      EXPECT_EQ(r->preserved_id, "") << c.name;
      EXPECT_TRUE(telemetry::ParseUuid(md->id)) << c.name << ": " << md->id;
    }
    // The manifest now has a schema version, so the same input takes the plain path: upgraded is
    // false, preserved_id is empty and the id stays.
    Result<UpdateResult> again = p.Svc().UpdateDashboard(kCtx, "old", u);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, UpdateResult{}) << c.name << ": the second call is a plain update";
    EXPECT_EQ(LoadMetadata(p.Dash("old"))->id, md->id) << c.name;
  }
}

// The list permits the upgrade, so the manifest is already upgraded in memory when the note for
// slack is refused, since only gh is declared. The unchanged file shows that the upgrade and the
// failed note stand or fall together.
TEST(Update, AFailedUpgradeWritesNothing) {
  PreManifest p;
  const std::string before = p.File();
  DashboardUpdate u;
  u.requirements = std::vector<std::string>{"gh"};
  u.notes = {{"slack", "x"}};
  Result<UpdateResult> r = p.Svc().UpdateDashboard(kCtx, "old", u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrValidation));
  EXPECT_EQ(p.File(), before);
}

// A dashboard with two requirements: gh has both a binding and a note, so tests can see either one
// kept or lost, and slack has neither, so it shows unwanted changes.
struct Declared : Project {
  Declared() {
    EXPECT_FALSE(Svc().Create(
        kCtx, Metadata{.name = "d",
                       .requirements =
                           Requirements{{"gh", Requirement{.binds_to = "github", .note = "issues"}},
                                        {"slack", Requirement{}}}}));
  }
  // Reads the file again on each call, so expectations see what was written. It dereferences
  // without a check and needs a readable manifest.
  Metadata Md() { return *LoadMetadata(Dash("d")); }
};

TEST(Update, RequirementsReplaceTheDeclaredSet) {
  Declared p;
  DashboardUpdate u;
  // Unsorted and with jira twice, to show that the list is treated as a set. gh must keep its
  // stored binding and note, while slack disappears.
  u.requirements = std::vector<std::string>{"jira", "gh", "jira"};
  ASSERT_TRUE(p.Svc().UpdateDashboard(kCtx, "d", u));
  EXPECT_EQ(p.Md().requirements,
            (Requirements{{"gh", Requirement{.binds_to = "github", .note = "issues"}},
                          {"jira", Requirement{}}}));

  DashboardUpdate notes;
  // slack was declared until the update above dropped it, so it is now as unknown as zed. The bad
  // binding below is not reported, because notes are checked first.
  notes.notes = {{"slack", "x"}, {"zed", "y"}};
  notes.bindings = {{"nope", "x"}};
  Result<UpdateResult> r = p.Svc().UpdateDashboard(kCtx, "d", notes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "validation error: notes names no declared requirement");
  EXPECT_TRUE(base::Is(r.error(), kErrValidation));
  const UndeclaredKeysError* bad = base::As<UndeclaredKeysError>(r.error());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->param, "notes");
  EXPECT_EQ(bad->unknown, (std::vector<std::string>{"slack", "zed"}));
  EXPECT_EQ(bad->current, (std::vector<std::string>{"gh", "jira"}));
}

// The cases share one dashboard and run in order, each starting from what the last one left. The
// note "issues" lasts until the fourth case removes it, and that case expects no binding because
// the third already cleared it. Keep this order when adding cases.
TEST(Update, NotesAndBindings) {
  Declared p;
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> notes, bindings;
    Requirement want_gh;
  } cases[] = {
      {"binding to itself is the default", {}, {{"gh", "gh"}}, {.binds_to = {}, .note = "issues"}},
      {"new binding keeps the note",
       {},
       {{"gh", "gh-enterprise"}},
       {.binds_to = "gh-enterprise", .note = "issues"}},
      {"empty binding removes it", {}, {{"gh", ""}}, {.binds_to = {}, .note = "issues"}},
      {"empty note removes it", {{"gh", ""}}, {}, {.binds_to = {}, .note = {}}},
      {"note and binding together", {{"gh", "n"}}, {{"gh", "x"}}, {.binds_to = "x", .note = "n"}},
  };
  for (const Case& c : cases) {
    DashboardUpdate u;
    u.notes = c.notes;
    u.bindings = c.bindings;
    Result<UpdateResult> r = p.Svc().UpdateDashboard(kCtx, "d", u);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(p.Md().requirements->at("gh"), c.want_gh) << c.name;
    // slack is never named in a case, so it must stay blank throughout.
    EXPECT_EQ(p.Md().requirements->at("slack"), Requirement{}) << c.name;
  }
  // With no notes given, their check passes and the refusal comes from the bindings.
  DashboardUpdate bad;
  bad.bindings = {{"jira", "x"}};
  Result<UpdateResult> r = p.Svc().UpdateDashboard(kCtx, "d", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "validation error: bindings names no declared requirement");
}

TEST(Update, MetadataFieldsAndTheEntry) {
  Declared p;
  // The inner braces fill the MetadataUpdate base; entry belongs to the derived type and is set
  // separately. The capital in type is there to test the lower-casing.
  DashboardUpdate u{{.title = "T",
                     .description = "D",
                     .type = "Dashboard",
                     .tags = std::vector<std::string>{"x"}}};
  u.entry = "main.jsx";
  ASSERT_TRUE(p.Svc().UpdateDashboard(kCtx, "d", u));
  Metadata md = p.Md();
  EXPECT_EQ(md.title, "T");
  EXPECT_EQ(md.description, "D");
  EXPECT_EQ(md.type, "dashboard");
  EXPECT_EQ(md.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(md.entry, "main.jsx");

  // Only tags is present, so the list is emptied while the title from the first update survives.
  DashboardUpdate clear;
  clear.tags = std::vector<std::string>{};
  ASSERT_TRUE(p.Svc().UpdateDashboard(kCtx, "d", clear));
  EXPECT_TRUE(p.Md().tags.empty());
  EXPECT_EQ(p.Md().title, "T") << "absent fields are kept";

  // The other update lower-cases type too, as both go through the same helper.
  ASSERT_FALSE(p.Svc().UpdateMetadata(kCtx, "d", MetadataUpdate{.type = "KPI"}));
  EXPECT_EQ(p.Md().type, "kpi");
}

// Tests the rule directly first, then through an update, where a refused entry must also hold back
// the valid title sent with it.
TEST(Update, EntryRule) {
  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {"", "validation error: entry must not be empty"},
      {"src/App.jsx",
       "validation error: entry \"src/App.jsx\" must be a filename in the dashboard directory, "
       "with no path separators"},
      {"a\\b.jsx",
       "validation error: entry \"a\\\\b.jsx\" must be a filename in the dashboard directory, "
       "with no path separators"},
      {"..",
       "validation error: entry \"..\" must be a filename in the dashboard directory, with "
       "no path separators"},
      {"main.tsx", "validation error: entry \"main.tsx\" must be a .jsx file"},
      {"main.JSX", "validation error: entry \"main.JSX\" must be a .jsx file"},
      {"main.jsx", ""},
  };
  for (const Case& c : cases) {
    Error err = validateEntry(c.entry);
    // An empty wanted text stands for success, since an Error without a failure has an empty
    // message. The backslash case holds one backslash, which quoting doubles in the message.
    EXPECT_EQ(err.Message(), c.want) << c.entry;
    if (err) {
      EXPECT_TRUE(base::Is(err, kErrValidation)) << c.entry;
    }
  }
  Declared p;
  const std::string before = p.Read(p.Dash("d") + "/dashboard.json");
  DashboardUpdate u{{.title = "changed"}};
  u.entry = "main.tsx";
  ASSERT_FALSE(p.Svc().UpdateDashboard(kCtx, "d", u));
  EXPECT_EQ(p.Read(p.Dash("d") + "/dashboard.json"), before);
}

// Shows where the two updates differ. For nofile, whose directory exists without a manifest,
// UpdateDashboard says "not found" while UpdateMetadata reports the failed open. For bad, only
// UpdateMetadata puts its own prefix before the parse error.
TEST(Update, MissingAndMalformedDashboards) {
  Project p;
  p.Write(p.Dash("bad") + "/dashboard.json", R"({"title":1})");
  p.Write(p.Dash("nofile") + "/App.jsx", "x");
  struct Case {
    const char* name;
    std::string want_update, want_metadata;
  } cases[] = {
      {"zz", "dashboard not found: \"zz\"", "dashboard not found: \"zz\""},
      {"nofile", "dashboard not found: \"nofile\"",
       "reading dashboard metadata: open " + p.Dash("nofile") +
           "/dashboard.json: no such file or directory"},
      {"bad", "invalid dashboard.json: title must be a string",
       "reading dashboard metadata: invalid dashboard.json: title must be a string"},
  };
  for (const Case& c : cases) {
    // An empty update is enough, because these failures arise while loading, before any field is
    // considered.
    Result<UpdateResult> r = p.Svc().UpdateDashboard(kCtx, c.name, DashboardUpdate{});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want_update) << c.name;
    EXPECT_EQ(p.Svc().UpdateMetadata(kCtx, c.name, MetadataUpdate{}).Message(), c.want_metadata)
        << c.name;
  }
}

}  // namespace
}  // namespace qov::dashboard
