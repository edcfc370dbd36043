/*
 * Checks the word scan directly and `Service::Validate` through a project on disk. The validator
 * is preset: a test fills its `result` or `fn`, and reads back `last` and `calls` to see what the
 * service passed and whether it built at all. Diagnostics are flattened to strings and compared as
 * whole lists, so their order and the absence of extra ones are checked too. Several tests name an
 * input file that does not exist, which turns an unwanted source scan into a visible failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard/copy/copy.h"
#include "dashboard/service.h"
#include "dashboard/testing.h"

namespace qov::dashboard {
namespace {

using ::testing::HasSubstr;
using testing::Project;

const base::Context kCtx;

// Drops the file and line of a diagnostic; a test that cares about them must look at the original
// list.
std::vector<std::string> messages(const std::vector<render::Diagnostic>& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) out.push_back(d.severity + ": " + d.message);
  return out;
}

// The text is spelled out here rather than shared with the service, so rewording the warning in
// driftDiagnosticsLocked means editing this copy as well. The same holds for `stale`.
std::string undeclared(std::string_view alias) {
  return "warning: configured server \"" + std::string(alias) +
         "\" is referenced in this dashboard's source but is not declared in `requirements`, so "
         "an export would not carry it: declare it with `ui_builder__update_dashboard`";
}

std::string stale(std::string_view name) {
  return "warning: declared requirement \"" + std::string(name) +
         "\" appears nowhere in this dashboard's source: a stale declaration or dynamic use. "
         "Confirm against the source before removing it \u2014 removing a dynamically used name "
         "ships a dashboard that breaks on the recipient";
}

// Each case is one source text. In `my-server2` the match ends between `r` and `2`, both word
// characters, so it is rejected. `a*b` would match as a regular expression but is absent as
// literal text, which shows that needles are not patterns.
TEST(ScanForNeedles, MatchesWholeWordsOnly) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> needles;
    std::vector<std::string> want;
  } cases[] = {
      {"a prefix of a longer word", "callTool('github')", {"git", "github"}, {"github"}},
      {"inside a quoted string", "x(\"my-server\")", {"my-server"}, {"my-server"}},
      {"before a dot", "servers.my-server.tools", {"my-server"}, {"my-server"}},
      {"a digit follows", "my-server2", {"my-server"}, {}},
      {"an underscore follows", "github_token", {"github"}, {}},
      {"a letter precedes", "xgithub", {"github"}, {}},
      {"a hyphen is not a word character", "pre-github-post", {"github"}, {"github"}},
      {"at the start and the end", "jira", {"jira"}, {"jira"}},
      {"in a comment", "// uses slack later", {"slack"}, {"slack"}},
      {"regex characters are literal", "a.b and a+b", {"a.b", "a*b"}, {"a.b"}},
      {"a later occurrence counts", "githubx github", {"github"}, {"github"}},
  };
  for (const Case& c : cases) {
    Project p;
    p.Write(p.Root() + "/src.jsx", c.source);
    Result<std::vector<std::string>> found = scanForNeedles({p.Root() + "/src.jsx"}, c.needles);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, c.want) << c.name;
  }
}

// The two files hold one needle each, so both must be read to get the expected pair; `slack` is in
// neither and is left out.
TEST(ScanForNeedles, ReadsEveryFileAndNoneWithoutNeedles) {
  Project p;
  p.Write(p.Root() + "/a.jsx", "github");
  p.Write(p.Root() + "/b.jsx", "jira");
  Result<std::vector<std::string>> found =
      scanForNeedles({p.Root() + "/a.jsx", p.Root() + "/b.jsx"}, {"github", "jira", "slack"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::string>{"github", "jira"}));
  // The path does not exist, so success is possible only if the scan returns before opening files.
  // The next call adds a needle and fails on the same path.
  Result<std::vector<std::string>> none = scanForNeedles({p.Root() + "/missing.jsx"}, {});
  EXPECT_TRUE(none) << "no needles: no file is read";
  Result<std::vector<std::string>> bad = scanForNeedles({p.Root() + "/missing.jsx"}, {"x"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              ::testing::StartsWith("reading dashboard source for the requirements scan: "));
}

// A dashboard with schema "1" whose one source file is `source`.
struct Scanned : Project {
  // The input is given relative, as the bundler would name it, so the scan reaches App.jsx only if
  // buildLocked joins it to the dashboard directory. `aliases` is captured by value because the
  // callback runs after this constructor has returned.
  Scanned(std::string_view json, std::string_view source, std::vector<std::string> aliases) {
    Write(Dash("d") + "/dashboard.json", json);
    Write(Dash("d") + "/App.jsx", source);
    options.configured_aliases = [aliases] { return aliases; };
    validator->result = {.diagnostics = {}, .inputs = {"App.jsx"}};
  }
};

// Has an id, a schema version and requirements, so neither the missing-id warning nor a
// declaration notice mixes with the drift warnings.
constexpr std::string_view kDeclaresGithub =
    R"({"name":"d","id":"5c1e7a9e-6f1f-4b7b-8a89-0c8b6d2f4a10","schema_version":"1","requirements":{"github":{}}})";

// Covers both directions of drift and what must stay silent. In the second case the aliases are
// configured as slack, jira but reported as jira, slack, and the stale github follows them. In the
// last case jira is configured twice and warned about once, while github is declared and used.
TEST(Validate, DriftWarnings) {
  struct Case {
    const char* name;
    std::string_view json;
    std::string source;
    std::vector<std::string> aliases;
    std::vector<std::string> want;
  } cases[] = {
      {"configured but undeclared",
       kDeclaresGithub,
       "call('github'); call('jira');",
       {"github", "jira"},
       {undeclared("jira")}},
      {"undeclared before stale",
       kDeclaresGithub,
       "call('jira'); call('slack');",
       {"slack", "jira"},
       {undeclared("jira"), undeclared("slack"), stale("github")}},
      {"a prefix is no use", kDeclaresGithub, "call('github')", {"git"}, {}},
      {"the reserved aliases never drift",
       kDeclaresGithub,
       "call('github'); call('qov'); call('ui_builder');",
       {"qov", "ui_builder", "github"},
       {}},
      {"a bound name counts by its local name",
       R"({"name":"d","id":"x","schema_version":"1","requirements":{"gh":{"binds_to":"github"}}})",
       "call('gh')",
       {"github"},
       {}},
      {"a duplicated alias warns once",
       kDeclaresGithub,
       "github jira",
       {"jira", "jira"},
       {undeclared("jira")}},
  };
  for (const Case& c : cases) {
    Scanned p(c.json, c.source, c.aliases);
    Result<std::vector<render::Diagnostic>> got = p.Svc().Validate(kCtx, "d");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(messages(*got), c.want) << c.name;
  }
}

// Only `gh` has a `binds_to`, so `j` must not appear among the bindings handed to the validator.
TEST(Validate, PassesTheRecordToTheBuild) {
  Scanned p(
      R"({"name":"d","id":"x","schema_version":"1","entry":"main.jsx","requirements":{"gh":{"binds_to":"github"},"j":{}}})",
      "gh j", {});
  ASSERT_TRUE(p.Svc().Validate(kCtx, "d"));
  EXPECT_EQ(p.validator->last.entry, "main.jsx");
  EXPECT_EQ(p.validator->last.dashboard_dir, p.Dash("d"));
  EXPECT_EQ(p.validator->last.components_dir, p.Root() + "/.qov/ui-components");
  EXPECT_EQ(p.validator->last.bindings, (render::AliasBindings{{"gh", "github"}}));
}

// Two things would expose a drift scan here: gone.jsx does not exist, so reading it would make
// Validate fail, and jira is configured but undeclared. The build's own diagnostics must come back
// unchanged and in order.
TEST(Validate, BuildErrorsComeFirstAndStopTheDriftScan) {
  Scanned p(kDeclaresGithub, "jira", {"jira"});
  p.validator->result = {
      .diagnostics = {{.severity = "error", .file = "App.jsx", .line = 1, .message = "boom"},
                      {.severity = "warning", .message = "w"}},
      .inputs = {"gone.jsx"}};
  Result<std::vector<render::Diagnostic>> got = p.Svc().Validate(kCtx, "d");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(messages(*got), (std::vector<std::string>{"error: boom", "warning: w"}));
  EXPECT_EQ((*got)[0].file, "App.jsx");
}

// The entry has the unknown field `alias` and the record has no id, while the build fails. The
// expected order is build diagnostics, stray fields, then the id warning.
TEST(Validate, StrayFieldsAndMissingID) {
  Scanned p(
      R"({"name":"d","schema_version":"1","requirements":{"gh":{"binds_to":"x","alias":"y"}}})",
      "gh", {});
  p.validator->result.diagnostics = {{.severity = "error", .message = "boom"}};
  Result<std::vector<render::Diagnostic>> got = p.Svc().Validate(kCtx, "d");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(messages(*got),
            (std::vector<std::string>{
                "error: boom",
                "warning: requirements.gh.alias is not a requirements entry field (only binds_to "
                "and note are), so it is ignored on read and the next metadata write will drop it",
                "warning: " + copy::MissingIDWarning("d")}))
      << "the missing id is reported even when the build fails";
}

// Crosses two kinds of absence, no schema version and no requirements, with a passing and a
// failing build. Only the passing build names candidate servers.
TEST(Validate, NoticesForAbsentDeclarations) {
  struct Case {
    const char* name;
    std::string_view json;
    bool build_fails;
    std::string want;
  } cases[] = {
      {"pre-manifest", R"({"name":"d"})", false, copy::ValidateNotice("d", {"github"})},
      {"pre-manifest, failed build", R"({"name":"d"})", true,
       copy::notice(copy::kValidateIntro, "d", copy::kBuildFailedMiddle,
                    copy::kCallWithRequirements)},
      {"undeclared", R"({"name":"d","id":"x","schema_version":"1"})", false,
       copy::UndeclaredNotice("d", {"github"})},
      {"undeclared, failed build", R"({"name":"d","id":"x","schema_version":"1"})", true,
       copy::notice(copy::kUndeclaredIntro, "d", copy::kBuildFailedMiddle,
                    copy::kCallWithRequirements)},
  };
  for (const Case& c : cases) {
    // Of the three aliases only github is expected in the notice: qov is reserved and slack is not
    // in the source.
    Scanned p(c.json, "call('github'); call('qov')", {"github", "qov", "slack"});
    if (c.build_fails) p.validator->result.diagnostics = {{.severity = "error", .message = "e"}};
    Result<std::vector<render::Diagnostic>> got = p.Svc().Validate(kCtx, "d");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    std::vector<std::string> want;
    if (c.build_fails) want.push_back("error: e");
    want.push_back("warning: " + c.want);
    EXPECT_EQ(messages(*got), want) << c.name << ": no id warning, no drift";
  }
}

// A null title makes the parse fail. That is reported as a diagnostic in a successful result, and
// the call count shows that the build never started.
TEST(Validate, MalformedFileIsTheOnlyDiagnostic) {
  Scanned p(R"({"title":null})", "x", {"x"});
  Result<std::vector<render::Diagnostic>> got = p.Svc().Validate(kCtx, "d");
  ASSERT_TRUE(got);
  EXPECT_EQ(messages(*got),
            std::vector<std::string>{"error: invalid dashboard.json: title must be a string"});
  EXPECT_EQ(p.validator->calls, 0);
}

// The steps share one project, and the failing `fn` set midway stays in place. The later calls are
// unaffected because they stop before the build.
TEST(Validate, Failures) {
  Scanned p(kDeclaresGithub, "x", {"jira"});
  // The build passes, but its input cannot be read when the scan looks for github and jira. The
  // returned message names the dashboard and not the file.
  p.validator->result.inputs = {"gone.jsx"};
  Result<std::vector<render::Diagnostic>> got = p.Svc().Validate(kCtx, "d");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "dashboard source could not be read for the requirements scan: \"d\"");

  p.validator->fn = [](const render::DashboardSource&) -> Result<render::DashboardValidation> {
    return Fail(Error::New("esbuild is gone"));
  };
  got = p.Svc().Validate(kCtx, "d");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "validating dashboard build: esbuild is gone");

  EXPECT_EQ(p.Svc().Validate(kCtx, "Bad").error().Message(),
            "validation error: name \"Bad\" must match [a-z0-9-]");
  EXPECT_EQ(p.Svc().Validate(kCtx, "zz").error().Message(), "dashboard not found: \"zz\"");
  // Writing App.jsx creates the directory but no dashboard.json, which must read the same as a
  // missing dashboard.
  p.Write(p.Dash("nofile") + "/App.jsx", "x");
  EXPECT_EQ(p.Svc().Validate(kCtx, "nofile").error().Message(), "dashboard not found: \"nofile\"");
}

// The absent lock file shows that the early directory check returned before the section was
// entered.
TEST(Validate, MissingDashboardTakesNoLock) {
  Project p;
  Result<std::vector<render::Diagnostic>> got = p.Svc().Validate(kCtx, "zz");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrNotFound));
  EXPECT_FALSE(p.Exists(p.Root() + "/.qov/dashboards.lock"));
}

// An empty `requirements` object is still a declaration, so no notice appears. With no aliases
// either, there is nothing to search for, and the nonexistent input does no harm.
TEST(Validate, NoNeedlesReadsNoSource) {
  Scanned p(R"({"name":"d","id":"x","schema_version":"1","requirements":{}})", "", {});
  p.validator->result.inputs = {"gone.jsx"};
  Result<std::vector<render::Diagnostic>> got = p.Svc().Validate(kCtx, "d");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace qov::dashboard
