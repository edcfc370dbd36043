#include "secrets/resolver.h"

#include <cstdlib>

#include "secrets/keychain_store.h"

namespace qov::secrets {

namespace {

// The configuration's view of the two-store resolver: found or not, without the source.
class ConfigResolverAdapter final : public config::SecretResolver {
 public:
  explicit ConfigResolverAdapter(std::shared_ptr<const secrets::SecretResolver> resolver)
      : resolver_(std::move(resolver)) {}
  std::optional<std::string> Resolve(const config::Scope& scope, std::string_view alias,
                                     const config::SecretPath& path) const override {
    std::optional<secrets::SecretResolver::Resolved> got =
        resolver_->ResolveByPath(scope, alias, path);
    if (!got) return std::nullopt;
    return std::move(got->value);
  }

 private:
  std::shared_ptr<const secrets::SecretResolver> resolver_;
};

}  // namespace

std::optional<SecretResolver::Resolved> SecretResolver::ResolveByPath(
    const config::Scope& scope, std::string_view alias, const config::SecretPath& path) const {
  std::string key = config::ScopedKeyFor(scope, alias, path);
  const std::pair<const config::SecretStore*, std::string_view> sources[] = {
      {keychain_.get(), kSourceKeychain}, {file_.get(), kSourceFile}};
  for (const auto& [store, source] : sources) {
    if (!store) continue;
    base::Result<std::string> got = store->Get(config::kSecretServiceName, key);
    if (got) return Resolved{std::move(*got), std::string(source)};
  }
  if (!config::CanFallbackToEnv(path)) return std::nullopt;
  const char* env = std::getenv(config::SecretEnvVarName(alias, config::EnvName(path)).c_str());
  if (env && *env) return Resolved{env, std::string(kSourceEnv)};
  return std::nullopt;
}

std::optional<SecretResolver::Resolved> SecretResolver::Resolve(const config::Scope& scope,
                                                                std::string_view alias,
                                                                std::string_view name) const {
  config::SecretPath path;
  path.kind = std::string(config::kSecretKindSecret);
  path.name = std::string(name);
  return ResolveByPath(scope, alias, path);
}

std::vector<SecretStatus> SecretResolver::ListWithSource(std::string_view alias,
                                                         const std::vector<std::string>& names,
                                                         const config::Scope& scope) const {
  std::vector<SecretStatus> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::optional<Resolved> got = Resolve(scope, alias, name);
    out.push_back(SecretStatus{name, got.has_value(), got ? got->source : ""});
  }
  return out;
}

std::vector<SecretStatusWithPath> SecretResolver::ListBySlots(
    std::string_view alias, const std::vector<config::SecretSlot>& slots,
    const config::Scope& scope) const {
  std::vector<SecretStatusWithPath> out;
  out.reserve(slots.size());
  for (const config::SecretSlot& slot : slots) {
    std::optional<Resolved> got = ResolveByPath(scope, alias, slot.path);
    out.push_back(SecretStatusWithPath{DisplayKeyForPath(slot.path), slot.path, got.has_value(),
                                       got ? got->source : ""});
  }
  return out;
}

std::shared_ptr<const config::SecretResolver> ProvideSecretResolver(
    const base::Context& ctx, std::shared_ptr<const config::SecretStore> keychain,
    std::shared_ptr<const config::SecretStore> file) {
  if (const auto* given = ctx.Value(kSecretResolverKey); given && *given) return *given;
  if (const auto* store = ctx.Value(kSecretStoreKey); store && *store)
    return std::make_shared<config::StoreResolver>(*store);
  return std::make_shared<ConfigResolverAdapter>(
      std::make_shared<SecretResolver>(std::move(keychain), std::move(file)));
}

std::vector<bool> StoredListerAdapter::ListStored(const base::Context&, std::string_view alias,
                                                  const std::vector<config::SecretSlot>& slots,
                                                  const config::Scope& scope) const {
  if (!manager_) return std::vector<bool>(slots.size(), false);
  std::vector<bool> out;
  out.reserve(slots.size());
  for (const SecretStatusWithPath& status : manager_->ListBySlots(alias, slots, scope))
    out.push_back(status.found);
  return out;
}

}  // namespace qov::secrets
