#include "registry/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"

namespace qov::registry {
namespace {

using base::Result;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(VersionTest, ComparesByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.0", 1},
      {"v1.2", "1.2.0", 0},
      {"1", "1.0.0", 0},
      {"01.2.3", "1.2.3", 0},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha.10", "1.0.0-alpha.9", 1},
      {"1.0.0-alpha", "1.0.0-1", 1},
      {"1.0.0+a", "1.0.0+b", 0},
      {"1.2.3+build.01", "1.2.3", 0},
      {"1.2-beta", "1.2.0-beta", 0},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
      {"1.0.0-99999999999999999999999", "1.0.0-99999999999999999999998", 1},
      // The Semantic Versioning precedence chain, pair by pair.
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
  };
  for (const Case& c : cases) {
    Result<int> got = CompareServerVersions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " " << c.b << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
    Result<int> back = CompareServerVersions(c.b, c.a);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, -c.want) << c.b << " vs " << c.a;
  }
}

TEST(VersionTest, RefusesWhatIsNotAVersion) {
  for (const char* bad :
       {"latest", "", "1.2.3-01", "1.2.3.4", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-beta_1",
        " 1.2.3", "1.2.3 ", "V1.2.3", "1..2", "v", "18446744073709551616.0.0", "1.x"}) {
    Result<int> got = CompareServerVersions("1.0.0", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().Message(),
                StartsWith("parse server version " + base::Quote(bad) + ": "));
  }
  // The first side that does not read is named.
  Result<int> got = CompareServerVersions("latest", "nope");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith(R"(parse server version "latest": )"));
}

// Satisfiers out of one fixed list of versions. The rows without prereleases agree
// with npm semver 7 (`semver.satisfies`); rows whose constraint names a prerelease
// follow the rule that such a constraint admits prereleases of any version.
TEST(VersionTest, ConstraintRanges) {
  const std::vector<std::string> universe = {
      "0.0.3", "0.0.4", "0.2.3", "0.2.9", "0.3.0", "1.0.0",      "1.1.0-beta", "1.2.0", "1.2.3",
      "1.2.5", "1.3.0", "1.4.5", "1.5.0", "1.9.0", "2.0.0-rc.1", "2.0.0",      "2.1.0", "3.0.0"};
  struct Case {
    const char* constraint;
    const char* want;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"=1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"1.2.3+build", "1.2.3"},
      {"!=1.2.3",
       "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0 1.2.0 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0 3.0.0"},
      {"!=1.2", "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0 3.0.0"},
      {">1.2.3", "1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0 3.0.0"},
      {"<1.2.3", "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0 1.2.0"},
      {">=1.2.3", "1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0 3.0.0"},
      {"=>1.2.3", "1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0 3.0.0"},
      {">= 1.2.3", "1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0 3.0.0"},
      {"<=1.2.3", "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0 1.2.0 1.2.3"},
      {"=<1.2.3", "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0 1.2.0 1.2.3"},
      {"~1.2.3", "1.2.3 1.2.5"},
      {"~>1.2.3", "1.2.3 1.2.5"},
      {"~1.2", "1.2.0 1.2.3 1.2.5"},
      {"~1", "1.0.0 1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0"},
      {"^1.2.3", "1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0"},
      {"^1.2", "1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0"},
      {"^1", "1.0.0 1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0"},
      {"^0.2.3", "0.2.3 0.2.9"},
      {"^0.0.3", "0.0.3"},
      {"^0.0", "0.0.3 0.0.4"},
      {"^0", "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0"},
      {"^0.x", "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0"},
      {"1.2.x", "1.2.0 1.2.3 1.2.5"},
      {"1.2.X", "1.2.0 1.2.3 1.2.5"},
      {"1.2.*", "1.2.0 1.2.3 1.2.5"},
      {"1.x", "1.0.0 1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0"},
      {"1.2", "1.2.0 1.2.3 1.2.5"},
      {"1", "1.0.0 1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0"},
      {"*",
       "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0 1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0 "
       "3.0.0"},
      {"x",
       "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0 1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0 "
       "3.0.0"},
      {"1.2 - 1.4.5", "1.2.0 1.2.3 1.2.5 1.3.0 1.4.5"},
      {"1.2 - 1.4", "1.2.0 1.2.3 1.2.5 1.3.0 1.4.5"},
      {"1.2.3 - 2", "1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0"},
      {"* - 1.2", "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0 1.2.0 1.2.3 1.2.5"},
      {">=1.2.3 <2.0.0", "1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0"},
      {">=1.2.3, <1.5", "1.2.3 1.2.5 1.3.0 1.4.5"},
      {">=1.2.3,<1.5", "1.2.3 1.2.5 1.3.0 1.4.5"},
      {"<1.2", "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0"},
      {">1.2", "1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0 3.0.0"},
      {"<=1.2", "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0 1.2.0 1.2.3 1.2.5"},
      {">=1.2", "1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0 2.1.0 3.0.0"},
      {">1", "2.0.0 2.1.0 3.0.0"},
      {"<=1", "0.0.3 0.0.4 0.2.3 0.2.9 0.3.0 1.0.0 1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0"},
      {">*", ""},
      {"<*", ""},
      {"^1.2.3 || ^3", "1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 3.0.0"},
      {"^1.2.3||^3", "1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 3.0.0"},
      // Constraints that name a prerelease.
      {">=1.0.0-0",
       "1.0.0 1.1.0-beta 1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0-rc.1 2.0.0 2.1.0 3.0.0"},
      {"^2.0.0-rc.1", "2.0.0-rc.1 2.0.0 2.1.0"},
      {"~1.2.3-beta", "1.2.3 1.2.5"},
      {">=1.0.0 <2.0.0-0", "1.0.0 1.1.0-beta 1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0"},
      // Only the alternative that names a prerelease admits one.
      {"^1 || >=2.0.0-0 <2.1.0",
       "1.0.0 1.2.0 1.2.3 1.2.5 1.3.0 1.4.5 1.5.0 1.9.0 2.0.0-rc.1 2.0.0"},
  };
  for (const Case& c : cases) {
    Result<Constraint> parsed = Constraint::Parse(c.constraint);
    ASSERT_TRUE(parsed) << c.constraint << ": " << parsed.error().Message();
    std::string got;
    for (const std::string& v : universe) {
      if (!parsed->Check(*ParseSemVer(v))) continue;
      if (!got.empty()) got += " ";
      got += v;
    }
    EXPECT_EQ(got, c.want) << c.constraint;
  }
}

