/*
 * Exercises the satisfaction checker against an in-memory catalog, from the choice of candidates
 * to the refusal report and its JSON. A checker test typically fills a FakeCatalog with answers
 * per alias, builds a checker over a fixed server list, runs Check on a small manifest, then reads
 * the gaps, the messages and the aliases that were asked. The checker's two catalog functions
 * point back into the FakeCatalog, so the fake must outlive the checker, and its call records add
 * up over repeated checks. ConfiguredCandidates is tested apart, straight from a configuration
 * snapshot.
 */
#include "dashboard/importgate/satisfaction.h"

#include "registry/version.h"

#include <map>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qov::dashboard::importgate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::ordered_json;

// A requirement to be met through the catalog. `version` is the required range, and `registry` is
// the URL recorded by the exporter, which only the external cases set.
artifact::Requirement Catalog(std::string provenance, std::string source, std::string version,
                              std::string registry = "") {
  artifact::Requirement r;
  r.provenance = std::move(provenance);
  r.source = std::move(source);
  r.registry = std::move(registry);
  r.version = std::move(version);
  return r;
}

// Source, registry and version stay at their defaults, and the details test relies on that when it
// expects no "source" or "constraint" key in a custom row.
artifact::Requirement Custom(std::string command, std::string note) {
  artifact::Requirement r;
  r.provenance = "custom";
  r.config = artifact::Config{command, {"--stdio"}, "", "", ""};
  r.note = std::move(note);
  return r;
}

// `version` is the configured value, which may be a pin, a range, empty or even malformed. What it
// resolves to is set separately, in FakeCatalog::versions.
Candidate Server(std::string alias, std::string source, std::string version, bool enabled = true) {
  Candidate c;
  c.alias = std::move(alias);
  c.enabled = enabled;
  c.declaration.source = std::move(source);
  c.declaration.version = std::move(version);
  return c;
}

// The catalog as the checker sees it: per alias, what classification and resolution say.
struct FakeCatalog {
  // An alias without an entry here or in `versions` answers with a plain error. That is not a kind
  // the checker handles, so an unexpected question makes Check fail instead of passing unnoticed.
  std::map<std::string, base::Result<registry::ProvenanceTag>> tags;
  std::map<std::string, base::Result<registry::EffectiveVersion>> versions;
  std::vector<std::string> classified;  // aliases in call order
  std::vector<std::string> resolved;

  // Sets up the smooth case for one alias: it classifies as "brimvale" and resolves. `version` is
  // the resolved version, so a server configured as "^2" can be given "2.3.0". `available` is the
  // list from which a gap row picks its satisfying version.
  void Brimvale(const std::string& alias, const std::string& source, const std::string& version,
                std::vector<std::string> available = {}) {
    tags[alias] = registry::ProvenanceTag{"brimvale", source, ""};
    versions[alias] =
        registry::EffectiveVersion{version, "https://reg.example", std::move(available), {}};
  }

  // The server list is copied into its function, so callers may pass a temporary and repeated
  // checks see the same servers. The catalog functions read the maps when called and go by the
  // label's alias alone; the declaration they get is ignored.
  SatisfactionChecker Checker(std::vector<Candidate> servers) {
    return NewSatisfactionChecker(
        [servers] { return servers; },
        [this](const base::Context&, const registry::ServerDeclaration&,
               const registry::RequirementLabel& label) -> base::Result<registry::ProvenanceTag> {
          // Recorded before the lookup, so an alias with no prepared answer still shows up in the
          // list.
          classified.push_back(label.alias);
          auto it = tags.find(label.alias);
          if (it == tags.end()) return base::Fail(base::Error::New("unexpected classify"));
          return it->second;
        },
        [this](
            const base::Context&, const registry::ServerDeclaration&,
            const registry::RequirementLabel& label) -> base::Result<registry::EffectiveVersion> {
          resolved.push_back(label.alias);
          auto it = versions.find(label.alias);
          if (it == versions.end()) return base::Fail(base::Error::New("unexpected resolve"));
          return it->second;
        });
  }
};

