// Where a declared server comes from and which version it stands for, decided against
// the registries' cache files (what every qov process of the user shares), not the
// in-memory catalog: a dashboard export names its servers' origin, an import checks
// that the servers it needs resolve here.
//
// The deciding registry is the first registry of the set whose cache file holds the
// source. When an earlier registry's cache file cannot be read the decision is unsure
// and the answer is kErrCatalogUnavailable rather than a guess.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qov::registry {

// What a dashboard requirement or a configuration entry says about a server. Only
// `source`, `registry` and `version` take part here.
struct ServerDeclaration {
  std::string source;    // catalog source name; empty for a custom server
  std::string registry;  // the registry URL the declaration is pinned to; empty for any
  std::string version;   // version constraint; may be empty
  std::string url;
  std::string command;
  std::vector<std::string> args;
  std::string image;
  std::string transport;
};

// Names the requirement in errors, for the caller's messages.
struct RequirementLabel {
  std::string local_name;  // the requirement's name inside the dashboard
  std::string alias;       // the server alias it is bound to
};

inline constexpr std::string_view kProvenanceCustom = "custom";
inline constexpr std::string_view kProvenanceBrimvale =
    "brimvale";  // decided by the built-in registry
inline constexpr std::string_view kProvenanceExternal = "external";

struct ProvenanceTag {
  std::string provenance;  // one of the three above
  std::string source;      // empty for custom
  std::string registry;    // the deciding registry's URL for external; else empty

  bool operator==(const ProvenanceTag&) const = default;
};

struct EffectiveVersion {
  std::string version;   // the chosen record's version text
  std::string registry;  // the deciding registry's URL
  // Every record's version text of the source in the deciding cache file, in file
  // order, deleted and unreadable ones included.
  std::vector<std::string> available;
  std::vector<std::string> warnings;

  bool operator==(const EffectiveVersion&) const = default;
};

// Sentinels; each error type below matches its own. Texts are the sentinel's, ": " and
// the field named in the comment.
extern const base::Error kErrCatalogUnavailable;  // "registry catalog unavailable"
extern const base::Error kErrSourceNotInCatalog;  // "source not found in any catalog"
extern const base::Error
    kErrVersionConstraintInvalid;  // "configured version is not a version constraint"
extern const base::Error kErrCachedVersionUnparseable;  // "cached entry version does not parse"
// Returned bare ("declaration has no version operand").
extern const base::Error kErrNoVersionOperand;

// ": source", or the registries joined with ", " when there is no source.
struct CatalogUnavailableError {
  std::string local_name, alias, source;
  std::vector<std::string> registries;    // unreadable (or unknown pinned) registries, in order
  std::vector<std::string> unconfigured;  // a pinned URL that is not in the registry set
  std::string Message() const;
};
// ": source".
struct SourceNotInCatalogError {
  std::string local_name, alias, source;
  std::vector<std::string> registries;  // every registry searched, in order
  std::string Message() const;
};
// ": constraint".
struct VersionConstraintInvalidError {
  std::string local_name, alias, source, registry, constraint;
  std::vector<std::string> available;
  std::string Message() const;
};
// Matches kErrVersionUnavailable; ": source".
struct VersionUnavailableError {
  std::string local_name, alias, source, registry, constraint;
  std::vector<std::string> available;
  std::string Message() const;
};
// ": version".
struct CachedVersionUnparseableError {
  std::string local_name, alias, source, registry, version, constraint;
  std::vector<std::string> available;
  std::string Message() const;
};

// The two questions as function values, bound to the catalog for the export manifest
// and the import satisfaction check.
using ClassifyProvenanceFunc = std::function<base::Result<ProvenanceTag>(
    const base::Context&, const ServerDeclaration&, const RequirementLabel&)>;
using ResolveEffectiveVersionFunc = std::function<base::Result<EffectiveVersion>(
    const base::Context&, const ServerDeclaration&, const RequirementLabel&)>;

}  // namespace qov::registry