TEST(VersionTest, InvalidConstraintsNameTheConstraint) {
  for (const char* bad :
       {"not-a-version", "1.2.3 ||", "|| 1.2.3", ">=", "1.x.3", "1.2.3.4", ">=1.2 - 2", "1.2.3 -",
        "- 1.2.3", "~=1.2", "1.x-beta", "latest || 1.2", "   "}) {
    ServerResponse r;
    r.server.version = "1.2.3";
    Result<Resolution> got = ResolveVersion(std::vector<ServerResponse>{r}, bad, false);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().Message(),
                StartsWith("invalid version constraint " + base::Quote(bad) + ": "))
        << bad;
    EXPECT_FALSE(Is(got.error(), kErrVersionUnavailable));
  }
}

ServerResponse rec(std::string version, std::string status = "", bool latest = false) {
  ServerResponse r;
  r.server.name = "io.example/s";
  r.server.version = std::move(version);
  if (!status.empty() || latest) SetOfficialMeta(r, status, "", "", latest);
  return r;
}

std::string resolved(const std::vector<ServerResponse>& records, std::string_view constraint,
                     bool allow_deleted, std::vector<std::string>* warnings = nullptr) {
  Result<Resolution> got = ResolveVersion(records, constraint, allow_deleted);
  if (!got) return "error: " + got.error().Message();
  if (warnings) *warnings = got->warnings;
  return got->record.server.version;
}

TEST(VersionTest, ResolvesTheLatestVersion) {
  // The registry's flag wins over a higher unflagged version.
  EXPECT_EQ(resolved({rec("1.0.0", "", true), rec("2.0.0")}, "", false), "1.0.0");
  // Of several flagged records the highest.
  EXPECT_EQ(resolved({rec("1.2.0", "", true), rec("1.3.0", "", true)}, "", false), "1.3.0");
  // Without a flag the highest readable version, prereleases included.
  EXPECT_EQ(resolved({rec("1.9.0"), rec("2.0.0-beta")}, "", false), "2.0.0-beta");
  EXPECT_EQ(resolved({rec("latest"), rec("1.0.0"), rec("0.9.0")}, "", false), "1.0.0");
  // Equal versions keep the first; an unreadable flagged record only when no flagged one reads.
  std::vector<ServerResponse> equal = {rec("1.0", "", true), rec("1.0.0", "", true)};
  EXPECT_EQ(resolved(equal, "", false), "1.0");
  EXPECT_EQ(resolved({rec("latest", "", true), rec("0.1.0", "", true)}, "", false), "0.1.0");
  EXPECT_EQ(resolved({rec("latest", "", true), rec("0.1.0")}, "", false), "latest");
  EXPECT_EQ(resolved({rec("latest"), rec("nope")}, "", false), "error: version-unavailable");

  // A deleted version is not chosen unless deleted versions are allowed, flagged or not.
  EXPECT_EQ(resolved({rec("1.0.0"), rec("2.0.0", "deleted", true)}, "", false), "1.0.0");
  EXPECT_EQ(resolved({rec("1.0.0"), rec("2.0.0", "deleted")}, "", false), "1.0.0");
  std::vector<std::string> warnings;
  EXPECT_EQ(resolved({rec("1.0.0"), rec("2.0.0", "deleted", true)}, "", true, &warnings), "2.0.0");
  EXPECT_THAT(warnings, ::testing::ElementsAre("version 2.0.0 is deleted; using cached entry"));
  EXPECT_EQ(resolved({rec("2.0.0", "deleted", true)}, "", false), "error: version-unavailable");
}

