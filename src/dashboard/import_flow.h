// The steps of the import flow that reach into the dashboard service; private to the
// service's import files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/rooted_dir.h"
#include "dashboard/import.h"
#include "dashboard/service.h"

namespace qov::dashboard::artifact {
// Declared but not defined, because gateArchive only takes it by reference; a file that calls that
// step needs the full type from its own include.
class Archive;
}

namespace qov::dashboard {

// Groups static steps and keeps no state of its own: the service, gate, plan and staged import are
// handed in on each call. A gate comes first, a plan is seeded from it, and completion works from
// the plan.
struct importFlow {
  // --- intake, review and plan ---
  static std::vector<importgate::Local> locals(const std::vector<Listing>& listing);
  // Works from the listing the caller passes in, so the answer is only as fresh as that listing; a
  // completion has to check the target again.
  static importgate::Collision resolve(const importstage::Gate& gate,
                                       const std::vector<Listing>& listing);
  // The bindings of the dashboard the plan replaces, carried over to the artifact.
  static std::map<std::string, std::string> replacePrefill(const importstage::Plan& plan,
                                                           const std::vector<Listing>& listing);
  static importgate::Mapping mappingFor(const Service& svc, const importstage::Gate& gate,
                                        const importstage::Plan& plan,
                                        const std::vector<Listing>& listing);
  // Yields a mutator instead of touching a plan, so a decision that is refused comes back as an
  // error before any plan has changed.
  static Result<importstage::PlanMutator> collisionSubmission(
      const importgate::Collision& collision, const ImportCollisionDecision& decision);
  static Result<importstage::Gate> gateArchive(const Service& svc, const base::Context& ctx,
                                               artifact::Archive& archive);
  static Result<importstage::Gate> gateIngested(const Service& svc, const base::Context& ctx,
                                                const std::string& staged_dir,
                                                artifact::ByteSource& in);
  static Result<importstage::Plan> seedPlan(Service& svc, const base::Context& ctx,
                                            const importstage::Gate& gate);

  // --- completion ---
  static Error completeLocked(Service& svc, const base::Context& ctx,
                              importstage::StagedImport& imported, const importstage::Plan& plan);
  // Has three outcomes: an error, success with a directory, and success with an empty optional.
  // Test the optional as well as the result before using the directory.
  static Result<std::optional<base::RootedDir>> revalidateLocked(Service& svc,
                                                                 const importstage::Gate& gate,
                                                                 const importstage::Plan& plan);
  static Error writeContentLocked(Service& svc, const std::string& staged_dir,
                                  const importstage::Plan& plan);
  static Error publishLocked(Service& svc, const base::Context& ctx, const std::string& import_id,
                             const std::string& staged_dir, std::optional<base::RootedDir>& pin,
                             const importstage::Plan& plan);
  static void removeSetAside(Service& svc, base::RootedDir& pin, const std::string& aside);
  // The set-aside name of the dashboard `name` replaced by the import `import_id`, and
  // the dashboard name back from such a name ("" for any other name).
  static std::string setAsideName(std::string_view name, std::string_view import_id);
  // For ".sales.replaced-" followed by a 32-character id this gives "sales". With "xyz" before the
  // id, or with "Bad Name" as the owner, it gives "", and recovery leaves the entry alone.
  static std::string setAsideOwner(std::string_view entry);
  // Returns no error, so a caller can learn the outcome only from the log or from the dashboards
  // directory.
  static void recoverSetAside(Service& svc, const base::Context& ctx);
  static Result<std::string> disposeCompleted(Service& svc,
                                              const std::shared_ptr<importstage::StagedImport>& imp,
                                              const importstage::Plan& plan, const Error& result);
  static Error putBackRefused(Service& svc, const std::shared_ptr<importstage::StagedImport>& imp,
                              const Error& section_err);
};

}  // namespace qov::dashboard
