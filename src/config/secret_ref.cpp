#include "config/secret_ref.h"

#include "base/expand.h"

#include <cctype>

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"

namespace qov::config {

using base::Error;

const Error kErrSecretNotFound = Error::New("secret not found");
const Error kErrPathRequiresName = Error::New("path requires name");
const Error kErrInputVariableRequiresFields =
    Error::New("input.variable path requires input and variable");
const Error kErrHeaderVariableRequiresFields =
    Error::New("header.variable path requires header and variable");
const Error kErrRemoteVariableRequiresVariable =
    Error::New("remote.variable path requires variable");
const Error kErrUnknownPathKind = Error::New("unknown path kind");

SecretStore::~SecretStore() = default;
SecretResolver::~SecretResolver() = default;

namespace {

bool isKind(const SecretPath& path, std::string_view kind) { return path.kind == kind; }

}  // namespace

Error Validate(const SecretPath& p) {
  if (isKind(p, kSecretKindSecret) || isKind(p, kSecretKindInput) || isKind(p, kSecretKindHeader))
    return p.name.empty() ? kErrPathRequiresName : Error{};
  if (isKind(p, kSecretKindInputVariable))
    return p.input.empty() || p.variable.empty() ? kErrInputVariableRequiresFields : Error{};
  if (isKind(p, kSecretKindHeaderVariable))
    return p.header.empty() || p.variable.empty() ? kErrHeaderVariableRequiresFields : Error{};
  if (isKind(p, kSecretKindRemoteVariable))
    return p.variable.empty() ? kErrRemoteVariableRequiresVariable : Error{};
  return Error::WithCause(fmt::format("{}: {}", kErrUnknownPathKind.Message(), base::Quote(p.kind)),
                          kErrUnknownPathKind);
}

bool CanFallbackToEnv(const SecretPath& p) {
  if (isKind(p, kSecretKindSecret) || isKind(p, kSecretKindInput)) return true;
  if (isKind(p, kSecretKindHeader) || isKind(p, kSecretKindInputVariable) ||
      isKind(p, kSecretKindHeaderVariable) || isKind(p, kSecretKindRemoteVariable))
    return false;
  QOV_UNREACHABLE(fmt::format("secretpath: unhandled SecretKind: {}", base::Quote(p.kind)));
}

std::string EnvName(const SecretPath& p) {
  if (isKind(p, kSecretKindSecret) || isKind(p, kSecretKindInput) || isKind(p, kSecretKindHeader))
    return p.name;
  if (isKind(p, kSecretKindInputVariable) || isKind(p, kSecretKindHeaderVariable) ||
      isKind(p, kSecretKindRemoteVariable))
    return p.variable;
  QOV_UNREACHABLE(fmt::format("secretpath: unhandled SecretKind: {}", base::Quote(p.kind)));
}

std::string SecretEnvVarName(std::string_view alias, std::string_view name) {
  std::string out;
  out.reserve(alias.size() + kSecretEnvSeparator.size() + name.size());
  for (char c : alias) {
    if (c == '-') c = '_';
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  out += kSecretEnvSeparator;
  out += name;
  return out;
}

std::string KeyFor(std::string_view alias, const SecretPath& p) {
  std::string key = "alias:";
  key += alias;
  if (isKind(p, kSecretKindInput)) return key + ".input:" + p.name;
  if (isKind(p, kSecretKindHeader)) return key + ".header:" + p.name;
  if (isKind(p, kSecretKindSecret)) return key + ".secret:" + p.name;
  if (isKind(p, kSecretKindInputVariable))
    return key + ".input:" + p.input + ".variable:" + p.variable;
  if (isKind(p, kSecretKindHeaderVariable))
    return key + ".header:" + p.header + ".variable:" + p.variable;
  if (isKind(p, kSecretKindRemoteVariable)) return key + ".remote.variable:" + p.variable;
  QOV_UNREACHABLE(
      fmt::format("config: unhandled SecretKind {} in storeResolverKeyFor", base::Quote(p.kind)));
}

std::string ScopedKeyFor(const Scope& scope, std::string_view alias, const SecretPath& path) {
  std::string key = KeyFor(alias, path);
  if (!scope.IsProject()) return key;
  return "project:" + scope.ProjectID() + "." + key;
}

std::string SecretVariableKey(std::string_view owner_kind, std::string_view owner,
                              std::string_view variable) {
  std::string key(owner_kind);
  key.push_back('\0');
  key += owner;
  key.push_back('\0');
  key += variable;
  return key;
}

std::optional<std::string> StoreResolver::Resolve(const Scope& scope, std::string_view alias,
                                                  const SecretPath& path) const {
  if (store_) {
    base::Result<std::string> got =
        store_->Get(kSecretServiceName, ScopedKeyFor(scope, alias, path));
    if (got) return *got;
  }
  if (!CanFallbackToEnv(path)) return std::nullopt;
  const char* env = std::getenv(SecretEnvVarName(alias, EnvName(path)).c_str());
  if (env && *env) return std::string(env);
  return std::nullopt;
}

namespace {

// The fields that decide what a server runs or where it connects.
bool sameLaunch(const Server& a, const Server& b) {
  return a.command == b.command && a.args == b.args && a.image == b.image && a.url == b.url &&
         a.transport == b.transport && a.headers == b.headers && a.env == b.env &&
         a.source == b.source && a.registry == b.registry && a.volumes == b.volumes &&
         a.inputs == b.inputs && a.remote == b.remote;
}

void dispatchSecretSlot(const SecretPath& p, std::string value, TextMap& env, TextMap& headers,
                        TextMap& variables) {
  if (isKind(p, kSecretKindSecret) || isKind(p, kSecretKindInput)) {
    env.insert_or_assign(p.name, std::move(value));
  } else if (isKind(p, kSecretKindHeader)) {
    headers.insert_or_assign(p.name, std::move(value));
  } else if (isKind(p, kSecretKindInputVariable)) {
    variables.insert_or_assign(SecretVariableKey("input", p.input, p.variable), std::move(value));
  } else if (isKind(p, kSecretKindHeaderVariable)) {
    variables.insert_or_assign(SecretVariableKey("header", p.header, p.variable), std::move(value));
  } else if (isKind(p, kSecretKindRemoteVariable)) {
    variables.insert_or_assign(SecretVariableKey("remote", "", p.variable), std::move(value));
  } else {
    QOV_UNREACHABLE(
        fmt::format("config: unhandled SecretKind {} in resolveSecrets", base::Quote(p.kind)));
  }
}

// Configured header values with $NAME references expanded from the resolved
// environment values, under the values of "header" slots. Only a remote server that
// has headers and resolved environment values is touched.
void applyHeaderTemplateSubstitution(Server& server, const TextMap& env) {
  if (server.url.empty() || !server.headers || server.headers->empty() || env.empty()) return;
  TextMap expanded;
  for (const auto& [name, value] : *server.headers)
    expanded.emplace(name, detail::ExpandVariables(value, env));
  for (const auto& [name, value] : server.resolved_headers) expanded.insert_or_assign(name, value);
  server.resolved_headers = std::move(expanded);
}

void resolveServerSecretSlots(Server& server, const std::vector<SecretSlot>& slots,
                              const SecretResolver& resolver, const Scope& scope,
                              std::string_view alias) {
  TextMap env, headers, variables;
  for (const SecretSlot& slot : slots) {
    std::optional<std::string> value = resolver.Resolve(scope, alias, slot.path);
    if (value) dispatchSecretSlot(slot.path, std::move(*value), env, headers, variables);
  }
  server.resolved_env = env;
  server.resolved_headers = std::move(headers);
  server.resolved_secret_variables = std::move(variables);
  applyHeaderTemplateSubstitution(server, env);
}

}  // namespace

namespace detail {

std::string ExpandVariables(std::string_view value, const TextMap& lookup) {
  return base::ExpandVariables(value, [&](std::string_view name) -> std::optional<std::string> {
    auto it = lookup.find(std::string(name));
    if (it == lookup.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<SecretSlot> SlotList(const Server& server) {
  std::vector<SecretSlot> slots = server.secret_slots;
  if (!server.secrets) return slots;
  for (const std::string& name : *server.secrets) {
    bool taken = false;
    for (const SecretSlot& slot : slots) taken = taken || slot.path.name == name;
    if (taken) continue;
    SecretSlot slot;
    slot.path.kind = std::string(kSecretKindSecret);
    slot.path.name = name;
    slots.push_back(std::move(slot));
  }
  return slots;
}

}  // namespace detail

LayerMap SecretScopeLayers(const MergedConfig& merged) {
  LayerMap layers = merged.layers;
  if (!merged.config.servers) return layers;
  for (auto& [alias, layer] : layers) {
    if (layer != Layer::kGlobal) continue;
    auto final_entry = merged.config.servers->find(alias);
    if (final_entry == merged.config.servers->end()) continue;
    const Server* global_entry = nullptr;
    if (merged.global_servers) {
      auto it = merged.global_servers->find(alias);
      if (it != merged.global_servers->end()) global_entry = &it->second;
    }
    if (!global_entry || !sameLaunch(*global_entry, final_entry->second)) layer = Layer::kProject;
  }
  return layers;
}

Scope ScopeForLayer(const LayerMap& layers, std::string_view alias, std::string_view project_id) {
  auto it = layers.find(std::string(alias));
  if (it == layers.end() || it->second == Layer::kGlobal) return Scope();
  return ScopeFromProjectID(std::string(project_id));
}

void ResolveSecrets(Config& config, const SecretResolver& resolver, const LayerMap& layers,
                    std::string_view project_id) {
  if (!config.servers) return;
  for (auto& [alias, server] : *config.servers) {
    Scope scope = ScopeForLayer(layers, alias, project_id);
    resolveServerSecretSlots(server, detail::SlotList(server), resolver, scope, alias);
  }
}

void ResolveServerSecrets(Server& server, const SecretResolver* resolver, const Scope& scope,
                          std::string_view alias) {
  if (!resolver) return;
  std::vector<SecretSlot> slots = detail::SlotList(server);
  if (slots.empty()) return;
  resolveServerSecretSlots(server, slots, *resolver, scope, alias);
}

}  // namespace qov::config
