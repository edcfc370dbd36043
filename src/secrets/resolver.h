// Finding a server's secret values wherever they are.
//
// Order: the keyring, then the secrets file, then (for values of kind "secret" and
// "input" only) the environment variable MY_SERVER__name. Every error of a store is
// passed over in silence: an unusable keyring or a malformed file simply holds nothing.
// A stored empty value counts as found; an empty environment variable does not. Nothing
// is cached, so what another process stored or deleted shows at the next resolution.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/secret_ref.h"
#include "secrets/keys.h"

namespace qov::secrets {

struct SecretStatus {
  std::string name;
  bool found = false;
  std::string source;  // kSourceKeychain, kSourceFile, kSourceEnv; empty when not found

  bool operator==(const SecretStatus&) const = default;
};

class SecretResolver {
 public:
  struct Resolved {
    std::string value;
    std::string source;
  };

  // Either store may be null (it then holds nothing).
  SecretResolver(std::shared_ptr<const config::SecretStore> keychain,
                 std::shared_ptr<const config::SecretStore> file)
      : keychain_(std::move(keychain)), file_(std::move(file)) {}

  std::optional<Resolved> ResolveByPath(const config::Scope& scope, std::string_view alias,
                                        const config::SecretPath& path) const;
  // ResolveByPath with a path of kind "secret" named `name`.
  std::optional<Resolved> Resolve(const config::Scope& scope, std::string_view alias,
                                  std::string_view name) const;
  // One status per name, in order.
  std::vector<SecretStatus> ListWithSource(std::string_view alias,
                                           const std::vector<std::string>& names,
                                           const config::Scope& scope) const;
  // One status per slot, in order, with where the value was found.
  std::vector<SecretStatusWithPath> ListBySlots(std::string_view alias,
                                                const std::vector<config::SecretSlot>& slots,
                                                const config::Scope& scope) const;

 private:
  std::shared_ptr<const config::SecretStore> keychain_;
  std::shared_ptr<const config::SecretStore> file_;
};

// A resolver that replaces the configuration's (tests, embedders).
inline const base::ContextKey<std::shared_ptr<const config::SecretResolver>> kSecretResolverKey{
    "secret resolver"};

// The configuration's resolver: the one under kSecretResolverKey; else, when the context
// holds a store under kSecretStoreKey, a config::StoreResolver over it; else the
// keyring-then-file resolver over `keychain` and `file`.
std::shared_ptr<const config::SecretResolver> ProvideSecretResolver(
    const base::Context& ctx, std::shared_ptr<const config::SecretStore> keychain,
    std::shared_ptr<const config::SecretStore> file);

// Which declared secrets of a server are stored, for the catalog's settings schema and
// the management tools: one flag per slot, in order. With no manager every flag is
// false. `ctx` is not used.
class StoredListerAdapter {
 public:
  explicit StoredListerAdapter(std::shared_ptr<const SecretManager> manager)
      : manager_(std::move(manager)) {}
  std::vector<bool> ListStored(const base::Context& ctx, std::string_view alias,
                               const std::vector<config::SecretSlot>& slots,
                               const config::Scope& scope) const;

 private:
  std::shared_ptr<const SecretManager> manager_;
};

}  // namespace qov::secrets
