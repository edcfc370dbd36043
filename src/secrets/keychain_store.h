// The keyring secret store: values in the user's OS keyring, through the Secret Service.
//
// Every value is an item of the service "qov" whose user is the scoped storage key. The
// store holds no state, so any thread may use it at once; every call talks to the
// keyring anew (see secret_service.h for the bus, collection and unlock handling).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/secret_ref.h"
#include "secrets/keys.h"
#include "secrets/secret_service.h"

namespace qov::secrets {

class KeychainSecretStore final : public config::SecretStore, public SecretManager {
 public:
  KeychainSecretStore() = default;
  explicit KeychainSecretStore(SecretServiceOptions options) : client_(options) {}

  // config::kErrSecretNotFound for an absent item; any other failure (no session bus, no
  // Secret Service, a refused unlock) as "keychain get: %w".
  base::Result<std::string> Get(std::string_view service, std::string_view user) const override;
  // Creates the item or replaces its value; a failure is returned unchanged.
  base::Error Set(std::string_view service, std::string_view user, std::string_view value) const;
  // config::kErrSecretNotFound for an absent item; other failures as "keychain delete: %w".
  base::Error Delete(std::string_view service, std::string_view user) const;

  // kErrEmptyAlias without an alias (the keyring is not touched); `ctx` is not consulted.
  base::Error SetSecretByPath(const base::Context& ctx, const config::Scope& scope,
                              std::string_view alias, const config::SecretPath& path,
                              std::string_view value) override;
  base::Error DeleteSecretByPath(const base::Context& ctx, const config::Scope& scope,
                                 std::string_view alias, const config::SecretPath& path) override;
  // One keyring read per slot; every failure, an unusable keyring included, is "not stored".
  std::vector<SecretStatusWithPath> ListBySlots(std::string_view alias,
                                                const std::vector<config::SecretSlot>& slots,
                                                const config::Scope& scope) const override;

 private:
  SecretServiceClient client_;
};

// A store that replaces the keyring for the configuration's resolver (tests, embedders).
inline const base::ContextKey<std::shared_ptr<const config::SecretStore>> kSecretStoreKey{
    "secret store"};

// The keyring store for the configuration's resolver: the store under kSecretStoreKey
// in the start-up context, else a new KeychainSecretStore.
std::shared_ptr<const config::SecretStore> ProvideSecretStore(const base::Context& ctx);

}  // namespace qov::secrets
