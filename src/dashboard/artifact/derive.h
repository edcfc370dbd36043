// Derivation of an export's requirement manifest.
//
// A dashboard declares the servers it calls under local names, each possibly bound to a
// configured alias; that only means something inside this project. The Deriver projects
// every declared requirement through the project's configuration and the catalog into
// the portable form a recipient can check: where the server comes from, its version
// range, or, for a server no catalog lists, how it is run. What it cannot fill in
// becomes an advisory; only a requirement that names a reserved or unconfigured alias,
// or a catalog that cannot answer, stops it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dashboard/artifact/advisory.h"
#include "dashboard/artifact/gates.h"
#include "dashboard/artifact/manifest.h"
#include "registry/provenance.h"

namespace qov::dashboard::artifact {

// The configured server behind an alias, enabled or not; nullopt when the alias is not
// configured.
using ServerConfigFunc =
    std::function<std::optional<registry::ServerDeclaration>(std::string_view alias)>;

// "declared requirement's bound alias is QOV-reserved"
extern const base::Error kErrReservedAlias;
// "declared requirement's bound alias is not configured"
extern const base::Error kErrAliasNotConfigured;

// The condition's text, ": " and the local name; matches kErrReservedAlias. `message` is
// the long text for people.
struct ReservedAliasError {
  std::string local_name;
  std::string alias;
  std::string message;
  std::string Message() const;
};

// The condition's text, ": " and the local name; matches kErrAliasNotConfigured.
struct AliasNotConfiguredError {
  std::string local_name;
  std::string alias;
  std::string message;
  std::string Message() const;
};

struct Derivation {
  Manifest manifest;
  std::vector<Advisory> advisories;  // entry by entry, in local-name order
};

class Deriver {
 public:
  // Both functions are required; a missing one is a programming error.
  Deriver(ServerConfigFunc server_config, registry::ClassifyProvenanceFunc classify);

  // Reads only the requirements of the declaration. The first refusing requirement in
  // local-name order ends derivation with its error: ReservedAliasError,
  // AliasNotConfiguredError, or the catalog's classification error unchanged (a source no
  // catalog lists is not a refusal but an advisory).
  base::Result<Derivation> Derive(const base::Context& ctx, const Declaration& declaration) const;

 private:
  base::Error deriveEntry(const base::Context& ctx, const std::string& local_name,
                          const Declared& declared, Requirement& requirement,
                          std::vector<Advisory>& advisories) const;

  ServerConfigFunc server_config_;
  registry::ClassifyProvenanceFunc classify_;
};

std::shared_ptr<const Deriver> NewDeriver(ServerConfigFunc server_config,
                                          registry::ClassifyProvenanceFunc classify);

// The version a requirement records for a configured pin. A single version ("1.4.0",
// "v2") widens to a caret range ("^1.4.0", "^v2"); anything else travels verbatim, and
// `malformed` says when it is no version constraint either ("latest").
struct DerivedVersion {
  std::string version;
  bool malformed = false;
  bool operator==(const DerivedVersion&) const = default;
};
DerivedVersion DeriveVersion(std::string_view pin);

}  // namespace qov::dashboard::artifact