// Pairs a payload, which base::As can reach, with the sentinel that Is matches.
base::Error NotInCatalog(const std::string& alias, const std::string& source) {
  return base::Error::Typed(
      registry::SourceNotInCatalogError{"x", alias, source, {"https://reg.example"}},
      registry::kErrSourceNotInCatalog);
}

// The first three payload values are fillers. They are deliberately not empty, so that the
// gathering test can tell that the merged error drops the alias and source of the single failures.
base::Error Unavailable(std::vector<std::string> registries,
                        std::vector<std::string> unconfigured = {}) {
  return base::Error::Typed(registry::CatalogUnavailableError{"x", "a", "s", std::move(registries),
                                                              std::move(unconfigured)},
                            registry::kErrCatalogUnavailable);
}

// One admissible server is enough. The range ^2.0.0 means at least 2.0.0 and below 3.0.0, so
// "gh-new" at 2.3.0 meets it, and "gh-old" at 1.0.0 leaves no gap behind.
TEST(SatisfactionTest, OneSatisfyingCandidateIsEnough) {
  FakeCatalog catalog;
  catalog.Brimvale("gh-old", "io.github/gh", "1.0.0");
  catalog.Brimvale("gh-new", "io.github/gh", "2.3.0");
  catalog.Brimvale("gh-z", "io.github/gh", "2.4.0");
  // Listed out of alias order: the checker sorts them.
  auto checker =
      catalog.Checker({Server("gh-old", "io.github/gh", "1"), Server("gh-z", "io.github/gh", ""),
                       Server("gh-new", "io.github/gh", "^2")});
  // "gh-new" < "gh-old": the satisfying one comes first, so the old one is not resolved;
  // every candidate of the source is still classified.
  auto result = checker.Check({}, {{"github", Catalog("brimvale", "io.github/gh", "^2.0.0")}});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_FALSE(result->Blocked());
  EXPECT_THAT(result->version_gaps, IsEmpty());
  EXPECT_THAT(catalog.classified, ElementsAre("gh-new", "gh-old", "gh-z"));
  EXPECT_THAT(catalog.resolved, ElementsAre("gh-new"));
  EXPECT_THAT(result->Report().requirements, IsEmpty());
  // The possibility text belongs to a refusal, so a report with nothing unsatisfied leaves it
  // empty.
  EXPECT_EQ(result->Report().possibility, "");
}

// Here the failing candidate is the one tried first: "a" resolves to 1.0.0, outside ^2, before "b"
// resolves to 2.1.0. Version gaps may therefore reach the result only once every candidate of a
// requirement has failed.
TEST(SatisfactionTest, AGapBeforeASatisfyingCandidateIsForgotten) {
  FakeCatalog catalog;
  catalog.Brimvale("a", "io.github/gh", "1.0.0");
  catalog.Brimvale("b", "io.github/gh", "2.1.0");
  auto result =
      catalog.Checker({Server("a", "io.github/gh", "1"), Server("b", "io.github/gh", "2")})
          .Check({}, {{"github", Catalog("brimvale", "io.github/gh", "^2")}});
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->Blocked());
  EXPECT_THAT(result->version_gaps, IsEmpty());
}

