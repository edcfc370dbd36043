// What the secret stores share: the display form of a path, the stored-status record and
// the manager interface that stores, deletes and lists a server's values.
//
// The storage keys themselves ("alias:weather.secret:ACCOUNT_ID", with
// "project:<key>." in front in a project scope) are the configuration's `KeyFor` and
// `ScopedKeyFor` (config/secret_ref.h), so the resolver at load and the stores here
// cannot disagree about them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/model.h"

namespace qov::secrets {

// Where a value was found.
inline constexpr std::string_view kSourceKeychain = "keychain";
inline constexpr std::string_view kSourceFile = "file";
inline constexpr std::string_view kSourceEnv = "env";

// "alias must not be empty": storing or deleting needs the server's alias.
extern const base::Error kErrEmptyAlias;

// The short name users see: the name, "input / variable", "header / variable" or
// "remote / variable". A path of another kind is a programming error (check request
// paths with config::Validate first): the process stops.
std::string DisplayKeyForPath(const config::SecretPath& path);

// Whether one declared secret has a value.
struct SecretStatusWithPath {
  std::string key;  // DisplayKeyForPath(path)
  config::SecretPath path;
  bool found = false;
  std::string source;  // kSourceKeychain, kSourceFile, kSourceEnv; empty when not found

  bool operator==(const SecretStatusWithPath&) const = default;
};

// Stores, deletes and lists the secret values of a server. Note the argument order:
// scope before alias when changing, alias first and scope last when listing.
class SecretManager {
 public:
  virtual ~SecretManager();
  virtual base::Error SetSecretByPath(const base::Context& ctx, const config::Scope& scope,
                                      std::string_view alias, const config::SecretPath& path,
                                      std::string_view value) = 0;
  // config::kErrSecretNotFound when no value was stored.
  virtual base::Error DeleteSecretByPath(const base::Context& ctx, const config::Scope& scope,
                                         std::string_view alias,
                                         const config::SecretPath& path) = 0;
  // One status per slot, in order. Never fails: what cannot be read counts as not stored.
  virtual std::vector<SecretStatusWithPath> ListBySlots(
      std::string_view alias, const std::vector<config::SecretSlot>& slots,
      const config::Scope& scope) const = 0;
};

}  // namespace qov::secrets
