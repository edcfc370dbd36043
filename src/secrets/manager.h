// The secret manager the management tools and the web API store and delete through.
//
// New values go to the backend selected at start. A delete removes the value from both
// backends: reads try the keyring and then the file, so a value left in the other one
// would keep resolving after the user deleted it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "secrets/backend.h"
#include "secrets/file_store.h"
#include "secrets/keychain_store.h"
#include "secrets/keys.h"
#include "secrets/resolver.h"

namespace qov::secrets {

class BackendAwareSecretManager final : public SecretManager {
 public:
  // `keychain` and `file` are the two backends' stores (KeychainSecretStore and
  // FileSecretStore in the program).
  BackendAwareSecretManager(BackendSelector selector, std::shared_ptr<SecretManager> keychain,
                            std::shared_ptr<SecretManager> file,
                            std::shared_ptr<const SecretResolver> resolver)
      : selector_(std::move(selector)),
        keychain_(std::move(keychain)),
        file_(std::move(file)),
        resolver_(std::move(resolver)) {}

  // To the selected backend; its result unchanged.
  base::Error SetSecretByPath(const base::Context& ctx, const config::Scope& scope,
                              std::string_view alias, const config::SecretPath& path,
                              std::string_view value) override;
  // From both backends. config::kErrSecretNotFound only when neither held the value. A
  // failure of either store is returned, except a failing keyring while the file is
  // selected: the keyring was unusable at start, and nothing resolves from it while it
  // stays so.
  base::Error DeleteSecretByPath(const base::Context& ctx, const config::Scope& scope,
                                 std::string_view alias, const config::SecretPath& path) override;
  // The resolver's listing: values from every source, with the source.
  std::vector<SecretStatusWithPath> ListBySlots(std::string_view alias,
                                                const std::vector<config::SecretSlot>& slots,
                                                const config::Scope& scope) const override;

  const BackendSelector& Selector() const { return selector_; }

 private:
  BackendSelector selector_;
  std::shared_ptr<SecretManager> keychain_;
  std::shared_ptr<SecretManager> file_;
  std::shared_ptr<const SecretResolver> resolver_;
};

// A manager that replaces the default one (tests, embedders).
inline const base::ContextKey<std::shared_ptr<SecretManager>> kSecretManagerKey{"secret manager"};

// The manager under kSecretManagerKey, else a BackendAwareSecretManager over `selector`,
// a new keyring store (always the real keyring, whatever replaced the configuration's
// resolver), `file` and a resolver over a keyring store and `file`.
std::shared_ptr<SecretManager> ProvideSecretManager(const base::Context& ctx,
                                                    BackendSelector selector,
                                                    std::shared_ptr<FileSecretStore> file);

}  // namespace qov::secrets