// Each case has one requirement for which no server passes the identity step, so the check ends in
// an identity gap before a version is looked at.
TEST(SatisfactionTest, IdentityGapsSayWhatIsMissing) {
  struct Case {
    const char* name;
    std::vector<Candidate> servers;
    artifact::Requirement requirement;
    // Used both to prepare the catalog and as the expected aliases_not_in_catalog, so it has to be
    // written in alias order.
    std::vector<std::string> not_in_catalog;  // aliases the catalog does not know
    std::string want_message;
    std::vector<std::string> want_classified;
  };
  // Starts with a space because it is appended to a finished sentence. Only requirements of
  // external provenance get it.
  const std::string kExporter =
      " The registry URL recorded beside this requirement is the exporter's own, shown as context "
      "only.";
  // In the first case "off" has the right source but is disabled, and "other" is enabled with
  // another source, so neither is classified. The last case lists "b" before "a" to show that the
  // message and the calls follow alias order, and it takes the plural wording.
  const Case cases[] = {
      {"disabled and other-source servers are never asked",
       {Server("off", "io.x/srv", "", false), Server("other", "io.y/other", "")},
       Catalog("brimvale", "io.x/srv", "^1"),
       {},
       "This dashboard needs \"io.x/srv\", and no enabled server in this project provides it. Add "
       "it from the catalog and enable it, then import again.",
       {}},
      {"external",
       {},
       Catalog("external", "io.x/srv", "^1", "https://other.example"),
       {},
       "This dashboard needs \"io.x/srv\", and no enabled server in this project provides it. Add "
       "a registry that supplies it, add the server, and enable it, then import again." +
           kExporter,
       {}},
      {"one server missing from every catalog",
       {Server("mine", "io.x/srv", "")},
       Catalog("brimvale", "io.x/srv", "^1"),
       {"mine"},
       "This dashboard needs \"io.x/srv\". The server \"mine\" is configured and enabled here "
       "with that source, and no registry catalog this project has cached carries \"io.x/srv\", "
       "so it answers nothing for this requirement. Add a registry that carries \"io.x/srv\" and "
       "refresh the catalog, correct that server's own source, or add a satisfying server "
       "through the normal configuration flows, then import again.",
       {"mine"}},
      {"several servers missing, external",
       {Server("b", "io.x/srv", ""), Server("a", "io.x/srv", "")},
       Catalog("external", "io.x/srv", "^1", "https://other.example"),
       {"a", "b"},
       "This dashboard needs \"io.x/srv\". The servers \"a\", \"b\" are configured and enabled "
       "here with that source, and no registry catalog this project has cached carries "
       "\"io.x/srv\", so they answer nothing for this requirement. Add a registry that carries "
       "\"io.x/srv\" and refresh the catalog, correct those servers' own source, or add a "
       "satisfying server through the normal configuration flows, then import again." +
           kExporter,
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    FakeCatalog catalog;
    // Only these aliases get an answer. Were the checker to classify another one, the fake's error
    // would end the check and the assertion on the result would fail.
    for (const std::string& alias : c.not_in_catalog)
      catalog.tags[alias] = base::Fail(NotInCatalog(alias, "io.x/srv"));
    auto result = catalog.Checker(c.servers).Check({}, {{"srv", c.requirement}});
    ASSERT_TRUE(result) << c.name << ": " << result.error().Message();
    ASSERT_TRUE(result->Blocked()) << c.name;
    // Gaps of this kind are counted per requirement, not per server: two servers missing from the
    // catalog still make one row, which lists both aliases.
    ASSERT_EQ(result->identity_gaps.size(), 1u) << c.name;
    const Unsatisfied& gap = result->identity_gaps[0];
    EXPECT_EQ(gap.message, c.want_message) << c.name;
    EXPECT_EQ(gap.aliases_not_in_catalog, c.not_in_catalog) << c.name;
    EXPECT_EQ(catalog.classified, c.want_classified) << c.name;
    EXPECT_THAT(catalog.resolved, IsEmpty()) << c.name;
    EXPECT_EQ(result->Report().Class(), "identity") << c.name;
  }
}

// The source agrees, but classification says "external" where "brimvale" is required. The catalog
// does know this server, so the gap lists no alias as missing from it, and its version is never
// resolved.
TEST(SatisfactionTest, AnotherProvenanceDoesNotSatisfy) {
  FakeCatalog catalog;
  catalog.tags["ext"] = registry::ProvenanceTag{"external", "io.x/srv", "https://other.example"};
  auto result = catalog.Checker({Server("ext", "io.x/srv", "")})
                    .Check({}, {{"srv", Catalog("brimvale", "io.x/srv", "^1")}});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->identity_gaps.size(), 1u);
  EXPECT_THAT(result->identity_gaps[0].aliases_not_in_catalog, IsEmpty());
  EXPECT_THAT(catalog.resolved, IsEmpty());
}

