/*
 * Checks the full wording of the refusal texts by building error values and comparing
 * importRefusalText's answer with a literal string. One table-driven test goes through the kinds
 * one at a time, some bare and some wrapped twice, and a second test covers an error that matches
 * two kinds. The expected strings are written out here and not taken from the code under test, so
 * a change of wording there has to be made here too. The fixtures are plain error values; no
 * service, file or project is involved.
 */
#include "uibuilder/import_refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard/artifact/archive.h"
#include "dashboard/artifact/caps.h"
#include "dashboard/import.h"
#include "dashboard/importgate/binding.h"
#include "dashboard/importgate/gates.h"
#include "dashboard/importgate/satisfaction.h"
#include "dashboard/importstage/area.h"
#include "dashboard/service.h"
#include "registry/provenance.h"

namespace qov::uibuilder {
namespace {

using base::Error;
namespace artifact = dashboard::artifact;
namespace importgate = dashboard::importgate;

// A copy, because the constant in import_refusal.cpp sits in an unnamed namespace and cannot be
// reached from here. It has no leading space: cases that put it after a sentence supply the space
// themselves, while the manifest cases put it after a newline.
const std::string kCorrected =
    "Nothing was staged. Only a corrected export file imports, and whoever exported this "
    "dashboard is the party who can produce one \u2014 no change to this project resolves it.";

// Errors travel wrapped; every kind must be found through the wrapping.
Error wrapped(Error e) { return base::Wrap(base::Wrap(std::move(e), "inner"), "outer"); }

// Holds one row of each sort, so that the expected text can show their order: missing servers
// first, version gaps next, the possibility last.
importgate::Report report() {
  importgate::Report r;
  importgate::Unsatisfied row;
  // Fills out the row, but the text is built from message alone; the name shows up in the answer
  // only because the message begins with it.
  row.local_name = "gh";
  row.message = "gh: no enabled server has source io.github/github";
  r.requirements.push_back(row);
  importgate::VersionGapRow gap;
  gap.local_name = "linear";
  gap.message = "linear: linear-work resolves to 1.0.0, outside ^2";
  r.version_gaps.push_back(gap);
  // The expected text ends exactly with this sentence, which checks that nothing, the
  // corrected-file sentence included, is added after it.
  r.possibility = "Add the missing servers, then import again.";
  return r;
}

// Calls only the dispatcher, so the builder functions are checked through it, together with the
// choice of kind.
TEST(ImportRefusalTextTest, EveryKindHasItsText) {
  // name only labels a failure; err goes in, and text must come out character for character.
  struct Case {
    std::string name;
    Error err;
    std::string text;
  };
  // Only the last field, the diagnostic, reaches the answer; the rule and the path must not appear
  // beside it.
  artifact::ArchiveInvalidError archive{std::string(artifact::kRuleParentSegment), "../x", "",
                                        "The entry \"../x\" leaves the dashboard."};
  // The second diagnostic has an empty first field and must still get its bullet, because the text
  // lists the messages and not the servers.
  dashboard::ImportManifestInvalidError manifest;
  manifest.diagnostics = {{"gh", "requirements.gh.version", "gh has no version range"},
                          {"", "requirements", "two is not a requirement"}};
  // The three catalog errors lead the registry clause through its singular, plural and empty
  // forms.
  registry::CatalogUnavailableError catalog;
  catalog.registries = {"https://a.example"};
  // A separate copy, so changing its lists leaves the one-registry error as it was. The two lists
  // hold different addresses, so a mix-up between registries to refresh and registries to
  // configure would show.
  registry::CatalogUnavailableError catalog_unconfigured = catalog;
  catalog_unconfigured.registries = {"https://a.example", "https://b.example"};
  catalog_unconfigured.unconfigured = {"https://c.example", "https://d.example"};
  // Left empty on purpose of the case: the clause must say that no registry could answer, and the
  // sentence about unconfigured registries must not appear.
  registry::CatalogUnavailableError catalog_none;

  // Ends without a full stop because the cases finish it differently: with a full stop when
  // nothing is staged, with a condition on the name when it was taken, and with one on the plan
  // when validation failed.
  const std::string stage_again =
      "Stage the export file again by calling with its path alone, show the user the review "
      "that call returns, and publish under the id it names";
  // Cap errors are built with the limit first and the measured value second, so 512 and 600 read
  // "holds 600 files, over the limit of 512 files". The cap "line_count" has no branch and reaches
  // the general one. The write-timeout and put-back-lost types are not tested for by type; the
  // condition passed beside them is what gets recognised. The entry case carries the validation
  // condition too and passes only while the entry test comes first. The refused decision and "disk
  // full" match no kind and come back as their own message, the former with its wrapping text and
  // condition joined by a colon.
  std::vector<Case> cases = {
      {"archive invalid, wrapped", wrapped(Error::Typed(archive, artifact::kErrArchiveInvalid)),
       "The entry \"../x\" leaves the dashboard. " + kCorrected},
      {"manifest invalid", wrapped(Error::Typed(manifest, dashboard::kErrImportManifestInvalid)),
       "The list of servers this dashboard needs is not what an export file must carry:\n"
       "- gh has no version range\n- two is not a requirement\n" +
           kCorrected},
      {"manifest invalid without diagnostics",
       Error::Typed(dashboard::ImportManifestInvalidError{}, dashboard::kErrImportManifestInvalid),
       "The list of servers this dashboard needs is not what an export file must carry:\n" +
           kCorrected},
      {"schema newer",
       wrapped(Error::Typed(importgate::SchemaNewerError{"9", "1", "schema diagnostic"},
                            importgate::kErrSchemaNewer)),
       "schema diagnostic"},
      {"runtime version",
       Error::Typed(importgate::RuntimeVersionUnsupportedError{"7", {"1"}, "runtime diagnostic"},
                    importgate::kErrRuntimeVersionNotServed),
       "runtime diagnostic"},
      {"unsatisfied: identity row, then gap row, then the possibility directly",
       wrapped(importgate::NewUnsatisfiedError(report())),
       "This project does not have every server this dashboard needs, at the version range it "
       "needs, so nothing was staged:\n- gh: no enabled server has source io.github/github\n"
       "- linear: linear-work resolves to 1.0.0, outside ^2\n"
       "Add the missing servers, then import again."},
      {"catalog, one registry", Error::Typed(catalog),
       "QOV has no usable catalog for one or more of the registries the servers this dashboard "
       "needs come from, so it cannot tell a server this project does not have from one it "
       "cannot verify. Refresh the catalog and import again \u2014 the registry to refresh is "
       "https://a.example. Nothing was staged."},
      {"catalog, none", Error::Typed(catalog_none),
       "QOV has no usable catalog for one or more of the registries the servers this dashboard "
       "needs come from, so it cannot tell a server this project does not have from one it "
       "cannot verify. Refresh the catalog and import again \u2014 no registry in this project "
       "could answer for it. Nothing was staged."},
      {"catalog, two registries and two unconfigured", wrapped(Error::Typed(catalog_unconfigured)),
       "QOV has no usable catalog for one or more of the registries the servers this dashboard "
       "needs come from, so it cannot tell a server this project does not have from one it "
       "cannot verify. Refresh the catalog and import again \u2014 the registries to refresh are "
       "https://a.example, https://b.example. Nothing was staged. https://c.example, "
       "https://d.example is named in this project's config and is not configured, so no "
       "refresh reaches it \u2014 configure it first."},
      {"cap: files", artifact::NewCapExceededError(artifact::kCapEntryCount, 512, 600),
       "This export file holds 600 files, over the limit of 512 files. " + kCorrected},
      {"cap: archive bytes",
       wrapped(artifact::NewCapExceededError(artifact::kCapArchiveBytes, 33554432, 33554433)),
       "This export file measured 33554433 bytes, over the 33554432-byte limit on its size. " +
           kCorrected},
      {"cap: unpacked bytes",
       artifact::NewCapExceededError(artifact::kCapDecompressedBytes, 100, 101),
       "This export file's content measured 101 bytes against the 100-byte limit on its "
       "unpacked size. The measured value is where the read stopped, not necessarily a total. " +
           kCorrected},
      {"cap: directories", artifact::NewCapExceededError(artifact::kCapDirectoryCount, 512, 513),
       "This export file names more than 512 directories, the limit on what one import creates; "
       "the count stopped at 513. " +
           kCorrected},
      {"cap: unknown kind", artifact::NewCapExceededError("line_count", 3, 4),
       "This export file measured 4 against a limit of 3. " + kCorrected},
      {"alias not offered",
       Error::Typed(importgate::AliasNotOfferedError{"gh", "other", "alias diagnostic"},
                    importgate::kErrAliasNotOffered),
       "alias diagnostic"},
      {"replace not offered", wrapped(importgate::kErrReplaceNotOffered),
       "Replace is not offered for this import, so nothing was published: no dashboard in this "
       "project carries the export file's dashboard ID, or more than one does. Publish the "
       "import as new instead, under a name this project does not carry."},
      {"replace target changed",
       Error::Typed(dashboard::ReplaceTargetChangedError{"sales", "target diagnostic"},
                    dashboard::kErrReplaceTargetChanged),
       "target diagnostic"},
      {"cross device",
       Error::Typed(dashboard::ImportPublishCrossDeviceError{"/a", "/b", "device diagnostic"},
                    dashboard::kErrImportCrossDevice),
       "device diagnostic"},
      {"write failed, naming its dashboard",
       wrapped(Error::Typed(dashboard::ImportWriteFailedError{"sales", Error::New("disk")},
                            dashboard::kErrImportWriteFailed)),
       "Publishing \"sales\" failed and nothing is staged now, so what reached this project's "
       "dashboards is unknown. Call ui_builder__list_dashboards to check whether it was "
       "written, then stage the export file again with this tool and publish again."},
      {"write failed, the bare condition", wrapped(dashboard::kErrImportWriteFailed),
       "Publishing the imported dashboard failed and nothing is staged now, so what reached "
       "this project's dashboards is unknown. Call ui_builder__list_dashboards to check "
       "whether it was written, then stage the export file again with this tool and publish "
       "again."},
      {"write not started",
       Error::Typed(dashboard::ImportWriteTimeoutError{"abc", Error::New("lock")},
                    dashboard::kErrImportWriteNotStarted),
       "The dashboard write could not be started, so nothing was published and the staged "
       "import is still waiting under the same id. Something else is writing to this "
       "project's dashboards. Call again with the same import id."},
      {"not staged", wrapped(dashboard::importstage::kErrNotStaged),
       "Nothing is staged under that id, so nothing was published. " + stage_again + "."},
      {"put-back lost counts as not staged",
       Error::Typed(dashboard::ImportPutBackLostError{"abc", Error::New("lock")},
                    dashboard::importstage::kErrNotStaged),
       "Nothing is staged under that id, so nothing was published. " + stage_again + "."},
      {"name taken at the plan step: the import still waits",
       base::Wrapf(importgate::kErrNameTaken, "\"sales\""),
       "A dashboard of that name is already in this project, so nothing was published. "
       "Publish under a name this project does not carry."},
      {"name taken at completion: the import is gone",
       base::Wrap(dashboard::kErrAlreadyExists, "\"sales\""),
       "A dashboard of that name is already in this project, so nothing was published and the "
       "staged import was discarded. " +
           stage_again + ", under a name this project does not carry."},
      {"validation at completion: the import is gone",
       base::Wrap(dashboard::kErrValidation, "name must not be empty"),
       "The decisions recorded on this staged import are not a plan QOV can publish, so nothing "
       "was published and the staged import was discarded. " +
           stage_again +
           ", with a collision decision the review's collision state offers and a binding for "
           "every server the dashboard needs."},
      {"an entry that is no plain file, refused at intake though it is a validation error",
       Error::WithCauses("the export file's entry is not a file of the dashboard \"../x.jsx\"",
                         {dashboard::kErrImportEntryInvalid, dashboard::kErrValidation}),
       "The export file names an entry file that is not a plain file of the dashboard (the "
       "export file's entry is not a file of the dashboard \"../x.jsx\"). " +
           kCorrected},
      {"a refused decision has no row: its own text",
       base::Wrap(dashboard::kErrPlanDecisionInvalid, "\"Replace\" is not a collision resolution"),
       "\"Replace\" is not a collision resolution: "
       "the plan does not carry a decision this import can take"},
      {"anything else", Error::New("disk full"), "disk full"},
  };
  // EXPECT_EQ does not stop the test, so one run reports all the differing cases, each under its
  // name.
  for (const Case& c : cases) EXPECT_EQ(importRefusalText(c.err), c.text) << c.name;
}

// Where kinds overlap the more telling row must win.
TEST(ImportRefusalTextTest, OverlappingKindsTakeTheEarlierRow) {
  // A cap refusal raised while opening the archive is also an archive failure by
  // wrapping; both carry their own facts, and the archive row comes first.
  artifact::ArchiveInvalidError archive{"root_layout", "", "", "no dashboard.json"};
  // Both typed errors sit side by side under one parent, so either could be found. If the cap were
  // tested first, the answer would begin "This export file holds 2 files, over the limit of 1
  // files."
  Error both =
      Error::WithCauses("opening", {Error::Typed(archive, artifact::kErrArchiveInvalid),
                                    artifact::NewCapExceededError(artifact::kCapEntryCount, 1, 2)});
  // The parent's own text, "opening", must not show up in the answer either.
  EXPECT_EQ(importRefusalText(both), "no dashboard.json " + kCorrected);
}

}  // namespace
}  // namespace qov::uibuilder
