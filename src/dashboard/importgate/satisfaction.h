// The third import gate: whether the project has, for every server requirement of an
// uploaded artifact, an enabled server with the same source and provenance whose
// catalog-resolved version lies in the required range, with a diagnostic for every gap.
//
// It reads the configured servers afresh on each check through a function the wiring
// gives, and asks the catalog (its cached files only) through two more; it keeps no state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/model.h"
#include "dashboard/artifact/manifest.h"
#include "registry/provenance.h"

namespace qov::dashboard::importgate {

extern const base::Error kErrRequirementsUnsatisfied;

// One configured server as the import sees it.
struct Candidate {
  std::string alias;
  bool enabled = false;  // the entry sets enabled = true
  registry::ServerDeclaration declaration;
};

// The current candidates, one per configured alias; called afresh on every use.
using ConfiguredServersFunc = std::function<std::vector<Candidate>()>;

// The candidates of a configuration snapshot, by alias in byte order; none for no
// snapshot. An entry that leaves `enabled` unset counts as not enabled.
std::vector<Candidate> ConfiguredCandidates(const config::Config* snapshot);

// A requirement the project cannot meet, or the guidance row of a custom requirement.
struct Unsatisfied {
  std::string local_name;
  std::string provenance;
  std::string source;
  std::string registry;
  std::string version;                     // the required range
  std::optional<artifact::Config> config;  // custom rows only
  std::string note;
  // Enabled servers with the requirement's source that no cached catalog knows.
  std::vector<std::string> aliases_not_in_catalog;
  std::string message;
};

// A candidate of the right source and provenance without an admissible version.
struct VersionGap {
  std::string local_name;
  std::string alias;
  std::string source;
  std::string configured;  // the candidate's configured version value (may be empty)
  std::string constraint;  // the required range
  std::string resolved;    // empty when resolution failed
  std::string registry;    // whose cached catalog decided
  std::vector<std::string> available;
  base::Error err;  // the resolution error, or none
};

// A version gap as reported.
struct VersionGapRow {
  std::string local_name;
  std::string alias;
  std::string source;
  std::string configured;
  std::string resolved;
  std::string constraint;
  std::string registry;
  std::string satisfying;  // the highest available version inside the range, or empty
  std::string message;
};

inline constexpr std::string_view kGapClassIdentity = "identity";
inline constexpr std::string_view kGapClassVersionGap = "version_gap";

// What a refused import shows.
struct Report {
  std::vector<Unsatisfied> requirements;
  std::vector<VersionGapRow> version_gaps;
  std::string possibility;

  // "version_gap" when there are only version-gap rows, else "identity".
  std::string_view Class() const;
  // {"requirements": [...], "diagnostic": possibility} for the import routes.
  base::json::RawJson Details() const;
};

// The outcome of a satisfaction check.
struct Result {
  std::vector<Unsatisfied> identity_gaps;
  std::vector<VersionGap> version_gaps;
  std::vector<Unsatisfied> custom_guidance;

  // An identity or version gap; custom guidance alone does not block.
  bool Blocked() const { return !identity_gaps.empty() || !version_gaps.empty(); }
  importgate::Report Report() const;
};

// The satisfaction checker's refusal. Matches kErrRequirementsUnsatisfied.
struct UnsatisfiedError {
  importgate::Report report;
  std::string Message() const;
};
base::Error NewUnsatisfiedError(importgate::Report report);

class SatisfactionChecker {
 public:
  // All three are required; a missing one is a wiring fault and stops the program.
  SatisfactionChecker(ConfiguredServersFunc servers, registry::ClassifyProvenanceFunc classify,
                      registry::ResolveEffectiveVersionFunc resolve);

  // Catalog failures other than the handled kinds end the check with that error;
  // unavailable catalogs are gathered over the whole manifest and returned as one
  // registry::CatalogUnavailableError in place of the result.
  base::Result<importgate::Result> Check(const base::Context& ctx,
                                         const artifact::Manifest& manifest) const;

 private:
  struct Unavailable;
  struct Match;
  base::Result<Match> checkCatalog(const base::Context& ctx, const std::string& local_name,
                                   const artifact::Requirement& requirement,
                                   const std::vector<Candidate>& candidates,
                                   Unavailable& unavailable) const;

  ConfiguredServersFunc servers_;
  registry::ClassifyProvenanceFunc classify_;
  registry::ResolveEffectiveVersionFunc resolve_;
};

SatisfactionChecker NewSatisfactionChecker(ConfiguredServersFunc servers,
                                           registry::ClassifyProvenanceFunc classify,
                                           registry::ResolveEffectiveVersionFunc resolve);

}  // namespace qov::dashboard::importgate
