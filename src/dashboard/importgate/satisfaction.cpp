/*
 * Compares the servers a project has configured with what a dashboard's manifest requires, and
 * turns what is lacking into advice and JSON. Check walks the manifest and gives custom
 * requirements guidance only; the others go to checkCatalog, which asks the injected classify and
 * resolve functions about enabled servers of the same source. Such a requirement ends as
 * satisfied, as version gaps or as an identity gap. Unavailable registries are gathered on the way
 * and fail the check at the end. From the result, Report writes and sorts the rows, and Details
 * encodes them.
 */
#include "dashboard/importgate/satisfaction.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"
#include "registry/version.h"

namespace qov::dashboard::importgate {

using base::Error;
using base::Fail;

const Error kErrRequirementsUnsatisfied = Error::New(
    "this project does not have every server this dashboard needs, at the version "
    "range it needs");

namespace {

constexpr std::string_view kPossibility =
    "An unsatisfied requirement may be a defect in the export file rather than something absent "
    "from this project. Where it is, only the party who exported the dashboard can author a "
    "corrected export file.";

constexpr std::string_view kExporterRegistryNote =
    " The registry URL recorded beside this requirement is the exporter's own, shown as context "
    "only.";

// Keeps the order of first appearance, so a registry met through several servers is listed once,
// at its first place.
void appendOnce(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The manifest's ranges must have been validated before they get here, so one that does not parse
// is a programming error and stops the program.
registry::Constraint readRange(const std::string& local_name, const std::string& version) {
  base::Result<registry::Constraint> range = registry::Constraint::Parse(version);
  if (!range)
    base::Fatal(fmt::format("dashboard/importgate: requirement {} carries unvalidated version {}",
                            base::Quote(local_name), base::Quote(version)));
  return *range;
}

// A version that does not parse is simply not admitted. The server then shows up as a version gap
// and not as a failed check.
bool constraintAdmits(const registry::Constraint& range, std::string_view version) {
  base::Result<registry::SemVer> v = registry::ParseSemVer(version);
  return v && range.Check(*v);
}

// Used when no server was skipped for a source unknown to the catalogs. The advice depends on the
// provenance: an external requirement may need a registry added first and gets the note about the
// exporter's registry. Custom requirements must not arrive here, as Check handles them before.
std::string identityMessage(const artifact::Requirement& r) {
  const std::string source = base::Quote(r.source);
  if (r.provenance == artifact::kProvenanceExternal)
    return fmt::format(
        "This dashboard needs {}, and no enabled server in this project provides it. Add a "
        "registry that supplies it, add the server, and enable it, then import again.{}",
        source, kExporterRegistryNote);
  if (r.provenance == artifact::kProvenanceBrimvale)
    return fmt::format(
        "This dashboard needs {}, and no enabled server in this project provides it. Add it "
        "from the catalog and enable it, then import again.",
        source);
  if (r.provenance == artifact::kProvenanceCustom)
    base::Fatal("dashboard/importgate: a custom requirement reached the catalog guidance");
  // There is no return after this call, so the function relies on Fatal not coming back. A new
  // provenance needs its own branch above.
  base::Fatal(
      fmt::format("dashboard/importgate: unhandled provenance {}", base::Quote(r.provenance)));
}

// For servers that are enabled with the right source while no cached catalog knows that source.
// `skipped` must not be empty, or the text would name no server.
std::string skippedMessage(const artifact::Requirement& r,
                           const std::vector<std::string>& skipped) {
  const std::string source = base::Quote(r.source);
  std::string aliases;
  for (const std::string& a : skipped) {
    if (!aliases.empty()) aliases += ", ";
    aliases += base::Quote(a);
  }
  // One server and several get separate templates because verbs and pronouns change with the
  // number. The arguments are numbered since the source appears more than once.
  std::string text =
      skipped.size() == 1
          ? fmt::format(
                "This dashboard needs {0}. The server {1} is configured and enabled here with "
                "that source, and no registry catalog this project has cached carries {0}, so it "
                "answers nothing for this requirement. Add a registry that carries {0} and "
                "refresh the catalog, correct that server's own source, or add a satisfying "
                "server through the normal configuration flows, then import again.",
                source, aliases)
          : fmt::format(
                "This dashboard needs {0}. The servers {1} are configured and enabled here with "
                "that source, and no registry catalog this project has cached carries {0}, so "
                "they answer nothing for this requirement. Add a registry that carries {0} and "
                "refresh the catalog, correct those servers' own source, or add a satisfying "
                "server through the normal configuration flows, then import again.",
                source, aliases);
  if (r.provenance == artifact::kProvenanceExternal) text += kExporterRegistryNote;
  return text;
}

Unsatisfied identityRow(const std::string& local_name, const artifact::Requirement& r,
                        std::vector<std::string> skipped) {
  Unsatisfied row;
  row.local_name = local_name;
  row.provenance = r.provenance;
  row.source = r.source;
  row.registry = r.registry;
  row.version = r.version;
  row.note = r.note;
  // The message must be made before the next statement moves the list away.
  row.message = skipped.empty() ? identityMessage(r) : skippedMessage(r, skipped);
  row.aliases_not_in_catalog = std::move(skipped);
  return row;
}

// The highest available version inside the range, as the catalog wrote it; of equals the
// first listed.
std::string satisfyingVersion(const VersionGap& gap) {
  base::Result<registry::Constraint> range = registry::Constraint::Parse(gap.constraint);
  // For gaps made by checkCatalog the range has already been parsed there, so this exit is not
  // taken for them.
  if (!range) return "";
  std::optional<registry::SemVer> best;
  std::string best_text;
  for (const std::string& text : gap.available) {
    base::Result<registry::SemVer> v = registry::ParseSemVer(text);
    // Catalog entries that do not parse are passed over, so one bad entry does not hide a usable
    // version.
    if (!v || !range->Check(*v)) continue;
    // For the range ^1 and the list 1.2.0, 1.10.0, 2.0.0, the first is taken, 1.10.0 replaces it
    // because the order is numeric, and 2.0.0 lies outside the range. The strict comparison keeps
    // the first of equals.
    if (!best || registry::CompareSemVer(*v, *best) > 0) {
      best = *v;
      best_text = text;
    }
  }
  return best_text;
}

// The stored error chooses the sentence. When none of the three types matches, the version did
// resolve but lies outside the range; checkCatalog leaves the error empty for that case and fills
// in `resolved`.
std::string versionGapState(const VersionGap& gap) {
  const auto q = [](std::string_view s) { return base::Quote(s); };
  if (base::As<registry::VersionConstraintInvalidError>(gap.err))
    return fmt::format(
        "The server {} carries the configured version value {}, which is not a version "
        "constraint, so nothing resolves for {}'s requirement {}. That value is a defect in this "
        "project's own configuration, and it outlives this export file.",
        q(gap.alias), q(gap.configured), q(gap.local_name), gap.constraint);
  if (base::As<registry::VersionUnavailableError>(gap.err))
    return fmt::format(
        "The server {} is configured for {}, and the catalog cached from {} carries no version "
        "matching it, so nothing resolves for {}'s requirement {}.",
        q(gap.alias), gap.configured, gap.registry, q(gap.local_name), gap.constraint);
  if (const auto* bad = base::As<registry::CachedVersionUnparseableError>(gap.err))
    return fmt::format(
        "The catalog cached from {} carries an entry for {} whose version string {} does not "
        "parse as a version, so there is nothing to compare against {}'s requirement {}.",
        gap.registry, q(gap.source), q(bad->version), q(gap.local_name), gap.constraint);
  return fmt::format(
      "The server {} resolves to version {}, and {} requires {}, which that version does not "
      "satisfy.",
      q(gap.alias), gap.resolved, q(gap.local_name), gap.constraint);
}

std::string versionGapFix(const VersionGap& gap, const std::string& satisfying) {
  // A re-pin is advised only when the cached catalog holds a version inside the range. Otherwise
  // the catalog has to be refreshed first, since the pin would be refused.
  if (!satisfying.empty())
    return fmt::format(
        "Version {} in the catalog cached from {} satisfies that requirement: re-pin {} to it "
        "and import again.",
        satisfying, gap.registry, base::Quote(gap.alias));
  return fmt::format(
      "No version in the catalog cached from {} satisfies that requirement, so refresh the "
      "catalog before re-pinning {}: QOV refuses a pin that matches no cached version.",
      gap.registry, base::Quote(gap.alias));
}

VersionGapRow gapRow(const VersionGap& gap) {
  // The values are given by position and must follow the field order of VersionGapRow. The last
  // two start empty because the message needs the satisfying version, which is found next.
  VersionGapRow row{gap.local_name, gap.alias,    gap.source,
                    gap.configured, gap.resolved, gap.constraint,
                    gap.registry,   "",           ""};
  row.satisfying = satisfyingVersion(gap);
  row.message = versionGapState(gap) + " " + versionGapFix(gap, row.satisfying);
  return row;
}

// The execution details as the manifest writes them: one encoder for both.
base::json::RawJson configJson(const artifact::Config& config) {
  // Puts the config into an otherwise blank requirement, encodes that and takes out its "config"
  // member. The result is dereferenced without a test, so this relies on the encoder writing the
  // member whenever a config is set.
  artifact::Requirement holder;
  holder.config = config;
  return std::string(*base::json::Member(artifact::EncodeRequirement(holder), "config"));
}

// Also encodes the custom guidance rows, which therefore carry the identity class too; in rows
// made here, only those have a config. Empty optional values are left out, so a reader has to take
// a missing member as none.
base::json::RawJson identityEntry(const Unsatisfied& row) {
  base::json::Writer w;
  w.BeginObject();
  w.Member("class", kGapClassIdentity);
  w.Member("local_name", row.local_name);
  w.Member("provenance", row.provenance);
  w.Member("diagnostic", row.message);
  if (!row.source.empty()) w.Member("source", row.source);
  if (!row.registry.empty()) w.Member("registry", row.registry);
  if (!row.version.empty()) w.Member("constraint", row.version);
  if (!row.note.empty()) w.Member("note", row.note);
  if (row.config) w.RawMember("config", configJson(*row.config));
  if (!row.aliases_not_in_catalog.empty()) {
    w.Key("aliases_not_in_catalog").BeginArray();
    for (const std::string& a : row.aliases_not_in_catalog) w.String(a);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

base::json::RawJson gapEntry(const VersionGapRow& row) {
  base::json::Writer w;
  w.BeginObject();
  w.Member("class", kGapClassVersionGap);
  w.Member("local_name", row.local_name);
  w.Member("alias", row.alias);
  w.Member("source", row.source);
  w.Member("configured_version", row.configured);
  w.Member("constraint", row.constraint);
  w.Member("diagnostic", row.message);
  // Missing when the configured version did not resolve. The next member is missing when no cached
  // version lies in the range.
  if (!row.resolved.empty()) w.Member("resolved_version", row.resolved);
  if (!row.satisfying.empty()) w.Member("satisfying_version", row.satisfying);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::vector<Candidate> ConfiguredCandidates(const config::Config* snapshot) {
  std::vector<Candidate> out;
  // No snapshot and no server section both count as a project without servers, not as an error.
  if (!snapshot || !snapshot->servers) return out;
  // ServerMap is ordered by alias, byte by byte.
  for (const auto& [alias, server] : *snapshot->servers) {
    Candidate c;
    c.alias = alias;
    // A server that does not say whether it is enabled counts as disabled.
    c.enabled = server.enabled.value_or(false);
    // Filled by position, so the order must follow the fields of ServerDeclaration. Absent
    // arguments become an empty list.
    c.declaration = registry::ServerDeclaration{
        server.source, server.registry, server.version,
        server.url,    server.command,  server.args.value_or(config::TextList{}),
        server.image,  server.transport};
    out.push_back(std::move(c));
  }
  return out;
}

std::string_view Report::Class() const {
  // A single requirement row is enough for the identity class, and custom guidance counts as such
  // a row: one version gap beside one custom requirement gives identity. An empty report gives
  // identity as well.
  return !version_gaps.empty() && requirements.empty() ? kGapClassVersionGap : kGapClassIdentity;
}

base::json::RawJson Report::Details() const {
  struct Entry {
    // The zero byte sorts before any other byte, so a name comes before longer names that begin
    // with it. `db` with alias `zeta` stays ahead of `db-2` with alias `alpha`; joined without the
    // separator, `dbzeta` would sort after `db-2alpha`.
    std::string key;  // local name, a zero byte, alias
    base::json::RawJson json;
  };
  std::vector<Entry> entries;
  for (const Unsatisfied& row : requirements)
    entries.push_back({row.local_name + '\0', identityEntry(row)});
  for (const VersionGapRow& row : version_gaps)
    entries.push_back({row.local_name + '\0' + row.alias, gapEntry(row)});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  base::json::Writer w;
  w.BeginObject().Key("requirements").BeginArray();
  for (const Entry& e : entries) w.Raw(e.json);
  w.EndArray();
  w.Member("diagnostic", possibility);
  w.EndObject();
  return w.Take();
}

Report Result::Report() const {
  importgate::Report report;
  // When nothing blocks the import the report stays empty, so custom guidance is not listed
  // either.
  if (!Blocked()) return report;
  report.requirements = identity_gaps;
  // Check fills both lists in manifest order, but joined they are two sorted runs one after the
  // other, hence the sort below.
  report.requirements.insert(report.requirements.end(), custom_guidance.begin(),
                             custom_guidance.end());
  std::stable_sort(
      report.requirements.begin(), report.requirements.end(),
      [](const Unsatisfied& a, const Unsatisfied& b) { return a.local_name < b.local_name; });
  for (const VersionGap& gap : version_gaps) report.version_gaps.push_back(gapRow(gap));
  std::stable_sort(report.version_gaps.begin(), report.version_gaps.end(),
                   [](const VersionGapRow& a, const VersionGapRow& b) {
                     // One requirement can have a gap for several servers, so the alias decides
                     // among rows of the same name.
                     return std::tie(a.local_name, a.alias) < std::tie(b.local_name, b.alias);
                   });
  report.possibility = kPossibility;
  return report;
}

std::string UnsatisfiedError::Message() const {
  // The first number covers identity gaps and custom guidance together: one identity gap, two
  // custom requirements and one version gap read as 3 listed, 1 version gaps.
  return fmt::format("{}: {} listed, {} version gaps", kErrRequirementsUnsatisfied.Message(),
                     report.requirements.size(), report.version_gaps.size());
}

Error NewUnsatisfiedError(importgate::Report report) {
  // The sentinel lets callers recognise the refusal, and the typed value hands them the report
  // behind it.
  return Error::Typed(UnsatisfiedError{std::move(report)}, kErrRequirementsUnsatisfied);
}

// Registries that could not answer, gathered over the whole manifest so that one error can name
// them together.
struct SatisfactionChecker::Unavailable {
  std::vector<std::string> registries;
  std::vector<std::string> unconfigured;
};

// The outcome for one catalog requirement. When it is satisfied `gaps` is empty, while `skipped`
// may still hold aliases that the caller then ignores.
struct SatisfactionChecker::Match {
  bool satisfied = false;
  std::vector<VersionGap> gaps;
  std::vector<std::string> skipped;
};

SatisfactionChecker::SatisfactionChecker(ConfiguredServersFunc servers,
                                         registry::ClassifyProvenanceFunc classify,
                                         registry::ResolveEffectiveVersionFunc resolve)
    : servers_(std::move(servers)), classify_(std::move(classify)), resolve_(std::move(resolve)) {
  // Tests the members, as the parameters have been moved from. A missing accessor stops the
  // program at construction and not at the first import that calls it.
  if (!servers_ || !classify_ || !resolve_)
    base::Fatal("dashboard/importgate: NewSatisfactionChecker requires all three accessors");
}

SatisfactionChecker NewSatisfactionChecker(ConfiguredServersFunc servers,
                                           registry::ClassifyProvenanceFunc classify,
                                           registry::ResolveEffectiveVersionFunc resolve) {
  return SatisfactionChecker(std::move(servers), std::move(classify), std::move(resolve));
}

base::Result<Result> SatisfactionChecker::Check(const base::Context& ctx,
                                                const artifact::Manifest& manifest) const {
  // Fetched once, so the requirements are judged against the same list of servers even if the
  // configuration changes meanwhile.
  std::vector<Candidate> candidates = servers_();
  // Sorting here makes the order of gaps and skipped aliases independent of the order the accessor
  // returns.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.alias < b.alias; });
  Unavailable unavailable;
  Result result;
  // The manifest is ordered by local name, byte by byte.
  for (const auto& [local_name, requirement] : manifest) {
    // Custom requirements are not matched against servers, so they give guidance whatever the
    // project has configured, and no registry is asked.
    if (requirement.provenance == artifact::kProvenanceCustom) {
      Unsatisfied row;
      row.local_name = local_name;
      row.provenance = requirement.provenance;
      row.config = requirement.config;
      row.note = requirement.note;
      row.message = fmt::format(
          "This dashboard needs a custom server for {}. QOV cannot match one for you: create the "
          "server from the execution details recorded here if this project has none, then bind "
          "it in the mapping step.",
          base::Quote(local_name));
      result.custom_guidance.push_back(std::move(row));
      continue;
    }
    base::Result<Match> match = checkCatalog(ctx, local_name, requirement, candidates, unavailable);
    if (!match) return Fail(match.error());
    if (match->satisfied) continue;
    // Version gaps take precedence: a server with the right identity exists, so the advice is
    // about its version and the skipped aliases are dropped.
    if (!match->gaps.empty()) {
      for (VersionGap& gap : match->gaps) result.version_gaps.push_back(std::move(gap));
    } else {
      result.identity_gaps.push_back(
          identityRow(local_name, requirement, std::move(match->skipped)));
    }
  }
  // Looked at only after the loop, so the user learns of the unavailable registries in one go. The
  // result is given up even if some requirements were satisfied, because gaps found without those
  // registries could be wrong.
  if (!unavailable.registries.empty())
    return Fail(Error::Typed(registry::CatalogUnavailableError{"", "", "", unavailable.registries,
                                                               unavailable.unconfigured},
                             registry::kErrCatalogUnavailable));
  return result;
}

base::Result<SatisfactionChecker::Match> SatisfactionChecker::checkCatalog(
    const base::Context& ctx, const std::string& local_name,
    const artifact::Requirement& requirement, const std::vector<Candidate>& candidates,
    Unavailable& unavailable) const {
  const registry::Constraint range = readRange(local_name, requirement.version);
  Match match;
  for (const Candidate& c : candidates) {
    // Disabled servers are passed over before any registry call and leave no trace in the match.
    // The source must be equal as text.
    if (!c.enabled || c.declaration.source != requirement.source) continue;
    const registry::RequirementLabel label{local_name, c.alias};
    // Also runs after a server has satisfied the requirement, because `satisfied` is tested only
    // further down. A later server can thus still report an unavailable registry or end the check
    // with another error.
    base::Result<registry::ProvenanceTag> tag = classify_(ctx, c.declaration, label);
    if (!tag) {
      // Not a failure of the check: the alias is kept so that the advice can name the server that
      // looks right but answers nothing.
      if (base::Is(tag.error(), registry::kErrSourceNotInCatalog)) {
        match.skipped.push_back(c.alias);
        continue;
      }
      // An unavailable catalog says nothing about the server, so no gap is recorded. The loop goes
      // on to find further registries with the same trouble.
      if (const auto* down = base::As<registry::CatalogUnavailableError>(tag.error())) {
        for (const std::string& r : down->registries) appendOnce(unavailable.registries, r);
        for (const std::string& r : down->unconfigured) appendOnce(unavailable.unconfigured, r);
        continue;
      }
      return Fail(tag.error());
    }
    // Only provenance counts; the tag's registry is not compared with the requirement's.
    if (tag->provenance != requirement.provenance || match.satisfied) continue;
    base::Result<registry::EffectiveVersion> resolved = resolve_(ctx, c.declaration, label);
    if (!resolved) {
      const Error& err = resolved.error();
      // The three empty places are the resolved version, the registry and the available versions.
      // Nothing was resolved, and the other two are taken from the typed error below.
      VersionGap gap{local_name,
                     c.alias,
                     requirement.source,
                     c.declaration.version,
                     requirement.version,
                     "",
                     "",
                     {},
                     err};
      // These three errors concern the version and become gaps. Their list of available versions
      // is what satisfyingVersion later searches for a re-pin.
      if (const auto* e = base::As<registry::VersionConstraintInvalidError>(err)) {
        gap.registry = e->registry;
        gap.available = e->available;
      } else if (const auto* e = base::As<registry::VersionUnavailableError>(err)) {
        gap.registry = e->registry;
        gap.available = e->available;
      } else if (const auto* e = base::As<registry::CachedVersionUnparseableError>(err)) {
        gap.registry = e->registry;
        gap.available = e->available;
      } else {
        // Any other error says nothing about the version, so it ends the whole check and is not
        // shown as a gap.
        return Fail(err);
      }
      match.gaps.push_back(std::move(gap));
      continue;
    }
    if (constraintAdmits(range, resolved->version)) {
      match.satisfied = true;
      // One fitting server is enough, so gaps of earlier aliases go. With the range ^1, `gh-1` at
      // 2.0.0 leaves a gap, and `gh-2` at 1.4.0 then clears it.
      match.gaps.clear();
      continue;
    }
    // The version resolved but is outside the range. The error at the end stays empty, which
    // versionGapState reads as this case.
    match.gaps.push_back(VersionGap{local_name,
                                    c.alias,
                                    requirement.source,
                                    c.declaration.version,
                                    requirement.version,
                                    resolved->version,
                                    resolved->registry,
                                    resolved->available,
                                    {}});
  }
  return match;
}

}  // namespace qov::dashboard::importgate