// A custom requirement puts no question to the catalog, even with a server configured. By itself
// it yields a guidance row and leaves the result unblocked.
TEST(SatisfactionTest, CustomRequirementsGuideButNeverBlock) {
  FakeCatalog catalog;
  auto checker = catalog.Checker({Server("x", "", "")});
  auto only_custom = checker.Check({}, {{"tool", Custom("my-mcp", "runs locally")}});
  ASSERT_TRUE(only_custom);
  EXPECT_FALSE(only_custom->Blocked());
  ASSERT_EQ(only_custom->custom_guidance.size(), 1u);
  EXPECT_EQ(only_custom->custom_guidance[0].message,
            "This dashboard needs a custom server for \"tool\". QOV cannot match one for you: "
            "create the server from the execution details recorded here if this project has "
            "none, then bind it in the mapping step.");
  EXPECT_THAT(catalog.classified, IsEmpty());

  // Blocked by something else, the custom row is among the requirement rows.
  auto blocked = checker.Check({}, {{"tool", Custom("my-mcp", "runs locally")},
                                    {"a-missing", Catalog("brimvale", "io.x/srv", "^1")}});
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(blocked->Blocked());
  Report report = blocked->Report();
  // The manifest is written with "tool" first, yet its row comes second, so row order does not
  // follow the order written above. The guidance row joins the report because the missing catalog
  // server blocks the import.
  ASSERT_EQ(report.requirements.size(), 2u);
  EXPECT_EQ(report.requirements[0].local_name, "a-missing");
  EXPECT_EQ(report.requirements[1].local_name, "tool");
  json details = json::parse(report.Details());
  EXPECT_EQ(details["diagnostic"],
            "An unsatisfied requirement may be a defect in the export file rather than something "
            "absent from this project. Where it is, only the party who exported the dashboard can "
            "author a corrected export file.");
  ASSERT_EQ(details["requirements"].size(), 2u);
  EXPECT_EQ(details["requirements"][0]["local_name"], "a-missing");
  // The required range, held in Unsatisfied::version, appears in the JSON as "constraint".
  EXPECT_EQ(details["requirements"][0]["constraint"], "^1");
  EXPECT_FALSE(details["requirements"][0].contains("config"));
  const json& custom = details["requirements"][1];
  // Guidance rows carry the same class as real identity gaps, so a reader of the JSON has to use
  // "provenance" to tell them apart.
  EXPECT_EQ(custom["class"], "identity");
  EXPECT_EQ(custom["provenance"], "custom");
  EXPECT_EQ(custom["note"], "runs locally");
  // The three config fields that Custom leaves empty are omitted, not written as empty strings.
  EXPECT_EQ(custom["config"], json::parse(R"({"command":"my-mcp","args":["--stdio"]})"));
  EXPECT_FALSE(custom.contains("source"));
  EXPECT_FALSE(custom.contains("constraint"));
}

