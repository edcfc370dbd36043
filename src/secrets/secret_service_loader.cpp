// SecretServiceClient in the program: each operation goes through the keyring module,
// opened by the first one, so that a run that never touches the keyring loads no D-Bus
// stack.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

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

// Where the session bus would be found: its address in the environment, else the
// socket at $XDG_RUNTIME_DIR/bus or /run/user/<uid>/bus. With none of them no operation
// can reach a Secret Service, so it fails at once, as the bus connection would, without
// loading the D-Bus stack (a headless run, CI, a container).
Error noSessionBus() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return {};
  auto isSocket = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  };
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    if (isSocket(std::string(run) + "/bus")) return {};
  if (isSocket(fmt::format("/run/user/{}/bus", ::getuid()))) return {};
  return Error::New(
      "connecting to the session bus: no session bus (DBUS_SESSION_BUS_ADDRESS is not set "
      "and there is no bus socket)");
}

// The module, or why no operation can run.
base::Result<const KeyringModuleApi*> reachable() {
  if (Error err = noSessionBus()) return base::Fail(std::move(err));
  const auto& api = keyringModule();
  if (!api) return base::Fail(api.error());
  return *api;
}

}  // namespace

base::Result<std::string> SecretServiceClient::Get(std::string_view service,
                                                   std::string_view user) const {
  auto api = reachable();
  if (!api) return base::Fail(api.error());
  return (*api)->get(options_, service, user);
}

Error SecretServiceClient::Set(std::string_view service, std::string_view user,
                               std::string_view value) const {
  auto api = reachable();
  if (!api) return api.error();
  return (*api)->set(options_, service, user, value);
}

Error SecretServiceClient::Delete(std::string_view service, std::string_view user) const {
  auto api = reachable();
  if (!api) return api.error();
  return (*api)->remove(options_, service, user);
}

}  // namespace qov::secrets
