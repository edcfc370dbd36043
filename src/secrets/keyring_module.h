// What the keyring module (qov-keyring.so, made of secret_service.cpp) offers the
// program: the Secret Service operations, through one C entry point. sdbus-c++ and
// libsystemd with what they bring live in the module alone, loaded by the first
// keyring operation.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "secrets/secret_service.h"

namespace qov::secrets {

inline constexpr char kKeyringModuleName[] = "qov-keyring.so";
inline constexpr char kKeyringModuleEntry[] = "qov_keyring_module";

struct KeyringModuleApi {
  // Raised whenever this table or a type it passes changes shape.
  static constexpr int kAbi = 1;
  int abi;
  base::Result<std::string> (*get)(const SecretServiceOptions& options, std::string_view service,
                                   std::string_view user);
  base::Error (*set)(const SecretServiceOptions& options, std::string_view service,
                     std::string_view user, std::string_view value);
  base::Error (*remove)(const SecretServiceOptions& options, std::string_view service,
                        std::string_view user);
};

}  // namespace qov::secrets