// Covers a server of the right identity whose resolved version is outside the range. The message
// ends with a fix that depends on whether some cached version would do.
TEST(SatisfactionTest, VersionGapsNameTheVersionThatWouldSatisfy) {
  struct Case {
    const char* name;
    std::vector<std::string> available;
    std::string want_satisfying;
    std::string want_fix;
  };
  // With ^2, 1.0.0 and 3.0.0 fall outside and "not-a-version" is passed over without failing the
  // report. Of the rest, 2.4.0 beats 2.1.0 and also its own pre-release 2.4.0-rc.1, which orders
  // below it. The list is unsorted, so the highest cannot be found by position.
  const Case cases[] = {
      {"highest admitted version",
       {"1.0.0", "2.1.0", "2.4.0", "3.0.0", "2.4.0-rc.1", "not-a-version"},
       "2.4.0",
       "Version 2.4.0 in the catalog cached from https://reg.example satisfies that requirement: "
       "re-pin \"gh\" to it and import again."},
      {"nothing admitted",
       {"1.0.0", "3.0.0"},
       "",
       "No version in the catalog cached from https://reg.example satisfies that requirement, so "
       "refresh the catalog before re-pinning \"gh\": QOV refuses a pin that matches no cached "
       "version."},
  };
  for (const Case& c : cases) {
    FakeCatalog catalog;
    // The resolved version is 1.0.0 in both cases; only the available list changes, and with it
    // the suggested fix.
    catalog.Brimvale("gh", "io.github/gh", "1.0.0", c.available);
    auto result = catalog.Checker({Server("gh", "io.github/gh", "1.0.0")})
                      .Check({}, {{"github", Catalog("brimvale", "io.github/gh", "^2")}});
    ASSERT_TRUE(result) << c.name;
    ASSERT_TRUE(result->Blocked()) << c.name;
    EXPECT_THAT(result->identity_gaps, IsEmpty()) << c.name;
    Report report = result->Report();
    EXPECT_EQ(report.Class(), "version_gap") << c.name;
    ASSERT_EQ(report.version_gaps.size(), 1u) << c.name;
    const VersionGapRow& row = report.version_gaps[0];
    EXPECT_EQ(row.satisfying, c.want_satisfying) << c.name;
    EXPECT_EQ(row.message,
              "The server \"gh\" resolves to version 1.0.0, and \"github\" requires ^2, which that "
              "version does not satisfy. " +
                  c.want_fix)
        << c.name;
    // Version-gap rows share the "requirements" array with identity rows, and "class" tells them
    // apart.
    json entry = json::parse(report.Details())["requirements"][0];
    EXPECT_EQ(entry["class"], "version_gap") << c.name;
    EXPECT_EQ(entry["alias"], "gh") << c.name;
    EXPECT_EQ(entry["configured_version"], "1.0.0") << c.name;
    EXPECT_EQ(entry["resolved_version"], "1.0.0") << c.name;
    // With nothing to suggest, the key is absent, so readers must test for its presence.
    EXPECT_EQ(entry.contains("satisfying_version"), !c.want_satisfying.empty()) << c.name;
    // The deciding registry is named in the message only, not as a key of the row.
    EXPECT_FALSE(entry.contains("registry")) << c.name;
  }
}

