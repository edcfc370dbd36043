/*
 * Pins the dashboard.json functions: which shape fault is reported and in what words, the exact
 * bytes written, and which states survive a read followed by a write. The tests work on values
 * held in memory, except the last, which loads from an empty temporary directory. Messages and
 * rendered output are compared as literals, so a change in the order of checks, the escaping or
 * the layout fails here even when the file would still parse.
 */
#include "dashboard/metadata.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/base.h"

namespace qov::dashboard {
namespace {

using base::testing::TempDir;

// Each failing row must give the same message from validateManifest and from parseMetadata, since
// parsing runs the shape check before it decodes. The order of checks is fixed by the record and
// not by the text: in {"title":null,"name":1} the title comes first, yet name is the field
// reported. Array positions count from zero, so the 2 in ["a",2] is tags[1].
TEST(MetadataShape, ReportsTheFirstFaultOfEachKind) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // empty: passes
  } cases[] = {
      {"an array", "[1]", "invalid dashboard.json: dashboard.json must be an object"},
      {"a string", "\"x\"", "invalid dashboard.json: dashboard.json must be an object"},
      {"null title", R"({"title":null})", "invalid dashboard.json: title must be a string"},
      {"numeric name", R"({"name":1})", "invalid dashboard.json: name must be a string"},
      {"name is examined before title", R"({"title":null,"name":1})",
       "invalid dashboard.json: name must be a string"},
      {"runtime_version is last of the scalars", R"({"runtime_version":true,"entry":[]})",
       "invalid dashboard.json: entry must be a string"},
      {"tags not a list", R"({"tags":"a"})", "invalid dashboard.json: tags must be an array"},
      {"second tag a number", R"({"tags":["a",2]})",
       "invalid dashboard.json: tags[1] must be a string"},
      {"requirements a list", R"({"requirements":[]})",
       "invalid dashboard.json: requirements must be an object"},
      {"entries in sorted order", R"({"requirements":{"b":{},"a":[]}})",
       "invalid dashboard.json: requirements.a must be an object"},
      {"binds_to a number", R"({"requirements":{"gh":{"binds_to":3}}})",
       "invalid dashboard.json: requirements.gh.binds_to must be a string"},
      {"note null", R"({"requirements":{"gh":{"binds_to":"x","note":null}}})",
       "invalid dashboard.json: requirements.gh.note must be a string"},
      {"blank before the value", "{\"title\": \n\t \"t\"}", ""},
      {"unknown keys and entry fields pass", R"({"extra":1,"requirements":{"gh":{"alias":5}}})",
       ""},
      {"empty object", "{}", ""},
  };
  for (const Case& c : cases) {
    Error err = validateManifest(c.bytes);
    // A row with an empty want asserts only that the shape check passes; the parse below is for
    // the rows that must be refused.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // The text and the classification are asserted separately: callers branch on the sentinel
    // through base::Is, which a correct message alone would not prove.
    EXPECT_TRUE(base::Is(err, kErrInvalidDashboardJson)) << c.name;
    Result<Metadata> parsed = parseMetadata(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().Message(), c.want) << c.name;
  }
}

// The input breaks off after a comma. The prefix is fixed, but the parser's own wording is not
// pinned: the message merely has to be longer than the prefix, which shows that some parser detail
// was kept.
TEST(MetadataShape, SyntaxErrorKeepsTheSentinelAndTheParserMessage) {
  Error err = validateManifest(R"({"name": "a", )");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, kErrInvalidDashboardJson));
  EXPECT_THAT(err.Message(), ::testing::StartsWith("invalid dashboard.json: "));
  EXPECT_GT(err.Message().size(), std::string("invalid dashboard.json: ").size());
}

