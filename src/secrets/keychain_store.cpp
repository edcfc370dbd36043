#include "secrets/keychain_store.h"

namespace qov::secrets {

using base::Error;

base::Result<std::string> KeychainSecretStore::Get(std::string_view service,
                                                   std::string_view user) const {
  base::Result<std::string> got = client_.Get(service, user);
  if (got) return got;
  if (base::Is(got.error(), kErrKeyringItemNotFound)) return base::Fail(config::kErrSecretNotFound);
  return base::Fail(base::Wrap(got.error(), "keychain get"));
}

Error KeychainSecretStore::Set(std::string_view service, std::string_view user,
                               std::string_view value) const {
  return client_.Set(service, user, value);
}

Error KeychainSecretStore::Delete(std::string_view service, std::string_view user) const {
  Error err = client_.Delete(service, user);
  if (!err) return {};
  if (base::Is(err, kErrKeyringItemNotFound)) return config::kErrSecretNotFound;
  return base::Wrap(err, "keychain delete");
}

Error KeychainSecretStore::SetSecretByPath(const base::Context&, const config::Scope& scope,
                                           std::string_view alias, const config::SecretPath& path,
                                           std::string_view value) {
  if (alias.empty()) return kErrEmptyAlias;
  return Set(config::kSecretServiceName, config::ScopedKeyFor(scope, alias, path), value);
}

Error KeychainSecretStore::DeleteSecretByPath(const base::Context&, const config::Scope& scope,
                                              std::string_view alias,
                                              const config::SecretPath& path) {
  if (alias.empty()) return kErrEmptyAlias;
  return Delete(config::kSecretServiceName, config::ScopedKeyFor(scope, alias, path));
}

std::vector<SecretStatusWithPath> KeychainSecretStore::ListBySlots(
    std::string_view alias, const std::vector<config::SecretSlot>& slots,
    const config::Scope& scope) const {
  std::vector<SecretStatusWithPath> out;
  out.reserve(slots.size());
  for (const config::SecretSlot& slot : slots) {
    SecretStatusWithPath status{DisplayKeyForPath(slot.path), slot.path, false, ""};
    if (Get(config::kSecretServiceName, config::ScopedKeyFor(scope, alias, slot.path))) {
      status.found = true;
      status.source = std::string(kSourceKeychain);
    }
    out.push_back(std::move(status));
  }
  return out;
}

std::shared_ptr<const config::SecretStore> ProvideSecretStore(const base::Context& ctx) {
  if (const auto* store = ctx.Value(kSecretStoreKey); store && *store) return *store;
  return std::make_shared<KeychainSecretStore>();
}

}  // namespace qov::secrets