// Three kinds of resolution error turn into version gaps, each with wording of its own. One
// requirement gives three rows here, because every failing candidate of its source is reported.
TEST(SatisfactionTest, ResolutionFailuresBecomeGapsWithTheirOwnState) {
  FakeCatalog catalog;
  // The identity step must succeed for all three, otherwise the resolve function would not be
  // reached.
  for (const char* alias : {"bad-pin", "gone", "garbled"})
    catalog.tags[alias] = registry::ProvenanceTag{"brimvale", "io.x/srv", ""};
  // The value "one" cannot be read as a constraint, but the error still lists 1.2.0 as available.
  // That lies within ^1, so the message can name a version to re-pin to.
  catalog.versions["bad-pin"] = base::Fail(base::Error::Typed(
      registry::VersionConstraintInvalidError{
          "srv", "bad-pin", "io.x/srv", "https://r1", "one", {"1.2.0"}},
      registry::kErrVersionConstraintInvalid));
  catalog.versions["gone"] = base::Fail(base::Error::Typed(
      registry::VersionUnavailableError{
          "srv", "gone", "io.x/srv", "https://r1", "9.9.9", {"1.2.0"}},
      registry::kErrVersionUnavailable));
  // Wrapped in a layer of context on purpose: the kind and its payload must be found through the
  // wrapping, not just on the outermost error.
  catalog.versions["garbled"] = base::Fail(
      base::Wrap(base::Error::Typed(
                     registry::CachedVersionUnparseableError{
                         "srv", "garbled", "io.x/srv", "https://r2", "one.two", "", {"one.two"}},
                     registry::kErrCachedVersionUnparseable),
                 "resolving"));
  auto result =
      catalog
          .Checker({Server("gone", "io.x/srv", "9.9.9"), Server("bad-pin", "io.x/srv", "one"),
                    Server("garbled", "io.x/srv", "")})
          .Check({}, {{"srv", Catalog("brimvale", "io.x/srv", "^1")}});
  // These failures are absorbed into the result, so Check itself succeeds. The rows below come in
  // alias order, not in the order the servers were listed.
  ASSERT_TRUE(result) << result.error().Message();
  Report report = result->Report();
  ASSERT_EQ(report.version_gaps.size(), 3u);
  EXPECT_EQ(report.version_gaps[0].alias, "bad-pin");
  EXPECT_EQ(report.version_gaps[0].message,
            "The server \"bad-pin\" carries the configured version value \"one\", which is not a "
            "version constraint, so nothing resolves for \"srv\"'s requirement ^1. That value is a "
            "defect in this project's own configuration, and it outlives this export file. "
            "Version 1.2.0 in the catalog cached from https://r1 satisfies that requirement: "
            "re-pin \"bad-pin\" to it and import again.");
  EXPECT_EQ(report.version_gaps[1].alias, "garbled");
  EXPECT_THAT(
      report.version_gaps[1].message,
      HasSubstr("The catalog cached from https://r2 carries an entry for \"io.x/srv\" whose "
                "version string \"one.two\" does not parse as a version, so there is "
                "nothing to compare against \"srv\"'s requirement ^1."));
  EXPECT_EQ(report.version_gaps[2].alias, "gone");
  EXPECT_THAT(report.version_gaps[2].message,
              HasSubstr("The server \"gone\" is configured for 9.9.9, and the catalog cached from "
                        "https://r1 carries no version matching it, so nothing resolves for "
                        "\"srv\"'s requirement ^1."));
  // When resolution fails there is no version to show: the field stays empty and the JSON leaves
  // the key out.
  EXPECT_EQ(report.version_gaps[2].resolved, "");
  EXPECT_FALSE(json::parse(report.Details())["requirements"][2].contains("resolved_version"));
}

// "github" resolves to 1.0.0 against ^2, a version gap, while no server has the source of
// "missing", an identity gap. The class is "version_gap" only if there are no requirement rows at
// all, so the mix counts as "identity".
TEST(SatisfactionTest, OneIdentityGapMakesTheClassIdentity) {
  FakeCatalog catalog;
  catalog.Brimvale("gh", "io.github/gh", "1.0.0");
  auto result = catalog.Checker({Server("gh", "io.github/gh", "")})
                    .Check({}, {{"github", Catalog("brimvale", "io.github/gh", "^2")},
                                {"missing", Catalog("brimvale", "io.x/none", "^1")}});
  ASSERT_TRUE(result);
  Report report = result->Report();
  EXPECT_EQ(report.requirements.size(), 1u);
  EXPECT_EQ(report.version_gaps.size(), 1u);
  EXPECT_EQ(report.Class(), "identity");
  base::Error refusal = NewUnsatisfiedError(report);
  EXPECT_TRUE(Is(refusal, kErrRequirementsUnsatisfied));
  // The first number counts the requirement rows and the second the version-gap rows, which Report
  // keeps in separate lists.
  EXPECT_EQ(refusal.Message(),
            "this project does not have every server this dashboard needs, at the version range "
            "it needs: 1 listed, 1 version gaps");
  json details = json::parse(report.Details());
  // Details merges both lists into one array, here with the version-gap row first.
  ASSERT_EQ(details["requirements"].size(), 2u);
  EXPECT_EQ(details["requirements"][0]["local_name"], "github");
  EXPECT_EQ(details["requirements"][1]["local_name"], "missing");
}

