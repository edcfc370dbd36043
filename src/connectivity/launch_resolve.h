// From a configured server entry to the launch description a transport starts.
//
// A catalog-sourced entry (one with a `source`) first takes the catalog's launch
// metadata for its source, version and registry (`ResolveExecution`, merged into a copy
// of the entry by `MergeResolvedConfig`, whose secrets are then resolved). The second
// phase (`ToServerConfig`) fills the "{NAME}" placeholders the catalog leaves in
// arguments, environment, registry values, headers and the URL from the entry's inputs,
// the catalog's variable defaults and the resolved secret variables. The fingerprint
// lets the reconciler see that a running catalog server would now launch differently
// although its entry is unchanged.
//
// Unknown placeholders stay as written: a required input nobody configured reaches the
// server as "{NAME}", which its own error message then names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/model.h"
#include "lifecycle/catalog.h"
#include "lifecycle/server_config.h"

namespace qov::connectivity {

using lifecycle::ServerConfig;

// No catalog is wired ("no server catalog"); wrapped in a SourceUnavailableError.
extern const base::Error kErrNoCatalog;

// Resolves a catalog-sourced entry into the catalog form of its launch description.
class CatalogResolver {
 public:
  virtual ~CatalogResolver() = default;
  // Errors are the typed start errors of lifecycle: SourceUnavailableError or
  // IncompatibleError, each wrapping the catalog's error.
  virtual base::Result<ServerConfig> ResolveExecution(const base::Context& ctx,
                                                      std::string_view source,
                                                      std::string_view version,
                                                      std::string_view registry) const = 0;
};

class CatalogResolverAdapter final : public CatalogResolver {
 public:
  // A null catalog fails every resolution as source unavailable.
  explicit CatalogResolverAdapter(std::shared_ptr<const lifecycle::CatalogService> catalog)
      : catalog_(std::move(catalog)) {}
  base::Result<ServerConfig> ResolveExecution(const base::Context& ctx, std::string_view source,
                                              std::string_view version,
                                              std::string_view registry) const override;

 private:
  std::shared_ptr<const lifecycle::CatalogService> catalog_;
};

// A catalog error as a start error: min-version and no-compatible-package become
// IncompatibleError (with the versions for the former), everything else
// SourceUnavailableError for `source`.
base::Error TranslateCatalogError(const lifecycle::CatalogService& catalog, base::Error err,
                                  std::string_view source);

// A new entry: the user's identity, inputs, secrets and resolved values, the catalog's
// launch fields (the entry's own command, args, image, volumes, url, headers and
// transport play no part), the catalog env overlaid by the entry's env, and the catalog's
// secret slots followed by one "secret" slot per listed secret name not already a slot.
config::Server MergeResolvedConfig(const config::Server& entry, const ServerConfig& catalog);

// The launch form of an entry (merged or custom), placeholders filled.
ServerConfig ToServerConfig(const config::Server& entry);

// The pieces of a resolved secret variable's key ("kind\0name\0variable"); all empty for
// a key of any other shape.
struct SecretVariableKeyParts {
  std::string kind;
  std::string name;
  std::string variable;
};
SecretVariableKeyParts ParseSecretVariableKey(std::string_view key);

// SHA-256 (64 lower-case hex characters) over the values that decide how the server
// launches: command, args, env, image, volumes, runtime args, url, headers, transport,
// source, registry values, and each secret slot's kind and name. Map order plays no part.
// Held in memory only: it covers resolved secret values.
std::string FingerprintServerConfig(const ServerConfig& config);

}  // namespace qov::connectivity
