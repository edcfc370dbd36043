// SecretServiceClient in the program: each operation goes through the keyring module,
// opened by the first one, so that a run that never touches the keyring loads no D-Bus
// stack.
#include "base/module.h"
#include "secrets/keyring_module.h"
#include "secrets/secret_service.h"

namespace qov::secrets {

using base::Error;

const Error kErrKeyringItemNotFound = Error::New("keyring item not found");

namespace {

// Opened once, on the first call, whichever thread makes it. A module that cannot be
// opened fails every operation with that error: the keyring is then unavailable, as
// without a bus.
const base::Result<const KeyringModuleApi*>& keyringModule() {
  static const base::Result<const KeyringModuleApi*> api =
      base::LoadModuleApi<KeyringModuleApi>(kKeyringModuleName, kKeyringModuleEntry);
  return api;
}

}  // namespace

base::Result<std::string> SecretServiceClient::Get(std::string_view service,
                                                   std::string_view user) const {
  const auto& api = keyringModule();
  if (!api) return base::Fail(api.error());
  return (*api)->get(options_, service, user);
}

Error SecretServiceClient::Set(std::string_view service, std::string_view user,
                               std::string_view value) const {
  const auto& api = keyringModule();
  if (!api) return api.error();
  return (*api)->set(options_, service, user, value);
}

Error SecretServiceClient::Delete(std::string_view service, std::string_view user) const {
  const auto& api = keyringModule();
  if (!api) return api.error();
  return (*api)->remove(options_, service, user);
}

}  // namespace qov::secrets
