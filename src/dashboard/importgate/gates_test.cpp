/*
 * Checks both version gates through their public functions, looking at the verdict, the sentinel,
 * the fields of the typed error and the finished text. The schema tests compare against a small
 * current version with numbers up to and past the 64-bit limit, and use death tests for input that
 * should have been stopped earlier. The runtime tests use the built-in list for the verdicts and
 * hand in their own lists to check how the served versions are worded.
 */
#include "dashboard/importgate/gates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qov::dashboard::importgate {
namespace {

TEST(SchemaGateTest, ComparesTheDeclaredVersionWithTheCurrentOne) {
  const SchemaGate gate = NewSchemaGate("2");
  EXPECT_EQ(gate.Current(), "2");
  struct Case {
    const char* declared;
    SchemaVerdict want;
  };
  const Case cases[] = {
      {"2", SchemaVerdict::kEqual},
      {"1", SchemaVerdict::kOlder},
      {"3", SchemaVerdict::kNewer},
      {"10", SchemaVerdict::kNewer},                    // numeric, not text, order
      {"18446744073709551615", SchemaVerdict::kNewer},  // the largest 64-bit value
      {"18446744073709551616", SchemaVerdict::kNewer},  // beyond 64 bits
      {"99999999999999999999999999", SchemaVerdict::kNewer},
  };
  for (const Case& c : cases) {
    auto [verdict, err] = gate.Check(c.declared);
    EXPECT_EQ(verdict, c.want) << c.declared;
    // Only a newer schema brings an error. An older one passes with none, so a caller can tell it
    // from an equal one only by the verdict.
    EXPECT_EQ(bool(err), c.want == SchemaVerdict::kNewer) << c.declared;
    if (!err) continue;
    EXPECT_TRUE(Is(err, kErrSchemaNewer));
    const auto* refusal = base::As<SchemaNewerError>(err);
    ASSERT_NE(refusal, nullptr);
    // The declared text is kept as sent, even when it was too large to be read as a number.
    EXPECT_EQ(refusal->declared, c.declared);
    EXPECT_EQ(refusal->supported, "2");
    EXPECT_EQ(err.Message(), std::string("the export file declares dashboard schema \"") +
                                 c.declared + "\", this QOV understands \"2\"");
  }
}

TEST(SchemaGateTest, TheNewerDiagnosticNamesBothVersions) {
  // The two versions differ, so a diagnostic with the placeholders swapped would fail the
  // comparison.
  auto [verdict, err] = NewSchemaGate("1").Check("2");
  ASSERT_EQ(verdict, SchemaVerdict::kNewer);
  const auto* refusal = base::As<SchemaNewerError>(err);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->diagnostic,
            "This export file declares dashboard schema version `2`, and this QOV understands "
            "schema version `1`. A schema version this QOV does not understand cannot have its "
            "fields and semantics interpreted safely, so the import stops here. One exit is an "
            "upgrade to a QOV that understands schema version `2`. The other is a corrected "
            "export file declaring a schema version this QOV understands, and only the party who "
            "exported the dashboard can author one.");
}

TEST(SchemaGateDeathTest, UnvalidatedVersionsAreProgrammingErrors) {
  // In this style the death test runs the test binary again for the statement instead of going on
  // in a plain fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "0" is a decimal but not positive, while "v1" below already fails on its first character.
  EXPECT_DEATH(NewSchemaGate("0"), "current schema version \"0\" is not a positive decimal");
  EXPECT_DEATH((void)NewSchemaGate("1").Check("v1"),
               "schema_version \"v1\" reached the comparison without passing");
}

TEST(RuntimeVersionGateTest, PassesOnlyAServedVersion) {
  EXPECT_FALSE(GateRuntimeVersion("1"));
  // "01" and "1 " look like the served version to a reader but are refused, because the gate
  // compares exact text.
  for (const char* declared : {"", "2", "01", "1 "}) {
    base::Error err = GateRuntimeVersion(declared);
    ASSERT_TRUE(err) << declared;
    EXPECT_TRUE(Is(err, kErrRuntimeVersionNotServed));
    const auto* refusal = base::As<RuntimeVersionUnsupportedError>(err);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->declared, declared);
    EXPECT_EQ(refusal->Declares(), *declared != '\0');
    // The served list is filled in even when the artifact declares nothing.
    EXPECT_EQ(refusal->served, std::vector<std::string>{"1"});
  }
}

TEST(RuntimeVersionGateTest, TheDiagnosticSaysWhatIsServed) {
  base::Error none = GateRuntimeVersion("");
  EXPECT_EQ(none.Message(), "the export file declares no dashboard runtime version");
  EXPECT_EQ(base::As<RuntimeVersionUnsupportedError>(none)->diagnostic,
            "This export file records no dashboard runtime API version, so it names no runtime "
            "for any QOV to serve. The remedy is a corrected export file, and only the party who "
            "exported this dashboard can author one.");

  base::Error two = GateRuntimeVersion("2");
  EXPECT_EQ(two.Message(), "dashboard runtime version \"2\" is not served");
  // The declared version occurs three times in the paragraph, so this also shows that repeated
  // placeholders are filled.
  EXPECT_EQ(base::As<RuntimeVersionUnsupportedError>(two)->diagnostic,
            "This export file records dashboard runtime API version \"2\", which this QOV does "
            "not serve. This QOV serves dashboard runtime API version \"1\". Two acts resolve "
            "this: importing the export file into a QOV that serves \"2\", or a corrected export "
            "file from the party who exported this dashboard. Whether a QOV serving \"2\" exists "
            "is not something this comparison decides.");

  struct Case {
    std::vector<std::string_view> served;
    const char* phrase;
  };
  // One list for each branch of the wording: none, one, two, and three with commas.
  const Case cases[] = {
      {{}, "This QOV serves no dashboard runtime API version."},
      {{"a"}, "This QOV serves dashboard runtime API version \"a\"."},
      {{"a", "b"}, "This QOV serves dashboard runtime API versions \"a\" and \"b\"."},
      {{"a", "b", "c"}, "This QOV serves dashboard runtime API versions \"a\", \"b\", and \"c\"."},
  };
  for (const Case& c : cases) {
    // "9" is in none of the lists, so the gate refuses in each case and there is a diagnostic to
    // look at.
    base::Error err = GateRuntimeVersion("9", c.served);
    ASSERT_TRUE(err);
    EXPECT_THAT(base::As<RuntimeVersionUnsupportedError>(err)->diagnostic,
                ::testing::HasSubstr(c.phrase));
  }
}

}  // namespace
}  // namespace qov::dashboard::importgate
