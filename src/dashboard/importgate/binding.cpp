/*
 * Turns the choices of an import, which name or local dashboard it lands on and which server meets
 * each requirement, into mutators that write them to a Plan. Resolve compares the artifact with
 * the local dashboards, and Replace or ImportAsNew on its Collision yields the naming mutator.
 * Mapper::Prepare proposes a row per requirement and records in the Mapping which aliases it
 * offered; Bind then judges a submission against that record, not a fresh server list. Checks run
 * before a mutator is built, so a refused choice yields none to apply.
 */
#include "dashboard/importgate/binding.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"
#include "config/model.h"
#include "dashboard/importgate/placeholders.h"

namespace qov::dashboard::importgate {

using base::Error;
using base::Fail;
using importstage::Plan;
using importstage::PlanMutator;

const Error kErrReplaceNotOffered = Error::New("replace is not offered for this import");
const Error kErrNameTaken = Error::New("a dashboard of that name is already in this project");
const Error kErrNameNotRequirement = Error::New("that name is not a requirement of this dashboard");
const Error kErrAliasNotOffered = Error::New("that server is not one that can be used here");

namespace {

// "%w: %q"
Error wrapQuoted(const Error& sentinel, std::string_view value) {
  // Passes the sentinel along as cause besides copying its text, so the error stays tied to it
  // while the message also shows the quoted value.
  return Error::WithCause(fmt::format("{}: {}", sentinel.Message(), base::Quote(value)), sentinel);
}

// Why an alias can't be bound; each reason leads to different advice in the message shown for the
// row.
enum class AliasExclusion { kReserved = 0, kDisabled = 1, kNotConfigured = 2 };

std::string aliasExclusionCopy(AliasExclusion exclusion, std::string_view alias,
                               std::string_view local_name) {
  std::string text;
  switch (exclusion) {
    case AliasExclusion::kReserved:
      text =
          "`{alias}` is a QOV-reserved alias, which QOV keeps for its own built-in servers, so it "
          "is never a server that can be used here. Pick a different server for `{local_name}`.";
      break;
    case AliasExclusion::kDisabled:
      text =
          "`{alias}` is configured in this project but disabled, and a disabled server satisfies "
          "no requirement, so it is not a server that can be used here. Enable it and submit this "
          "row again, or pick a different server for `{local_name}`.";
      break;
    case AliasExclusion::kNotConfigured:
      text =
          "`{alias}` is not a server this project configures, so it is not a server that can be "
          "used here. Configure it and submit this row again, or pick a different server for "
          "`{local_name}`.";
      break;
    default:
      // Reached only by a value outside the enum's three, such as one added without its own text
      // here.
      base::Fatal(fmt::format(
          "dashboard/importgate: aliasExclusion({}) has no copy arm; the three exclusions need "
          "three different acts, so a fourth needs its own",
          static_cast<int>(exclusion)));
  }
  return FillPlaceholders(text, {{"{alias}", alias}, {"{local_name}", local_name}});
}

}  // namespace

// --- collision ---

Collision Resolve(const std::string& artifact_id, const std::string& artifact_name,
                  const std::vector<Local>& dashboards) {
  Collision c;
  c.artifact_id = artifact_id;
  c.artifact_name = artifact_name;
  for (const Local& d : dashboards) {
    c.taken_.insert(d.name);
    // An empty ID matches nothing, so an artifact without an ID is not paired with local
    // dashboards that lack one too.
    if (!artifact_id.empty() && d.id == artifact_id) c.matching.push_back(d);
    // Should several dashboards share the name, the last one in the list is kept.
    if (!artifact_name.empty() && d.name == artifact_name) c.name_carrier = d;
  }
  c.name_taken = c.name_carrier.has_value();
  // Exactly one ID match makes a replace target. With none there is nothing to replace, and with
  // two the choice would be ambiguous, so target stays unset and Replace fails.
  if (c.matching.size() == 1) c.target = c.matching.front();
  if (c.matching.size() > 1) {
    std::string names;
    for (const Local& d : c.matching) {
      if (!names.empty()) names += ", ";
      names += "`" + d.name + "`";
    }
    c.notice = fmt::format(
        "More than one dashboard already in this project carries the dashboard ID `{}`: {}. "
        "Replace is not offered, and this import continues as import as new.",
        artifact_id, names);
    c.remedy =
        "To make Replace available next time, keep exactly one copy of this dashboard: delete "
        "the extra copy, or restore a single copy from version control. If you work with an AI "
        "agent, you can instead ask it to duplicate one copy with "
        "`ui_builder__duplicate_dashboard`, which gives the duplicate a new dashboard ID, and "
        "then delete the copy it was made from.";
    c.agent_remedy =
        "To make replace possible later, keep exactly one copy of this dashboard: delete the "
        "extra copy, or restore a single copy from version control. Or call "
        "`ui_builder__duplicate_dashboard`, which gives one copy a new ID, then delete the one "
        "it was made from.";
  }
  // Either kind of clash opens the collision: an ID match under another name counts, and so does
  // the same name under another ID.
  c.open = !c.matching.empty() || c.name_taken;
  return c;
}

base::Result<PlanMutator> Collision::Replace() const {
  if (!target) return Fail(kErrReplaceNotOffered);
  // The name is copied into the closure, so the mutator doesn't depend on this Collision staying
  // alive. The plan takes the local dashboard's name even where the artifact's differs.
  return PlanMutator([name = target->name](Plan& plan) {
    plan.name = name;
    plan.replace_target = name;
    plan.mint_id = false;
  });
}

base::Result<PlanMutator> Collision::ImportAsNew(const std::string& name) const {
  // Every local name is refused, including that of a dashboard with the same ID; reusing that one
  // goes through Replace.
  if (taken_.contains(name)) return Fail(wrapQuoted(kErrNameTaken, name));
  // A new ID is minted once any local dashboard has the artifact's ID, as two would otherwise
  // share it. With no match, mint_id is false. Resetting replace_target undoes an earlier Replace
  // on the same plan.
  return PlanMutator([name, mint = !matching.empty()](Plan& plan) {
    plan.name = name;
    plan.replace_target.reset();
    plan.mint_id = mint;
  });
}

// --- bindings ---

std::string AliasNotOfferedError::Message() const {
  return fmt::format("{}: {}", kErrAliasNotOffered.Message(), base::Quote(alias));
}

Mapping Mapper::Prepare(const artifact::Manifest& manifest,
                        const std::map<std::string, std::string>& prefill) const {
  std::vector<Candidate> servers = servers_ ? servers_() : std::vector<Candidate>{};
  // Candidates come out in alias order whatever order the servers were listed in.
  std::stable_sort(servers.begin(), servers.end(),
                   [](const Candidate& a, const Candidate& b) { return a.alias < b.alias; });
  Mapping m;
  m.manifest_ = manifest;
  std::map<std::string, std::vector<std::string>> offered_by_source;
  for (const Candidate& c : servers) {
    // Recorded before the skip below, so that Bind can tell a disabled alias from one that isn't
    // configured.
    m.configured_.insert(c.alias);
    if (!c.enabled || config::IsReservedAlias(c.alias)) continue;
    const registry::ServerDeclaration& d = c.declaration;
    m.candidates.push_back(
        OfferedAlias{c.alias, artifact::Config{d.command, d.args, d.url, d.image, d.transport}});
    m.offered_.insert(c.alias);
    // Servers without a source are still offered but never take part in automatic matching.
    if (!d.source.empty()) offered_by_source[d.source].push_back(c.alias);
  }
  for (const auto& [local_name, requirement] : manifest) {
    Row row{local_name, requirement, "", ""};
    auto pre = prefill.find(local_name);
    // A prefilled alias that is no longer offered is not an error: the row goes on to source
    // matching, and its binding stays empty if that finds nothing.
    if (pre != prefill.end() && m.isOffered(pre->second)) {
      row.binding = pre->second;
      row.origin = kOriginPrefilled;
    } else if (!requirement.source.empty()) {
      // Only the source is compared; provenance and version are the satisfaction gate's.
      auto same = offered_by_source.find(requirement.source);
      // Binds only when the source points to a single server. If "db-a" and "db-b" both declare
      // the requirement's source, the size is 2 and the row is left for the user to decide.
      if (same != offered_by_source.end() && same->second.size() == 1) {
        row.binding = same->second.front();
        row.origin = kOriginAutomatic;
      }
    }
    m.rows.push_back(std::move(row));
  }
  return m;
}

// Checks the whole submission and stops at the first failure; the mutator exists only if every
// pair passes.
base::Result<PlanMutator> Mapping::Bind(const std::map<std::string, std::string>& submitted) const {
  std::map<std::string, std::string> validated;
  // std::map: ascending byte order of local names, so the first failing name decides.
  for (const auto& [local_name, alias] : submitted) {
    if (!manifest_.contains(local_name))
      return Fail(wrapQuoted(kErrNameNotRequirement, local_name));
    if (!isOffered(alias)) {
      // Reserved is tested first because a reserved alias may also be configured, and advice to
      // enable it would be of no use. A configured alias that is neither reserved nor offered was
      // disabled when Prepare ran.
      AliasExclusion exclusion = config::IsReservedAlias(alias) ? AliasExclusion::kReserved
                                 : isConfigured(alias)          ? AliasExclusion::kDisabled
                                                                : AliasExclusion::kNotConfigured;
      return Fail(Error::Typed(
          AliasNotOfferedError{local_name, alias, aliasExclusionCopy(exclusion, alias, local_name)},
          kErrAliasNotOffered));
    }
    validated.emplace(local_name, alias);
  }
  // Runs after the loop since it looks for what the submission left out. A requirement without a
  // binding is refused only if this check names it.
  std::string unbound = importstage::UnboundCustomRequirement(manifest_, validated);
  if (!unbound.empty()) return Fail(wrapQuoted(importstage::kErrCustomUnbound, unbound));
  // Replaces the plan's bindings as a whole, so pairs from an earlier submission don't linger.
  return PlanMutator([validated = std::move(validated)](Plan& plan) { plan.bindings = validated; });
}

}  // namespace qov::dashboard::importgate
