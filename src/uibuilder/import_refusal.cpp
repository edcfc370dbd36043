/*
 * Turns an error from staging or publishing an import into the text the agent reads.
 * importRefusalText tests the error against a fixed list of kinds, and the first that matches
 * decides the answer: some kinds hand back the diagnostic they carry, some go to one of the
 * builder functions here, and the others get a fixed sentence. The order of the tests is part of
 * the behaviour, because one error can match several kinds at once through its causes. Nothing is
 * kept between calls. Closing sentences that several answers share are constants, so that the same
 * next step is worded the same way.
 */
#include "uibuilder/import_refusal.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "dashboard/artifact/archive.h"
#include "dashboard/artifact/caps.h"
#include "dashboard/import.h"
#include "dashboard/importgate/binding.h"
#include "dashboard/importgate/gates.h"
#include "dashboard/importgate/satisfaction.h"
#include "dashboard/importstage/area.h"
#include "dashboard/service.h"
#include "registry/provenance.h"
#include "uibuilder/export_tool.h"

namespace qov::uibuilder {

namespace {

// Closes only those refusals that a change to the project cannot cure: a bad archive, a bad server
// list, an exceeded cap or a bad entry file. Refusals the user can resolve locally, such as a
// missing server, must not end with it.
constexpr std::string_view kCorrectedFileSentence =
    "Nothing was staged. Only a corrected export file imports, and whoever exported this "
    "dashboard is the party who can produce one \u2014 no change to this project resolves it.";

// Where an agent starts over once completion has thrown the staged import away.
constexpr std::string_view kStageAgainSentence =
    "Stage the export file again by calling with its path alone, show the user the review that "
    "call returns, and publish under the id it names";

}  // namespace

std::string importManifestInvalidText(const dashboard::ImportManifestInvalidError& err) {
  std::string out =
      "The list of servers this dashboard needs is not what an export file must carry:\n";
  // With no messages the loop adds nothing and the closing sentence follows the colon line
  // directly.
  for (const std::string& m : err.Messages()) out += fmt::format("- {}\n", m);
  out += kCorrectedFileSentence;
  return out;
}

// Leaves out the corrected-file sentence, since this refusal is about what the project has and not
// about the export file.
std::string importUnsatisfiedText(const dashboard::importgate::UnsatisfiedError& err) {
  std::string out =
      "This project does not have every server this dashboard needs, at the version range it "
      "needs, so nothing was staged:\n";
  for (const auto& row : err.report.requirements) out += fmt::format("- {}\n", row.message);
  for (const auto& row : err.report.version_gaps) out += fmt::format("- {}\n", row.message);
  // Appended as it stands, right after the last row's newline, so it has to read as a closing
  // sentence by itself.
  out += err.report.possibility;
  return out;
}

std::string importCatalogUnavailableText(const registry::CatalogUnavailableError& err) {
  // registriesToRefresh supplies a whole clause, so the sentence reads on for one registry,
  // several or none.
  std::string out = fmt::format(
      "QOV has no usable catalog for one or more of the registries the servers this dashboard "
      "needs come from, so it cannot tell a server this project does not have from one it "
      "cannot verify. Refresh the catalog and import again \u2014 {}. Nothing was staged.",
      registriesToRefresh(err.registries));
  // These get a sentence of their own because the refresh asked for above would do nothing for
  // them.
  if (!err.unconfigured.empty())
    out += fmt::format(
        " {} is named in this project's config and is not configured, so no refresh reaches it "
        "\u2014 configure it first.",
        fmt::join(err.unconfigured, ", "));
  return out;
}

// The branches differ only in the first sentence. The directory branch passes the limit before the
// measured value, the reverse of the others, because its sentence names the limit first: limit 512
// and actual 513 give "more than 512 directories" and "stopped at 513". A cap without a branch of
// its own still gets both numbers through the last one.
std::string importCapExceededText(const dashboard::artifact::CapExceededError& err) {
  namespace artifact = dashboard::artifact;
  std::string first;
  if (err.cap == artifact::kCapEntryCount)
    first = fmt::format("This export file holds {} files, over the limit of {} files.", err.actual,
                        err.limit);
  else if (err.cap == artifact::kCapArchiveBytes)
    first = fmt::format("This export file measured {} bytes, over the {}-byte limit on its size.",
                        err.actual, err.limit);
  else if (err.cap == artifact::kCapDecompressedBytes)
    first = fmt::format(
        "This export file's content measured {} bytes against the {}-byte limit on its unpacked "
        "size. The measured value is where the read stopped, not necessarily a total.",
        err.actual, err.limit);
  else if (err.cap == artifact::kCapDirectoryCount)
    first = fmt::format(
        "This export file names more than {} directories, the limit on what one import creates; "
        "the count stopped at {}.",
        err.limit, err.actual);
  else
    first =
        fmt::format("This export file measured {} against a limit of {}.", err.actual, err.limit);
  return first + " " + std::string(kCorrectedFileSentence);
}

std::string importWriteFailedText(std::string_view name) {
  // Only a real name is quoted; the general phrase goes into the sentence bare.
  std::string what = name.empty() ? std::string("the imported dashboard") : base::Quote(name);
  return fmt::format(
      "Publishing {} failed and nothing is staged now, so what reached this project's dashboards "
      "is unknown. Call ui_builder__list_dashboards to check whether it was written, then stage "
      "the export file again with this tool and publish again.",
      what);
}

// As and Is look through wrapping, so callers may add context without changing the answer. A new
// kind has to stand before any broader kind that the same error also carries.
std::string importRefusalText(const base::Error& err) {
  namespace artifact = dashboard::artifact;
  namespace importgate = dashboard::importgate;
  // Stands before the cap test, so an error that carries both kinds answers with the archive
  // diagnostic.
  if (const auto* e = base::As<artifact::ArchiveInvalidError>(err))
    return e->diagnostic + " " + std::string(kCorrectedFileSentence);
  if (const auto* e = base::As<dashboard::ImportManifestInvalidError>(err))
    return importManifestInvalidText(*e);
  if (const auto* e = base::As<importgate::SchemaNewerError>(err)) return e->diagnostic;
  if (const auto* e = base::As<importgate::RuntimeVersionUnsupportedError>(err))
    return e->diagnostic;
  if (const auto* e = base::As<importgate::UnsatisfiedError>(err)) return importUnsatisfiedText(*e);
  if (const auto* e = base::As<registry::CatalogUnavailableError>(err))
    return importCatalogUnavailableText(*e);
  if (const auto* e = base::As<artifact::CapExceededError>(err)) return importCapExceededText(*e);
  if (const auto* e = base::As<importgate::AliasNotOfferedError>(err)) return e->diagnostic;
  if (base::Is(err, importgate::kErrReplaceNotOffered))
    return "Replace is not offered for this import, so nothing was published: no dashboard in "
           "this project carries the export file's dashboard ID, or more than one does. Publish "
           "the import as new instead, under a name this project does not carry.";
  if (const auto* e = base::As<dashboard::ReplaceTargetChangedError>(err)) return e->diagnostic;
  if (const auto* e = base::As<dashboard::ImportPublishCrossDeviceError>(err)) return e->diagnostic;
  // Before the bare condition, so that the text can name the dashboard.
  if (const auto* e = base::As<dashboard::ImportWriteFailedError>(err))
    return importWriteFailedText(e->dashboard);
  if (base::Is(err, dashboard::kErrImportWriteFailed)) return importWriteFailedText("");
  // Unlike a failed write, this leaves the import staged, so the text asks for the same id and not
  // for a new staging.
  if (base::Is(err, dashboard::kErrImportWriteNotStarted))
    return "The dashboard write could not be started, so nothing was published and the staged "
           "import is still waiting under the same id. Something else is writing to this "
           "project's dashboards. Call again with the same import id.";
  // kStageAgainSentence has no full stop of its own, so that each use can either close it, as
  // here, or carry on with a further condition, as the two discarded-import answers below do.
  if (base::Is(err, dashboard::importstage::kErrNotStaged))
    return "Nothing is staged under that id, so nothing was published. " +
           std::string(kStageAgainSentence) + ".";
  // The collision step refuses a taken name while the import is still staged, so the plan
  // can simply be sent again with another name.
  if (base::Is(err, importgate::kErrNameTaken))
    return "A dashboard of that name is already in this project, so nothing was published. "
           "Publish under a name this project does not carry.";
  // Raised at intake, where it also carries the store's "validation error": it must not
  // read as a refused publish.
  if (base::Is(err, dashboard::kErrImportEntryInvalid))
    return "The export file names an entry file that is not a plain file of the dashboard (" +
           err.Message() + "). " + std::string(kCorrectedFileSentence);
  // The store's refusals below arrive from completion, which has already discarded the
  // staged import: installing the plan again would only meet "not staged".
  if (base::Is(err, dashboard::kErrAlreadyExists))
    return "A dashboard of that name is already in this project, so nothing was published and "
           "the staged import was discarded. " +
           std::string(kStageAgainSentence) + ", under a name this project does not carry.";
  // The error's own words, such as "name must not be empty", are not passed on; the answer
  // restates what a complete plan holds.
  if (base::Is(err, dashboard::kErrValidation))
    return "The decisions recorded on this staged import are not a plan QOV can publish, so "
           "nothing was published and the staged import was discarded. " +
           std::string(kStageAgainSentence) +
           ", with a collision decision the review's collision state offers and a binding for "
           "every server the dashboard needs.";
  // A refused plan decision, for example, ends up here, so its message has to make sense to the
  // agent unaided.
  return err.Message();
}

}  // namespace qov::uibuilder
