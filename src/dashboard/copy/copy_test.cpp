/*
 * Pins the wording that the dashboard copy functions produce, since users and agents read these
 * texts directly. The raw copy from LoadBlockedCopy is the baseline: it is compared with the web
 * app's source file, which goes through ParseBlockedCopy, and then with what BlockedState makes of
 * it for a given verb and name. The notices are compared with literal text, so a change of wording
 * in the code has to be repeated here. The tests share nothing they modify and can run in any
 * order.
 */
#include "dashboard/copy/copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/base.h"

namespace qov::dashboard::copy {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Guards against the embedded copy and the web app's file drifting apart. It compares decoded
// members and not bytes, so a change of whitespace between the JSON members passes while a changed
// word fails.
TEST(Copy, TheEmbeddedCopyIsTheWebAppsFile) {
  const BlockedParts& parts = LoadBlockedCopy();
  // The copy path is relative to the web app's directory, so the file read is
  // src/ui/web/src/lib/pre-026-blocked-copy.json. The view is turned into a std::string because it
  // is joined to a literal with +.
  base::Result<BlockedParts> file =
      ParseBlockedCopy(base::testing::SourceText("src/ui/web/" + std::string(kBlockedCopyPath)));
  // Has to be an ASSERT: the comparisons below dereference the result, which holds no parts when
  // parsing failed.
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(parts.intro, file->intro);
  EXPECT_EQ(parts.prompt, file->prompt);
  EXPECT_EQ(parts.rationale, file->rationale);
  // Parsing checks only that a member is present and not empty, so a copy that lost a placeholder
  // would still load and the verb or name would silently vanish from the message. These checks
  // catch that.
  EXPECT_THAT(parts.intro, HasSubstr("{verb}"));
  // The backticks belong to the template and not to the filled-in name, which is why a name passed
  // bare comes out quoted.
  EXPECT_THAT(parts.prompt, HasSubstr("`{name}`"));
  EXPECT_THAT(parts.prompt, HasSubstr("ui_builder__update_dashboard"));
}

// Compares whole messages, so the prefix, the file path and the named member are all part of what
// is checked.
TEST(Copy, ParseRefusesAFaultyFile) {
  // Each input has one fault. A missing member and an empty one share the same wording, as the
  // second and third cases show, while a wrong type, an unknown member and a top level that is no
  // object are reported as decode errors. In the first case all three required members are good,
  // so only the extra one can cause the refusal.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"intro":"a","prompt":"b","rationale":"c","extra":"d"})",
       "dashboard/copy: decode src/lib/pre-026-blocked-copy.json: unknown field \"extra\""},
      {R"({"intro":"a","prompt":"b"})",
       "dashboard/copy: rationale is missing or empty in src/lib/pre-026-blocked-copy.json"},
      {R"({"intro":"","prompt":"b","rationale":"c"})",
       "dashboard/copy: intro is missing or empty in src/lib/pre-026-blocked-copy.json"},
      {R"({"intro":1,"prompt":"b","rationale":"c"})",
       "dashboard/copy: decode src/lib/pre-026-blocked-copy.json: field \"intro\" must be a "
       "string"},
      {R"([])",
       "dashboard/copy: decode src/lib/pre-026-blocked-copy.json: the copy must be a "
       "JSON object"},
  };
  for (const Case& c : cases) {
    base::Result<BlockedParts> got = ParseBlockedCopy(c.json);
    // Prints the JSON so that a failure names its case, and ends the test there, because error()
    // is read next and needs a failed result.
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Copy, BlockedStateFillsThePlaceholders) {
  BlockedParts parts = BlockedState("exported", "sales");
  const BlockedParts& raw = LoadBlockedCopy();
  // The rationale takes neither verb nor name, so it must come through unchanged.
  EXPECT_EQ(parts.rationale, raw.rationale);
  // The verb is put straight after "cannot be", so callers pass a past participle such as
  // "exported" and not "export".
  EXPECT_THAT(parts.intro, HasSubstr("cannot be exported"));
  // Searches the whole intro, so a second occurrence of the placeholder left unfilled would fail
  // too.
  EXPECT_EQ(parts.intro.find("{verb}"), std::string::npos);
  EXPECT_THAT(parts.prompt, HasSubstr("`sales`"));
  // A name that looks like a placeholder is not filled again.
  EXPECT_THAT(BlockedState("{name}", "x").intro, HasSubstr("cannot be {name}"));
}