TEST(VersionTest, ResolvesAConstraint) {
  EXPECT_EQ(resolved({rec("1.1.0"), rec("1.2.5"), rec("1.9.0"), rec("2.0.0")}, "^1.2", false),
            "1.9.0");
  EXPECT_EQ(resolved({rec("1.0.0"), rec("1.1.0-beta")}, ">=1.0.0", false), "1.0.0");
  EXPECT_EQ(resolved({rec("1.0.0"), rec("1.1.0-beta")}, ">=1.0.0-0", false), "1.1.0-beta");
  // Equal precedence keeps the first; unreadable versions are skipped.
  EXPECT_EQ(resolved({rec("nope"), rec("1.2.0+a"), rec("1.2.0+b")}, "1.2", false), "1.2.0+a");
  EXPECT_EQ(resolved({rec("1.0.0"), rec("2.0.0")}, "^3", false), "error: version-unavailable");

  // Deleted: unavailable for entry lookup, kept with a warning for a declaration.
  std::vector<ServerResponse> deleted = {rec("1.2.3", "deleted")};
  EXPECT_EQ(resolved(deleted, "1.2.3", false), "error: version-unavailable");
  std::vector<std::string> warnings;
  EXPECT_EQ(resolved(deleted, "1.2.3", true, &warnings), "1.2.3");
  EXPECT_THAT(warnings, ::testing::ElementsAre("version 1.2.3 is deleted; using cached entry"));

  EXPECT_EQ(resolved({rec("1.4.0", "deprecated")}, "^1", false, &warnings), "1.4.0");
  EXPECT_THAT(warnings, ::testing::ElementsAre("version 1.4.0 is deprecated"));
  EXPECT_EQ(resolved({rec("1.4.0", "active", true)}, "^1", false, &warnings), "1.4.0");
  EXPECT_TRUE(warnings.empty());
}

TEST(VersionTest, NoRecordsIsSourceOrVersionUnavailable) {
  Result<Resolution> got = ResolveVersion({}, "", false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(kErrSourceUnavailable));
  got = ResolveVersion({}, "^1", false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(kErrVersionUnavailable));
}

TEST(VersionTest, ProgramVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2026.6", "2026.10", -1}, {"2026.6", "2025.12", 1}, {"2026.6", "2026.6", 0},
      {"+2026.06", "2026.6", 0}, {"-1.0", "0.0", -1},
  };
  for (const Case& c : cases) {
    Result<int> got = CompareQOVVersions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " " << c.b << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }

  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {"2026", R"(parse version "2026": invalid QOV version format: expected YYYY.N, got "2026")"},
      {"2026.6.1", R"(parse version "2026.6.1": parse minor "6.1": invalid syntax)"},
      {"v2026.6", R"(parse version "v2026.6": parse year "v2026": invalid syntax)"},
      {" 2026.6", R"(parse version " 2026.6": parse year " 2026": invalid syntax)"},
      {"2026.", R"(parse version "2026.": parse minor "": invalid syntax)"},
      {"99999999999999999999.1",
       R"(parse version "99999999999999999999.1": parse year "99999999999999999999": value out of range)"},
  };
  for (const Bad& c : bad) {
    Result<int> got = CompareQOVVersions(c.text, "2026.6");
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  Result<int> got = CompareQOVVersions("2026", "2026.6");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrInvalidQOVVersionFormat));
}

TEST(VersionTest, MinimumVersionGate) {
  auto meta = [](std::string_view min) {
    return R"({"com.brimvale.qov/min-version":)" + std::string(min) + "}";
  };
  struct Case {
    std::string meta;
    std::string running;
    bool compatible;
    std::string required;
  } cases[] = {
      {meta(R"("2026.10")"), "2026.6", false, "2026.10"},
      {meta(R"("2025.12")"), "2026.6", true, "2025.12"},
      {meta(R"("2026.6")"), "2026.6", true, "2026.6"},
      {meta(R"("2026")"), "2026.6", false, "2026"},
      {meta(R"("2026.6.1")"), "2026.6", false, "2026.6.1"},
      {meta(R"("v2026.6")"), "2026.6", false, "v2026.6"},
      {meta(R"(" 2026.6")"), "2026.6", false, " 2026.6"},
      {meta("2026.6"), "2026.6", true, ""},  // a JSON number is no minimum
      {R"({"other":"x"})", "2026.6", true, ""},
      {"", "2026.6", true, ""},
      {"not json", "2026.6", true, ""},
      {"[1]", "2026.6", true, ""},
      // A running version that does not parse fails every server with a minimum only.
      {meta(R"("2020.1")"), "dev", false, "2020.1"},
      {R"({})", "dev", true, ""},
  };
  for (const Case& c : cases) {
    MinVersionCheck got = CheckQOVMinVersion(c.meta, c.running);
    EXPECT_EQ(got.compatible, c.compatible) << c.meta << " / " << c.running;
    EXPECT_EQ(got.required, c.required) << c.meta;
  }
}

}  // namespace
}  // namespace qov::registry