// Covers the writer's less visible rules in one record. Requirements given as slack, gh, jira come
// out as gh, jira, slack. The characters <, > and & and the separator U+2028 are escaped, while
// other non-ASCII text such as the accented letter in the second tag stays raw UTF-8. An unset
// binds_to vanishes but an empty note is written, and a requirement with neither field becomes {}
// on one line.
TEST(Metadata, WritesTheExactByteForm) {
  Metadata md{.name = "sales",
              .id = "0b5e2a43-35f1-4a36-9d6c-2f1b1f0a7e11",
              .schema_version = "1",
              .title = "Sales <Q1> & more",
              .description = "",
              .type = "dashboard",
              .tags = {"a", "b\u00e9"},
              .entry = "main.jsx",
              .runtime_version = "1",
              .requirements = Requirements{
                  {"slack", Requirement{}},
                  {"gh", Requirement{.binds_to = "github", .note = "line\u2028sep"}},
                  {"jira", Requirement{.binds_to = std::nullopt, .note = ""}},
              }};
  EXPECT_EQ(renderMetadata(md),
            "{\n"
            "  \"name\": \"sales\",\n"
            "  \"id\": \"0b5e2a43-35f1-4a36-9d6c-2f1b1f0a7e11\",\n"
            "  \"schema_version\": \"1\",\n"
            "  \"title\": \"Sales \\u003cQ1\\u003e \\u0026 more\",\n"
            "  \"description\": \"\",\n"
            "  \"type\": \"dashboard\",\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\u00e9\"\n"
            "  ],\n"
            "  \"entry\": \"main.jsx\",\n"
            "  \"runtime_version\": \"1\",\n"
            "  \"requirements\": {\n"
            "    \"gh\": {\n"
            "      \"binds_to\": \"github\",\n"
            "      \"note\": \"line\\u2028sep\"\n"
            "    },\n"
            "    \"jira\": {\n"
            "      \"note\": \"\"\n"
            "    },\n"
            "    \"slack\": {}\n"
            "  }\n"
            "}\n");
}

// The id, schema_version, tags, entry and an absent requirements leave no key behind, whereas
// title, description and type are written even when empty.
TEST(Metadata, MinimalRecordOmitsWhatIsEmpty) {
  EXPECT_EQ(renderMetadata(Metadata{.name = "a", .runtime_version = "1"}),
            "{\n  \"name\": \"a\",\n  \"title\": \"\",\n  \"description\": \"\",\n"
            "  \"type\": \"\",\n  \"runtime_version\": \"1\"\n}\n");
  // An engaged but empty declaration must still be written, because leaving it out would read back
  // as no declaration.
  Metadata empty_decl{.name = "a", .runtime_version = "1", .requirements = Requirements{}};
  EXPECT_THAT(renderMetadata(empty_decl), ::testing::EndsWith("\"requirements\": {}\n}\n"));
}

// The byte 0xFF cannot occur in UTF-8. The writer turns it into U+FFFD, so the output passes the
// shape check and the title reads back changed but valid.
TEST(Metadata, InvalidUtf8IsReplacedAndTheOutputReadsBack) {
  Metadata md{.name = "a", .title = std::string("x\xff") + "y", .runtime_version = "1"};
  std::string bytes = renderMetadata(md);
  EXPECT_FALSE(validateManifest(bytes)) << bytes;
  Result<Metadata> back = parseMetadata(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "x\ufffdy");
}

// Guards the difference between unset and empty through a full cycle: parse, compare the
// requirements, render, parse again, compare the whole record.
TEST(Metadata, RoundTripKeepsStatesThatDiffer) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<Requirements> want_requirements;
  } cases[] = {
      {"no declaration stays absent", R"({"name":"a"})", std::nullopt},
      {"empty declaration stays empty", R"({"name":"a","requirements":{}})", Requirements{}},
      {"set-but-empty binds_to is kept", R"({"name":"a","requirements":{"gh":{"binds_to":""}}})",
       Requirements{{"gh", Requirement{.binds_to = "", .note = std::nullopt}}}},
      {"stray entry field is dropped",
       R"({"name":"a","requirements":{"gh":{"binds_to":"x","alias":"y"}}})",
       Requirements{{"gh", Requirement{.binds_to = "x", .note = std::nullopt}}}},
  };
  for (const Case& c : cases) {
    Result<Metadata> md = parseMetadata(c.in);
    ASSERT_TRUE(md) << c.name << ": " << md.error().Message();
    EXPECT_EQ(md->requirements, c.want_requirements) << c.name;
    Result<Metadata> again = parseMetadata(renderMetadata(*md));
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, *md) << c.name;
    // Checked on every row, though only the last has an alias in its input; there the first parse
    // has already dropped it, so nothing is left to write.
    EXPECT_EQ(renderMetadata(*again).find("alias"), std::string::npos) << c.name;
  }
}

