// A client of the D-Bus Secret Service (org.freedesktop.secrets) on the session bus.
//
// Items are addressed by two attributes, `service` and `username`, in the `login`
// collection (or the collection behind the `default` alias where there is no `login`).
// This layout is what earlier runs wrote, so it stays fixed. Every operation opens its
// own bus connection: the bus and the keyring daemon may come and go while the program
// runs, and the client keeps no state between calls.
//
// The collection is unlocked before each operation, and an item before its secret is
// read. When the service answers an unlock with a prompt (the desktop asks the user),
// the operation waits for the answer, at most `prompt_timeout`; a prompt left
// unanswered is dismissed and the operation fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::secrets {

// "keyring item not found": no item of that service and user. Distinct from every other
// failure (no bus, no Secret Service, a refused or unanswered unlock, any D-Bus error).
extern const base::Error kErrKeyringItemNotFound;

struct SecretServiceOptions {
  // The bound on each D-Bus call (the service may first have to be started).
  std::chrono::milliseconds call_timeout{10'000};
  // How long an unlock prompt may wait for the user.
  std::chrono::milliseconds prompt_timeout{60'000};
};

class SecretServiceClient {
 public:
  SecretServiceClient() = default;
  explicit SecretServiceClient(SecretServiceOptions options) : options_(options) {}

  // The value of the first item that matches; kErrKeyringItemNotFound when none does.
  base::Result<std::string> Get(std::string_view service, std::string_view user) const;
  // Creates the item, or replaces the value of the one that matches.
  base::Error Set(std::string_view service, std::string_view user, std::string_view value) const;
  // Deletes the first item that matches; kErrKeyringItemNotFound when none does.
  base::Error Delete(std::string_view service, std::string_view user) const;

 private:
  SecretServiceOptions options_;
};

}  // namespace qov::secrets
