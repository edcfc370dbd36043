/*
 * Pins the wording and path rules behind the import tool by calling its free functions directly,
 * without a servicer, server or real export file. Path cases go through resolveArtifactPath, and
 * failures are built as error values and turned into text. The staged-answer tests fill an
 * ImportReview by hand and search the text and JSON that formatStagedResponse returns. Much of the
 * wording is matched literally, so rephrasing a message means changing its expectation here too.
 */
#include "uibuilder/import_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"

namespace qov::uibuilder {
namespace {

TEST(ImportToolTest, ArtifactPathRules) {
  // The expected home paths depend on this value, so it is fixed before any case runs, whatever
  // the environment holds.
  setenv("HOME", "/home/ann", 1);
  struct Case {
    std::string artifact;
    std::string path;
  };
  // Relative input is joined to the project first and then cleaned: "./a/../sales.zip" becomes
  // /proj/./a/../sales.zip, where "a/.." cancels out, leaving /proj/sales.zip. A ".." at the root
  // has nothing to remove and is dropped.
  std::vector<Case> cases = {
      {"~/Downloads/sales.zip", "/home/ann/Downloads/sales.zip"},
      {"~", "/home/ann"},
      {"exports/sales.zip", "/proj/exports/sales.zip"},
      {"./a/../sales.zip", "/proj/sales.zip"},
      {"/tmp/x/../y//sales.zip", "/tmp/y/sales.zip"},
      {"/../sales.zip", "/sales.zip"},
      {"~bob/sales.zip", "/proj/~bob/sales.zip"},  // only "~" and "~/" mean home
  };
  for (const Case& c : cases) {
    auto got = resolveArtifactPath("/proj", c.artifact);
    // Stops the test on an error, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.artifact;
    EXPECT_EQ(*got, c.path) << c.artifact;
  }
  // The environment is shared by the whole process, so this must follow the loop, whose "~" cases
  // need HOME.
  unsetenv("HOME");
  auto no_home = resolveArtifactPath("/proj", "~/x.zip");
  ASSERT_FALSE(no_home);
  // Only the prefix is compared; the underlying cause follows the colon and its wording is left
  // open.
  EXPECT_TRUE(no_home.error().Message().starts_with(
      "could not find your home directory to resolve ~/x.zip: "))
      << no_home.error().Message();
}

TEST(ImportToolTest, SourceTexts) {
  EXPECT_EQ(artifactSourceText("/a.zip", base::PathError("open", "/a.zip", ENOENT)),
            "There is no file at /a.zip. Check the path and call again.");
  EXPECT_EQ(artifactSourceText("/a.zip", base::PathError("open", "/a.zip", EACCES)),
            "QOV is not allowed to read /a.zip. Ask the user to grant read access to that file, "
            "then call again.");
  // The cause alone, without the operation and the path.
  std::string other = artifactSourceText("/a.zip", base::PathError("open", "/a.zip", EIO));
  // The cause is computed the same way rather than spelled out, so the expectation does not depend
  // on the system's text for EIO.
  EXPECT_EQ(other, "QOV could not read /a.zip: " + base::FromErrno(EIO).Message() + ".");
}

TEST(ImportToolTest, NameLists) {
  EXPECT_EQ(importNameList({}), "");
  EXPECT_EQ(importNameList({"a"}), "a");
  EXPECT_EQ(importNameList({"a", "b"}), "a and b");
  EXPECT_EQ(importNameList({"a", "b", "c"}), "a, b and c");
}

TEST(ImportToolTest, StagedAnswerOfAnArtifactWithoutServers) {
  dashboard::ImportReview review;
  review.id = "0123";
  review.gate.id = "d-1";
  review.gate.name = "sales";
  // The mapping gets no rows and the declared review no entries, which drives the "needs no
  // servers" and "(0)" texts below.
  review.gate.review =
      std::make_shared<dashboard::importstage::Review>(dashboard::importstage::Review{"Sales", {}});
  review.collision.artifact_id = "d-1";
  review.collision.artifact_name = "sales";
  StagedAnswer a = formatStagedResponse("sales.zip", "0123", review);
  EXPECT_TRUE(a.text.starts_with("Staged the export file \"sales.zip\" as staged import 0123. "))
      << a.text;
  EXPECT_NE(a.text.find("\n\nServers this dashboard needs:\nThis dashboard needs no servers.\n\n"),
            std::string::npos)
      << a.text;
  EXPECT_NE(a.text.find("Files in the export file (0):\n- (the export file declares no entries)"),
            std::string::npos);
  EXPECT_FALSE(a.text.ends_with("\n"));
  EXPECT_EQ(a.text.find("Brimvale and User-added"), std::string::npos);
  // No legend without rows.
  EXPECT_EQ(a.review_json.find("badge_legend"), std::string::npos) << a.review_json;
  // Empty lists must appear as [] rather than be left out, and without a space after the colon.
  for (std::string key : {"\"origin\"", "\"servers\":[]", "\"files\":[]",
                          "\"unrestricted_proxy_warning\"", "\"collision\""})
    EXPECT_NE(a.review_json.find(key), std::string::npos)
        << key << " in " << a.review_json;  // The warning says what the dashboard's code reaches,
                                            // and what it does not.
  EXPECT_NE(a.text.find("\n\nUnrestricted access to your MCP servers:\nThis dashboard executes "
                        "arbitrary code in a browser origin of its own, with unrestricted access "
                        "to the tools, prompts and resources of your QOV MCP servers through the "
                        "dashboard endpoint. It cannot reach QOV's management API, your secrets "
                        "or your configuration.\n"),
            std::string::npos)
      << a.text;
}

TEST(ImportToolTest, RequirementRowsSpendTheirGlossesOnce) {
  namespace ig = dashboard::importgate;
  dashboard::ImportReview review;
  // Two rows alike except for name and source, so an explanation repeated per row would be counted
  // twice. The gate's review stays unset, and formatting must still work.
  for (std::string name : {"a", "b"}) {
    ig::Row row;
    row.local_name = name;
    row.requirement.provenance = "external";
    row.requirement.source = "io.example/" + name;
    row.requirement.registry = "https://r.example";
    row.requirement.version = "^1";
    review.mapping.rows.push_back(row);
  }
  review.mapping.candidates.push_back({"alpha", {}});
  StagedAnswer a = formatStagedResponse("x.zip", "id", review);
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    // Resuming one character past each hit guarantees progress and ends the loop at npos.
    for (size_t at = a.text.find(needle); at != std::string::npos; at = a.text.find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("(published catalog name)"), 1u);
  EXPECT_EQ(count("This is the exporter's own registry"), 1u);
  EXPECT_EQ(count("The exporter wrote no note for this requirement."), 1u);
  EXPECT_EQ(count("The export file records none."), 1u);
  // Unlike the explanations above, the candidate list belongs to each row: two rows, two
  // occurrences.
  EXPECT_EQ(count("Servers you can use here: `alpha`."), 2u);
  EXPECT_NE(a.text.find("  - Where this server comes from: User-added"), std::string::npos);
}

}  // namespace
}  // namespace qov::uibuilder