// An unknown key passes the shape check but has no field in the record, so rewriting the file
// loses it. The runtime version "2" shows that a given value is kept and not replaced by the
// default.
TEST(Metadata, UnknownTopLevelKeyReadsAndIsNotWritten) {
  Result<Metadata> md = parseMetadata(R"({"name":"a","owner":"me","runtime_version":"2"})");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->runtime_version, "2");
  EXPECT_EQ(renderMetadata(*md).find("owner"), std::string::npos);
}

// In the input z precedes gh and b precedes a; the result is sorted on both levels. The known
// fields note and binds_to are not listed.
TEST(Metadata, StrayEntryFields) {
  EXPECT_EQ(
      strayEntryFields(
          R"({"requirements":{"z":{"b":1,"a":2,"note":"n"},"gh":{"binds_to":"x","alias":"y"}}})"),
      (std::vector<std::string>{"requirements.gh.alias", "requirements.z.a", "requirements.z.b"}));
  // Input that cannot be parsed, or whose requirements have the wrong shape, yields an empty list
  // and no error, so an empty result does not prove that the file is valid.
  EXPECT_TRUE(strayEntryFields("not json").empty());
  EXPECT_TRUE(strayEntryFields(R"({"requirements":[]})").empty());
  EXPECT_TRUE(strayEntryFields(R"({"title":"x"})").empty());
}

// A declaration without any alias and no declaration at all both give nullopt. With at least one
// alias set, jira's empty one is included and slack's unset one is left out.
TEST(Metadata, Bindings) {
  Metadata none{.requirements = Requirements{{"gh", {}}, {"jira", {.note = "n"}}}};
  EXPECT_EQ(none.Bindings(), std::nullopt);
  EXPECT_EQ(Metadata{}.Bindings(), std::nullopt);
  Metadata some{.requirements = Requirements{
                    {"gh", {.binds_to = "github"}}, {"jira", {.binds_to = ""}}, {"slack", {}}}};
  auto b = some.Bindings();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::map<std::string, std::string, std::less<>>{{"gh", "github"}, {"jira", ""}}));
}

// The result differs from the input in schema_version alone, and the input keeps its empty
// version. An absent declaration stays absent: migration does not turn it into an empty one.
TEST(Metadata, MigrateForwardStampsTheTargetAndCopies) {
  Metadata md{.name = "a", .tags = {"t"}, .requirements = Requirements{{"gh", {.note = "n"}}}};
  Metadata up = MigrateMetadataForward(md, "1");
  EXPECT_EQ(up.schema_version, "1");
  EXPECT_EQ(md.schema_version, "");
  Metadata expect = md;
  expect.schema_version = "1";
  EXPECT_EQ(up, expect);
  EXPECT_EQ(MigrateMetadataForward(Metadata{.requirements = std::nullopt}, "1").requirements,
            std::nullopt);
}

// A missing file must keep ENOENT and must not count as invalid; Service::List relies on this to
// skip such a directory where it would list a malformed one.
TEST(Metadata, LoadReportsAMissingFileAsNotFound) {
  TempDir dir;
  Result<Metadata> md = LoadMetadata(dir.Path());
  ASSERT_FALSE(md);
  EXPECT_EQ(base::Errno(md.error()), ENOENT);
  EXPECT_FALSE(base::Is(md.error(), kErrInvalidDashboardJson));
}

}  // namespace
}  // namespace qov::dashboard
