#include "secrets/keys.h"

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"

namespace qov::secrets {

const base::Error kErrEmptyAlias = base::Error::New("alias must not be empty");

SecretManager::~SecretManager() = default;

std::string DisplayKeyForPath(const config::SecretPath& p) {
  if (p.kind == config::kSecretKindSecret || p.kind == config::kSecretKindInput ||
      p.kind == config::kSecretKindHeader)
    return p.name;
  if (p.kind == config::kSecretKindInputVariable) return p.input + " / " + p.variable;
  if (p.kind == config::kSecretKindHeaderVariable) return p.header + " / " + p.variable;
  if (p.kind == config::kSecretKindRemoteVariable) return "remote / " + p.variable;
  QOV_UNREACHABLE(fmt::format("secrets: unhandled SecretKind: {}", base::Quote(p.kind)));
}

}  // namespace qov::secrets
