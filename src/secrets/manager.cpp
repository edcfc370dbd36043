#include "secrets/manager.h"

namespace qov::secrets {

using base::Error;

Error BackendAwareSecretManager::SetSecretByPath(const base::Context& ctx,
                                                 const config::Scope& scope, std::string_view alias,
                                                 const config::SecretPath& path,
                                                 std::string_view value) {
  if (selector_.Backend() == kBackendKeychain)
    return keychain_->SetSecretByPath(ctx, scope, alias, path, value);
  return file_->SetSecretByPath(ctx, scope, alias, path, value);
}

Error BackendAwareSecretManager::DeleteSecretByPath(const base::Context& ctx,
                                                    const config::Scope& scope,
                                                    std::string_view alias,
                                                    const config::SecretPath& path) {
  if (alias.empty()) return kErrEmptyAlias;
  const bool keychain_selected = selector_.Backend() == kBackendKeychain;
  Error from_keychain = keychain_->DeleteSecretByPath(ctx, scope, alias, path);
  Error from_file = file_->DeleteSecretByPath(ctx, scope, alias, path);

  const bool keychain_absent = base::Is(from_keychain, config::kErrSecretNotFound);
  const bool file_absent = base::Is(from_file, config::kErrSecretNotFound);
  // A keyring that fails while the file is selected counts as holding nothing.
  const bool keychain_ignored = from_keychain && !keychain_absent && !keychain_selected;
  if ((keychain_absent || keychain_ignored) && file_absent) return config::kErrSecretNotFound;

  std::vector<Error> failures;
  if (from_keychain && !keychain_absent && !keychain_ignored) failures.push_back(from_keychain);
  if (from_file && !file_absent) failures.push_back(from_file);
  return base::Join(std::move(failures));
}

std::vector<SecretStatusWithPath> BackendAwareSecretManager::ListBySlots(
    std::string_view alias, const std::vector<config::SecretSlot>& slots,
    const config::Scope& scope) const {
  return resolver_->ListBySlots(alias, slots, scope);
}

std::shared_ptr<SecretManager> ProvideSecretManager(const base::Context& ctx,
                                                    BackendSelector selector,
                                                    std::shared_ptr<FileSecretStore> file) {
  if (const auto* given = ctx.Value(kSecretManagerKey); given && *given) return *given;
  auto resolver = std::make_shared<SecretResolver>(std::make_shared<KeychainSecretStore>(), file);
  return std::make_shared<BackendAwareSecretManager>(std::move(selector),
                                                     std::make_shared<KeychainSecretStore>(),
                                                     std::move(file), std::move(resolver));
}

}  // namespace qov::secrets
