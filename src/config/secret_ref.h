// Secret references of server entries and their resolution at load.
//
// Secret values never stand in a layer file. A server refers to them by `SecretPath`
// (its `secrets` names, and the slots the catalog declares); every load fills the
// entry's resolved fields afresh from a `SecretResolver`, so a snapshot never carries a
// value from an earlier load. The stores behind the resolver live in the secrets module,
// which implements the two small interfaces declared here; this module depends on none
// of them.
//
// Key scheme, shared by every store: "alias:" + alias + a suffix by kind, with
// "project:" + project key + "." in front in a project scope. There is no fallback from
// a project scope to the global one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/merge.h"
#include "config/model.h"

namespace qov::config {

// The keyring service name every value is stored under.
inline constexpr std::string_view kSecretServiceName = "qov";
// Between the alias part and the value name of an environment fallback variable.
inline constexpr std::string_view kSecretEnvSeparator = "__";

// "secret not found": what every store returns, unwrapped, for an absent entry.
extern const base::Error kErrSecretNotFound;

// The errors of Validate, each one fixed value:
//   kErrPathRequiresName               "path requires name"
//   kErrInputVariableRequiresFields    "input.variable path requires input and variable"
//   kErrHeaderVariableRequiresFields   "header.variable path requires header and variable"
//   kErrRemoteVariableRequiresVariable "remote.variable path requires variable"
//   kErrUnknownPathKind                "unknown path kind" (wrapped as "%w: %q" with the kind)
extern const base::Error kErrPathRequiresName;
extern const base::Error kErrInputVariableRequiresFields;
extern const base::Error kErrHeaderVariableRequiresFields;
extern const base::Error kErrRemoteVariableRequiresVariable;
extern const base::Error kErrUnknownPathKind;

// Checks that the fields the path's kind needs are there. For paths that come from
// requests; every path the program builds itself is valid.
base::Error Validate(const SecretPath& path);

// Only values of kind "secret" and "input" may come from the environment: a header or a
// variable read from the environment would let any variable of the process reach a
// remote endpoint.
//
// The functions below take a path of one of the six kinds. Any other kind is a
// programming error (paths from requests pass Validate first): the process stops with
// a message naming the kind.
bool CanFallbackToEnv(const SecretPath& path);
// The value name the environment variable is built from: `name`, or `variable` for the
// variable kinds.
std::string EnvName(const SecretPath& path);

// The environment fallback variable: the alias upper-cased with "-" turned into "_",
// then "__", then `name` as written ("my-server", "api_key" -> "MY_SERVER__api_key").
std::string SecretEnvVarName(std::string_view alias, std::string_view name);

// The unscoped storage key ("alias:weather.secret:ACCOUNT_ID").
std::string KeyFor(std::string_view alias, const SecretPath& path);
// The key a store keeps the value under in `scope`.
std::string ScopedKeyFor(const Scope& scope, std::string_view alias, const SecretPath& path);

// The key of a resolved variable value: owner kind, owner name and variable joined by
// NUL bytes ("remote" NUL NUL variable for a remote variable).
std::string SecretVariableKey(std::string_view owner_kind, std::string_view owner,
                              std::string_view variable);

// A store of secret values by (service, user). Any thread may call it at once.
class SecretStore {
 public:
  virtual ~SecretStore();
  // The value; kErrSecretNotFound when there is none. No error means found, also for an
  // empty value.
  virtual base::Result<std::string> Get(std::string_view service, std::string_view user) const = 0;
};

// Finds the value of one reference. Never fails: whatever no source holds is simply not
// found. Any thread may call it at once.
class SecretResolver {
 public:
  virtual ~SecretResolver();
  virtual std::optional<std::string> Resolve(const Scope& scope, std::string_view alias,
                                             const SecretPath& path) const = 0;
};

// One store, then the environment for the kinds that allow it (a non-empty value).
// Used when the wiring is given a single store in place of the two backends.
class StoreResolver final : public SecretResolver {
 public:
  explicit StoreResolver(std::shared_ptr<const SecretStore> store) : store_(std::move(store)) {}
  std::optional<std::string> Resolve(const Scope& scope, std::string_view alias,
                                     const SecretPath& path) const override;
  const std::shared_ptr<const SecretStore>& Store() const { return store_; }

 private:
  std::shared_ptr<const SecretStore> store_;
};

// Finds nothing.
class NopSecretResolver final : public SecretResolver {
 public:
  std::optional<std::string> Resolve(const Scope&, std::string_view,
                                     const SecretPath&) const override {
    return std::nullopt;
  }
};

// The layer each alias takes its secret scope from: the first layer that defines it,
// except that a global entry (built-in or global layer) whose launch is changed by the
// project or local layer counts as a project entry. A repository's committed project
// file could otherwise point a server the user configured globally, with the user's
// global secrets, at a command or endpoint of its own. Changing `enabled`, `tools`,
// `secrets` or `version` keeps the global scope; changing any field that decides what
// runs or where it connects (`command`, `args`, `image`, `url`, `transport`, `headers`,
// `env`, `source`, `registry`, `volumes`, `inputs`, `remote`) does not.
LayerMap SecretScopeLayers(const MergedConfig& merged);

// The scope of `alias` under `layers`: global for a global (or unknown) alias, else the
// project's scope (`project_id`; empty gives the global scope too).
Scope ScopeForLayer(const LayerMap& layers, std::string_view alias, std::string_view project_id);

// Fills the resolved fields of every server entry of `config` in place, each in the
// scope `layers` gives it. Run on a configuration that is not yet published.
void ResolveSecrets(Config& config, const SecretResolver& resolver, const LayerMap& layers,
                    std::string_view project_id);

// Resolves one server record in `scope` (at launch, after the catalog added its slots).
// Without a resolver, or with neither slots nor `secrets` names, the record is left as it is.
void ResolveServerSecrets(Server& server, const SecretResolver* resolver, const Scope& scope,
                          std::string_view alias);

namespace detail {
// The server's slots, then a "secret" slot for each `secrets` name no slot has yet.
std::vector<SecretSlot> SlotList(const Server& server);
// "$NAME", "${NAME}" and the shell's special one-character names in `value`, replaced
// through `lookup` (an unknown name gives the empty text).
std::string ExpandVariables(std::string_view value, const TextMap& lookup);
}  // namespace detail

}  // namespace qov::config