// Three paragraphs mean exactly two blank-line separators. For "A\n\nB\n\nC" first is 1 and second
// is 4, and the search from 6 finds nothing.
TEST(Copy, DuplicateBlockedIsThreeParagraphs) {
  std::string text = DuplicateBlocked("sales");
  size_t first = text.find("\n\n");
  size_t second = text.find("\n\n", first + 2);
  // Also covers a text with no separator at all: then both searches fail, and the test stops
  // before the positions are used to cut the text.
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.find("\n\n", second + 2), std::string::npos);
  // The searches above skip two characters per separator, so a run of three newlines would count
  // as one break. This check rules out such a run.
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  // The first paragraph is the intro, where the verb for this operation must appear.
  EXPECT_THAT(text.substr(0, first), HasSubstr("duplicated"));
  // The slice starts at the first separator, so it holds the two newlines and then the middle
  // paragraph, which is where the name belongs.
  EXPECT_THAT(text.substr(first, second - first), HasSubstr("sales"));
}

// One notice is compared in full, which covers the middle text about string matching. The others
// are checked only where they differ: the intro, the candidate list and the closing call words.
TEST(Copy, Notices) {
  // An empty candidate list reads "none", without backticks, so it can't be taken for a server
  // alias.
  EXPECT_EQ(ValidateNotice("sales", {}),
            "Dashboard `sales` predates the requirements manifest (no `schema_version`) and "
            "cannot be exported or duplicated. Candidate servers found by matching source text "
            "against configured aliases: none. Unverified: this is a string match that misses "
            "typos, deleted servers, and dynamically computed names, and can include aliases "
            "sitting in dead code or comments. Read the source and confirm the list with the "
            "user, then call `ui_builder__update_dashboard` with `requirements`.");
  // Each alias gets its own backticks and the list is joined with a comma and a space. The full
  // stop in the expected text shows that nothing follows the last alias.
  EXPECT_THAT(UndeclaredNotice("s", {"github", "jira"}),
              HasSubstr("against configured aliases: `github`, `jira`."));
  // Here the dashboard does have a `schema_version`, so the intro must not say that it predates
  // the manifest, as the other two notices do.
  EXPECT_THAT(UndeclaredNotice("s", {}),
              ::testing::StartsWith("Dashboard `s` has a `schema_version` but no `requirements` "
                                    "object, so its declaration is absent and it cannot be "
                                    "exported. "));
  // The expected text runs past the intro into the list, so it also checks the single space where
  // the two sentences meet.
  EXPECT_THAT(UpdateStopNotice("s", {"a"}),
              ::testing::StartsWith("Dashboard `s` predates the requirements manifest (no "
                                    "`schema_version`), so this call was stopped and nothing was "
                                    "written. Candidate servers found by matching source text "
                                    "against configured aliases: `a`. "));
  // This notice answers an update call that was stopped, so it asks for the call "again", whereas
  // ValidateNotice ends without that word.
  EXPECT_THAT(UpdateStopNotice("s", {"a"}),
              EndsWith("then call `ui_builder__update_dashboard` again with `requirements`."));
}

TEST(Copy, MissingIDWarning) {
  std::string text = MissingIDWarning("sales");
  // This warning concerns a missing `id` and takes no candidate list, so its text is checked apart
  // from the notices.
  EXPECT_THAT(text, ::testing::StartsWith(
                        "Dashboard `sales` has a `schema_version` but no `id`. It cannot be "
                        "exported, because the artifact form requires an `id` at both seams"));
  // The expected text begins with a space and runs into the next sentence, so it fails if the
  // pieces around this sentence are joined with a missing space.
  EXPECT_THAT(text, HasSubstr(" `ui_builder__update_dashboard` does not fix this. If the value"));
  EXPECT_THAT(text, EndsWith("original. Confirm with the user before making that call."));
}

}  // namespace
}  // namespace qov::dashboard::copy
