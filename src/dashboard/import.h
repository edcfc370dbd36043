// The import flow of the dashboard service: an uploaded artifact is staged, gated,
// reviewed, planned (the collision decision and the server bindings) and published into
// the project's dashboards, or cancelled.
//
// Intake copies the upload into a private staged directory of the staging area and
// runs every gate there; nothing reaches the dashboards directory until completion,
// which revalidates the plan inside the dashboards write section, extracts the archive
// in the staged directory, rewrites its dashboard.json and moves the whole directory in
// with one rename. A replaced dashboard is first renamed aside in the dashboards
// directory and removed only after the new one is in place, so a failure in between
// puts it back whole.
//
// The operations themselves are methods of Service (service.h); this header holds
// their records and refusals.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dashboard/artifact/manifest.h"
#include "dashboard/importgate/binding.h"
#include "dashboard/importgate/gates.h"
#include "dashboard/importgate/satisfaction.h"
#include "dashboard/importstage/area.h"

namespace qov::dashboard {

// --- intake, review and plan ----------------------------------------------------

extern const base::Error kErrImportCollaboratorsMissing;
extern const base::Error kErrImportManifestInvalid;
extern const base::Error kErrPlanDecisionInvalid;
extern const base::Error kErrRequirementUnbound;
// The artifact's entry is not a plain file name inside the dashboard; wraps
// kErrValidation as well.
extern const base::Error kErrImportEntryInvalid;

// What the service needs to import; the wiring always supplies all of them.
struct ImportDeps {
  std::shared_ptr<const importgate::SchemaGate> schema;
  std::shared_ptr<const importgate::SatisfactionChecker> satisfaction;
  std::shared_ptr<const importgate::Mapper> alias_mapper;
  std::shared_ptr<importstage::Area> area;
  // The schema version an imported dashboard.json is written with.
  std::string schema_target = "1";
};

inline constexpr std::string_view kResolutionReplace = "replace";
inline constexpr std::string_view kResolutionImportAsNew = "import_as_new";

// One collision decision as submitted.
struct ImportCollisionDecision {
  std::string resolution;  // "replace" or "import_as_new"
  std::string name;        // import_as_new only; replace publishes under the target's name

  // Wraps kErrPlanDecisionInvalid on refusal. The name's form is checked at completion.
  base::Error validate() const;
};

// A whole plan submitted in one call (the import tool).
struct ImportPlan {
  ImportCollisionDecision collision;
  std::optional<std::map<std::string, std::string>> bindings;  // local name -> alias
};

// What a reviewer is shown; a copy owned by the caller.
struct ImportReview {
  std::string id;
  importstage::Gate gate;
  importstage::Plan plan;
  importgate::Collision collision;  // against the dashboards as they are now
  importgate::Mapping mapping;
};

// One labelled display row of a requirement.
struct RequirementFact {
  std::string key;  // "source", "registry", "version", "config", "config.command", ...
  std::string label;
  std::string value;    // the field's value, or the explanation when absent
  bool absent = false;  // the artifact lacks this information

  bool operator==(const RequirementFact&) const = default;
};

// The display label of a requirement field key ("provenance", "source", ...,
// "requirements"); an unknown key is labelled with itself and a remark.
std::string RequirementFieldLabel(std::string_view key);

// The rows of one requirement: source, registry, version, the execution details and the
// note, in that order.
std::vector<RequirementFact> RequirementFacts(const artifact::Requirement& requirement);

// The artifact's dashboard.json breaks the artifact-form rules. Matches
// kErrImportManifestInvalid.
struct ImportManifestInvalidError {
  std::vector<artifact::Diagnostic> diagnostics;
  std::string Message() const;
  std::vector<std::string> Messages() const;
};

// The uploaded stream itself was refused (as opposed to a local write failure). Its text
// is the underlying error's, and it matches that error too.
struct ImportSourceError {
  base::Error err;
  std::string Message() const { return err.Message(); }
};
base::Error NewImportSourceError(base::Error err);

// --- completion -----------------------------------------------------------------

class Service;
// Run once when the store starts: puts back, under its name, a dashboard that a replace
// killed between its two renames left set aside, and removes one whose replacement is in
// place, logging a WARN for each. Failures are logged; nothing is returned.
void RecoverInterruptedReplace(Service& svc, const base::Context& ctx);

extern const base::Error kErrReplaceTargetChanged;
extern const base::Error kErrImportCrossDevice;
extern const base::Error kErrImportWriteFailed;
extern const base::Error kErrImportWriteNotStarted;

// The dashboard the plan replaces is gone or carries another id now. Matches
// kErrReplaceTargetChanged.
struct ReplaceTargetChangedError {
  std::string dashboard;
  std::string diagnostic;
  std::string Message() const;
};

// The staged directory cannot be renamed into the dashboards directory. Matches
// kErrImportCrossDevice.
struct ImportPublishCrossDeviceError {
  std::string staging_root;
  std::string dashboard_dir;
  std::string diagnostic;
  std::string Message() const;
};

// Completion failed inside the dashboards write section. Matches kErrImportWriteFailed
// only; the underlying failure is reached through Cause, never through its text.
struct ImportWriteFailedError {
  std::string dashboard;
  base::Error cause;
  std::string Message() const;
  const base::Error& Cause() const { return cause; }
};

// The dashboards write section could not be entered; the import is current again.
// Matches kErrImportWriteNotStarted only.
struct ImportWriteTimeoutError {
  std::string import_id;
  base::Error cause;
  std::string Message() const;
  const base::Error& Cause() const { return cause; }
};

// The write section could not be entered and the import was cancelled or superseded
// meanwhile, so it is gone. Matches importstage::kErrNotStaged only.
struct ImportPutBackLostError {
  std::string import_id;
  base::Error cause;
  std::string Message() const;
  const base::Error& Cause() const { return cause; }
};

}  // namespace qov::dashboard