// The failure for "one" does not stop the check, so "two" is asked as well and a single error can
// name every catalog to refresh.
TEST(SatisfactionTest, UnavailableCatalogsAreGatheredAcrossTheManifest) {
  FakeCatalog catalog;
  catalog.tags["a"] = base::Fail(Unavailable({"https://r1"}));
  catalog.tags["b"] = base::Fail(Unavailable({"https://r2", "https://r1"}, {"https://pinned"}));
  auto result = catalog.Checker({Server("a", "io.x/one", ""), Server("b", "io.x/two", "")})
                    .Check({}, {{"one", Catalog("brimvale", "io.x/one", "^1")},
                                {"two", Catalog("brimvale", "io.x/two", "^1")}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), registry::kErrCatalogUnavailable));
  const auto* down = base::As<registry::CatalogUnavailableError>(result.error());
  ASSERT_NE(down, nullptr);
  // The first failure names r1, the second r2 and r1. The merged list holds each registry once.
  EXPECT_THAT(down->registries, ElementsAre("https://r1", "https://r2"));
  EXPECT_THAT(down->unconfigured, ElementsAre("https://pinned"));
  // The merged error speaks for several requirements, so it names no single source or alias.
  EXPECT_EQ(down->source, "");
  EXPECT_EQ(down->alias, "");
}

// An error outside the handled kinds must come back as the very same error, which SameAs checks,
// and not as a gap. Both catalog functions are tried in turn.
TEST(SatisfactionTest, OtherCatalogFailuresEndTheCheck) {
  const base::Error broken = base::Error::New("cache file is a directory");
  FakeCatalog classify_fails;
  classify_fails.tags["a"] = base::Fail(broken);
  auto first = classify_fails.Checker({Server("a", "io.x/one", "")})
                   .Check({}, {{"one", Catalog("brimvale", "io.x/one", "^1")}});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().SameAs(broken));

  FakeCatalog resolve_fails;
  // Classification has to succeed here so that the check gets as far as the failing resolve call.
  resolve_fails.tags["a"] = registry::ProvenanceTag{"brimvale", "io.x/one", ""};
  resolve_fails.versions["a"] = base::Fail(broken);
  auto second = resolve_fails.Checker({Server("a", "io.x/one", "")})
                    .Check({}, {{"one", Catalog("brimvale", "io.x/one", "^1")}});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(broken));
}

// A null snapshot and one without servers both give an empty list, so callers need no check of
// their own before a configuration is loaded.
TEST(ConfiguredCandidatesTest, OnePerAliasEnabledOnlyWhenSet) {
  EXPECT_THAT(ConfiguredCandidates(nullptr), IsEmpty());
  config::Config snapshot;
  EXPECT_THAT(ConfiguredCandidates(&snapshot), IsEmpty());
  config::Server on;
  on.enabled = true;
  on.source = "io.x/srv";
  on.version = "^1";
  on.args = config::TextList{"--a"};
  config::Server unset;
  unset.command = "run";
  config::Server off;
  off.enabled = false;
  // Written out of order to show the sorting: "alpha", "mid", "zeta" is the byte order of the
  // result.
  snapshot.servers = config::ServerMap{{"zeta", on}, {"alpha", unset}, {"mid", off}};
  std::vector<Candidate> got = ConfiguredCandidates(&snapshot);
  // Servers that are off or leave `enabled` unset stay in the list with the flag false; leaving
  // them out of a match is the checker's job.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].alias, "alpha");
  EXPECT_FALSE(got[0].enabled);
  EXPECT_EQ(got[0].declaration.command, "run");
  EXPECT_EQ(got[1].alias, "mid");
  EXPECT_FALSE(got[1].enabled);
  EXPECT_EQ(got[2].alias, "zeta");
  EXPECT_TRUE(got[2].enabled);
  EXPECT_EQ(got[2].declaration.source, "io.x/srv");
  EXPECT_EQ(got[2].declaration.version, "^1");
  EXPECT_THAT(got[2].declaration.args, ElementsAre("--a"));
}

}  // namespace
}  // namespace qov::dashboard::importgate
