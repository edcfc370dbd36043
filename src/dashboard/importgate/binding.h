// The two decisions that complete a staged import's publish plan.
//
// The collision model compares the artifact's declared dashboard id and name with the
// project's dashboards: when exactly one dashboard carries the id the import may replace
// it; otherwise, and whenever the user chooses so, it comes in as a new dashboard under a
// free name, with a fresh id when the artifact's id is already in use.
//
// The binding model offers, for every requirement, the configured servers the dashboard
// may be bound to, fills in bindings where the answer is clear, and validates a submitted
// set. Both hand back plan mutators that the caller applies under the staging area's
// slot lock; a refusal leaves the plan as it was.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dashboard/artifact/manifest.h"
#include "dashboard/importgate/satisfaction.h"
#include "dashboard/importstage/area.h"

namespace qov::dashboard::importgate {

extern const base::Error kErrReplaceNotOffered;
extern const base::Error kErrNameTaken;
extern const base::Error kErrNameNotRequirement;
extern const base::Error kErrAliasNotOffered;

// One dashboard of the project as the collision model sees it.
struct Local {
  std::string name;
  std::string id;  // empty when it has none or its dashboard.json cannot be read

  bool operator==(const Local&) const = default;
};

struct Collision {
  std::string artifact_id;
  std::string artifact_name;
  bool open = false;            // a decision is needed
  std::optional<Local> target;  // the single dashboard carrying the artifact's id
  std::vector<Local> matching;  // every dashboard carrying it, in listing order
  bool name_taken = false;
  std::optional<Local> name_carrier;
  // Set only when more than one dashboard carries the id.
  std::string notice;
  std::string remedy;        // shown in the web app
  std::string agent_remedy;  // shown in the import tool's text

  // Name and replace target become the target's; no fresh id.
  base::Result<importstage::PlanMutator> Replace() const;
  // A free name; a fresh id when some dashboard carries the artifact's id already.
  base::Result<importstage::PlanMutator> ImportAsNew(const std::string& name) const;

 private:
  friend Collision Resolve(const std::string&, const std::string&, const std::vector<Local>&);
  std::set<std::string> taken_;  // every dashboard name of the project
};

// `dashboards` is the project's listing, one per dashboard, in the listing's order.
Collision Resolve(const std::string& artifact_id, const std::string& artifact_name,
                  const std::vector<Local>& dashboards);

inline constexpr std::string_view kOriginPrefilled = "prefilled";  // from the replaced dashboard
inline constexpr std::string_view kOriginAutomatic = "automatic";  // the only server of its source

// One requirement in the binding step.
struct Row {
  std::string local_name;
  artifact::Requirement requirement;
  std::string binding;  // the alias filled in, or empty
  std::string origin;   // kOriginPrefilled, kOriginAutomatic or empty

  bool RequiresPick() const { return binding.empty(); }
};

// A server that may be chosen.
struct OfferedAlias {
  std::string alias;
  artifact::Config config;  // from the server's configured declaration
};

// Refusal of a binding to a server that is not offered. Matches kErrAliasNotOffered.
struct AliasNotOfferedError {
  std::string local_name;
  std::string alias;
  std::string diagnostic;
  std::string Message() const;
};

class Mapping {
 public:
  std::vector<Row> rows;                 // by local name, byte order
  std::vector<OfferedAlias> candidates;  // by alias, byte order

  // Validates `submitted` (local name -> alias) whole; the mutator replaces the plan's
  // bindings with it. Every custom requirement must be bound.
  base::Result<importstage::PlanMutator> Bind(
      const std::map<std::string, std::string>& submitted) const;

 private:
  friend class Mapper;
  bool isOffered(const std::string& alias) const { return offered_.contains(alias); }
  bool isConfigured(const std::string& alias) const { return configured_.contains(alias); }

  std::set<std::string> offered_;     // configured, enabled, not reserved
  std::set<std::string> configured_;  // every configured alias
  artifact::Manifest manifest_;
};

class Mapper {
 public:
  explicit Mapper(ConfiguredServersFunc servers) : servers_(std::move(servers)) {}
  // `prefill` holds the bindings of the dashboard the plan replaces, or nothing.
  Mapping Prepare(const artifact::Manifest& manifest,
                  const std::map<std::string, std::string>& prefill) const;

 private:
  ConfiguredServersFunc servers_;
};

}  // namespace qov::dashboard::importgate
