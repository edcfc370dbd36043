/*
 * Pins down both gates: which declarations pass, which sentinel a refusal matches, and the exact
 * wording of its short message and its diagnostic. Each test takes the accepting cases first, then
 * a refused one, whose error it checks as a whole before unpacking it into its typed form.
 */
#include "dashboard/artifact/gates.h"

#include <gtest/gtest.h>

namespace qov::dashboard::artifact {
namespace {

TEST(GatesTest, IDGate) {
  EXPECT_FALSE(GateID(Declaration{"sales", "id-1", "1", true, {}}));
  // The schema version is not the gate's business: the export flow refused it earlier.
  EXPECT_FALSE(GateID(Declaration{"sales", "id-1", "", false, {}}));

  // Everything but the `id` is filled in, so the refusal can come from nothing else.
  base::Error err = GateID(Declaration{"sales", "", "1", true, {}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, kErrIDAbsent));
  EXPECT_FALSE(base::Is(err, kErrRequirementsAbsent));
  EXPECT_EQ(err.Message(), "dashboard \"sales\" has no id");
  const auto* refusal = base::As<IDAbsentError>(err);
  // A null pointer must end the test here, because the lines below dereference it.
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->dashboard, "sales");
  // Compared in full, so a change to a sentence, to the single space between sentences or to the
  // way render inserts the name shows up here.
  EXPECT_EQ(refusal->diagnostic,
            "Dashboard `sales` has a `schema_version` but no `id`. An export file must carry an "
            "`id`, and import never matches a dashboard with no `id` to a dashboard the "
            "recipient already has. Restore the `id` from version control, since "
            "`dashboard.json` is a version-controlled file. If the value is unrecoverable, "
            "`ui_builder__duplicate_dashboard` mints a fresh `id`, at the cost that import will "
            "treat the copy as a different dashboard from the original.");
}

TEST(GatesTest, DeclarationGate) {
  // An empty declaration is a declaration: the dashboard needs no server.
  EXPECT_FALSE(GateDeclaration(Declaration{"sales", "id-1", "1", true, {}}));

  // The map is empty here as in the passing case above; what turns the result is the flag, now
  // false.
  base::Error err = GateDeclaration(Declaration{"ops-board", "id-1", "1", false, {}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, kErrRequirementsAbsent));
  EXPECT_EQ(err.Message(), "dashboard \"ops-board\" has no requirements declaration");
  const auto* refusal = base::As<RequirementsAbsentError>(err);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->dashboard, "ops-board");
  EXPECT_EQ(refusal->diagnostic,
            "Dashboard `ops-board` has a `schema_version` but no `requirements` object: the "
            "declaration is absent, not empty. Export ships the list of servers this dashboard "
            "needs as its author wrote it, and a missing list is not a list of nothing. Call "
            "`ui_builder__update_dashboard` with `requirements` to declare the dashboard's MCP "
            "servers; a dashboard with no MCP dependencies declares `\"requirements\": {}`.");
}

}  // namespace
}  // namespace qov::dashboard::artifact
