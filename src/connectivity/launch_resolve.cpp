#include "connectivity/launch_resolve.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/check.h"
#include "lifecycle/server_service.h"

namespace qov::connectivity {
namespace {

using config::Server;
using config::TextMap;
using Lookup = std::optional<TextMap>;

// Placeholders are filled in the lookup's key order; a value that itself holds a
// placeholder of a later key is filled again, one of an earlier key is not.
std::string resolvePhase2String(const std::string& text, const Lookup& lookup) {
  if (!lookup || lookup->empty() || text.find('{') == std::string::npos) return text;
  std::string out = text;
  for (const auto& [key, value] : *lookup) {
    const std::string needle = "{" + key + "}";
    for (size_t pos = out.find(needle); pos != std::string::npos;
         pos = out.find(needle, pos + value.size()))
      out.replace(pos, needle.size(), value);
  }
  return out;
}

Lookup finish(TextMap m) {
  if (m.empty()) return std::nullopt;
  return m;
}

Lookup resolvePhase2InputLookupScoped(std::string_view name, std::string_view kind,
                                      const Server& entry, bool include_own_value) {
  TextMap m = entry.variable_defaults;
  if (!name.empty() && entry.inputs) {
    auto it = entry.inputs->find(std::string(name));
    if (it != entry.inputs->end()) {
      const config::InputConfig& input = it->second;
      if (include_own_value && input.value && !input.value->empty())
        m[std::string(name)] = *input.value;
      if (input.variables)
        for (const auto& [var, value] : *input.variables) {
          std::string text = config::CoerceToString(value);
          if (!text.empty()) m[var] = std::move(text);
        }
    }
  }
  if (!name.empty())
    for (const auto& [key, secret] : entry.resolved_secret_variables) {
      SecretVariableKeyParts p = ParseSecretVariableKey(key);
      if (p.kind == kind && p.name == name && !p.variable.empty()) m[p.variable] = secret;
    }
  return finish(std::move(m));
}

Lookup resolvePhase2RemoteLookup(const Server& entry) {
  TextMap m = entry.variable_defaults;
  if (entry.remote && entry.remote->variables)
    for (const auto& [var, value] : *entry.remote->variables) {
      std::string text = config::CoerceToString(value);
      if (!text.empty()) m[var] = std::move(text);
    }
  for (const auto& [key, secret] : entry.resolved_secret_variables) {
    SecretVariableKeyParts p = ParseSecretVariableKey(key);
    if (p.kind == "remote" && !p.variable.empty()) m[p.variable] = secret;
  }
  return finish(std::move(m));
}

std::vector<std::string> resolvePhase2ScopedStrings(const std::vector<std::string>& list,
                                                    const std::vector<std::string>& input_names,
                                                    const Server& entry) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string name = i < input_names.size() ? input_names[i] : std::string();
    out.push_back(
        resolvePhase2String(list[i], resolvePhase2InputLookupScoped(name, "input", entry, true)));
  }
  return out;
}

TextMap resolvePhase2ScopedMap(const TextMap& map, std::string_view kind, const Server& entry) {
  TextMap out;
  for (const auto& [name, value] : map)
    out[name] = resolvePhase2String(value, resolvePhase2InputLookupScoped(name, kind, entry, true));
  return out;
}

TextMap resolvePhase2RegistryValues(const TextMap& map, const Server& entry) {
  TextMap out;
  for (const auto& [name, value] : map)
    out[name] =
        resolvePhase2String(value, resolvePhase2InputLookupScoped(name, "input", entry, false));
  return out;
}

// The launch environment before substitution, lowest precedence first: env, the inputs'
// own values, the resolved secret values.
std::optional<TextMap> mergeAllEnv(const Server& entry) {
  if (!entry.env && !entry.inputs && entry.resolved_env.empty()) return std::nullopt;
  TextMap m = entry.env.value_or(TextMap{});
  if (entry.inputs)
    for (const auto& [name, input] : *entry.inputs)
      if (input.value && !input.value->empty()) m[name] = *input.value;
  for (const auto& [name, value] : entry.resolved_env) m[name] = value;
  return m;
}

bool hasSlotNamed(const std::vector<config::SecretSlot>& slots, std::string_view name) {
  return std::any_of(slots.begin(), slots.end(),
                     [&](const config::SecretSlot& s) { return s.path.name == name; });
}

std::vector<config::SecretSlot> withSecretNames(std::vector<config::SecretSlot> slots,
                                                const std::optional<config::TextList>& names) {
  if (names)
    for (const std::string& name : *names) {
      if (hasSlotNamed(slots, name)) continue;
      config::SecretSlot slot;
      slot.path.kind = std::string(config::kSecretKindSecret);
      slot.path.name = name;
      slots.push_back(std::move(slot));
    }
  return slots;
}

// The secret values of the entry and every header value that is not the configured text
// as written (it was expanded, or came from a secret slot).
std::vector<std::string> sensitiveValues(const Server& entry, const TextMap& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : entry.resolved_env) out.push_back(value);
  for (const auto& [key, value] : entry.resolved_secret_variables) out.push_back(value);
  for (const auto& [name, value] : headers) {
    const std::string* configured = nullptr;
    if (entry.headers)
      if (auto it = entry.headers->find(name); it != entry.headers->end()) configured = &it->second;
    if (!configured || *configured != value) out.push_back(value);
  }
  return out;
}

void writeMapSorted(std::string& out, std::string_view prefix, const TextMap& map) {
  for (const auto& [name, value] : map)  // std::map iterates in ascending byte order
    out += fmt::format("{}:{}={}\n", prefix, name, value);
}

}  // namespace

const base::Error kErrNoCatalog = base::Error::New("no server catalog");

base::Result<ServerConfig> CatalogResolverAdapter::ResolveExecution(
    const base::Context& ctx, std::string_view source, std::string_view version,
    std::string_view registry) const {
  if (!catalog_)
    return base::Fail(lifecycle::NewSourceUnavailableError(kErrNoCatalog, std::string(source)));
  auto entry = catalog_->GetEntry(ctx, source, version, registry);
  if (!entry) return base::Fail(TranslateCatalogError(*catalog_, entry.error(), source));
  ServerConfig out = std::move(entry->execution);
  // Only the catalog's launch fields: nothing of the launch form may leak in.
  out.volumes.clear();
  out.source.clear();
  out.description = std::move(entry->description);
  return out;
}

base::Error TranslateCatalogError(const lifecycle::CatalogService& catalog, base::Error err,
                                  std::string_view source) {
  using Kind = lifecycle::CatalogFailure::Kind;
  lifecycle::CatalogFailure f = catalog.Classify(err);
  switch (f.kind) {
    case Kind::kMinVersion:
      return lifecycle::NewIncompatibleError(std::move(err), f.required, f.running);
    case Kind::kNoCompatiblePackage:
      return lifecycle::NewIncompatibleError(std::move(err), "", "");
    case Kind::kSourceUnavailable:
    case Kind::kOther:
      break;
  }
  return lifecycle::NewSourceUnavailableError(std::move(err), std::string(source));
}

Server MergeResolvedConfig(const Server& entry, const ServerConfig& catalog) {
  Server m;
  m.source = entry.source;
  m.version = entry.version;
  m.registry = entry.registry;
  m.enabled = entry.enabled;
  m.secrets = entry.secrets;
  m.inputs = entry.inputs;
  m.remote = entry.remote;
  m.tools = entry.tools;
  m.resolved_env = entry.resolved_env;
  m.resolved_headers = entry.resolved_headers;
  m.resolved_secret_variables = entry.resolved_secret_variables;

  m.command = catalog.command;
  if (!catalog.args.empty()) m.args = catalog.args;
  m.arg_input_names = catalog.arg_input_names;
  m.image = catalog.image;
  m.runtime_args = catalog.runtime_args;
  m.runtime_arg_input_names = catalog.runtime_arg_input_names;
  m.url = catalog.url;
  if (!catalog.headers.empty()) m.headers = catalog.headers;
  m.transport = catalog.transport;
  m.registry_values = catalog.registry_values;
  m.variable_defaults = catalog.variable_defaults;
  m.description = catalog.description;

  const bool entry_env = entry.env && !entry.env->empty();
  if (!catalog.env.empty() || entry_env) {
    TextMap env = catalog.env;
    if (entry.env)
      for (const auto& [name, value] : *entry.env) env[name] = value;
    m.env = std::move(env);
  }
  m.secret_slots = withSecretNames(catalog.secret_slots, entry.secrets);
  return m;
}

ServerConfig ToServerConfig(const Server& entry) {
  ServerConfig c;
  if (entry.args) c.args = resolvePhase2ScopedStrings(*entry.args, entry.arg_input_names, entry);
  if (auto env = mergeAllEnv(entry); env && !env->empty())
    c.env = resolvePhase2ScopedMap(*env, "input", entry);
  c.registry_values = resolvePhase2RegistryValues(entry.registry_values, entry);
  c.runtime_args =
      resolvePhase2ScopedStrings(entry.runtime_args, entry.runtime_arg_input_names, entry);
  c.url = resolvePhase2String(entry.url, resolvePhase2RemoteLookup(entry));
  const bool has_headers = entry.headers && !entry.headers->empty();
  if (has_headers || !entry.resolved_headers.empty()) {
    TextMap headers = entry.headers.value_or(TextMap{});
    for (const auto& [name, value] : entry.resolved_headers) headers[name] = value;
    c.headers = resolvePhase2ScopedMap(headers, "header", entry);
  }
  c.secret_slots = withSecretNames(entry.secret_slots, entry.secrets);
  c.command = entry.command;
  c.image = entry.image;
  if (entry.volumes) c.volumes = *entry.volumes;
  c.transport = entry.transport;
  c.description = entry.description;
  c.source = entry.source;
  c.sensitive_values = sensitiveValues(entry, c.headers);
  return c;
}

SecretVariableKeyParts ParseSecretVariableKey(std::string_view key) {
  size_t a = key.find('\0');
  if (a == std::string_view::npos) return {};
  size_t b = key.find('\0', a + 1);
  if (b == std::string_view::npos || key.find('\0', b + 1) != std::string_view::npos) return {};
  return {std::string(key.substr(0, a)), std::string(key.substr(a + 1, b - a - 1)),
          std::string(key.substr(b + 1))};
}

std::string FingerprintServerConfig(const ServerConfig& c) {
  std::string text = "cmd:" + c.command + "\n";
  for (const auto& a : c.args) text += "arg:" + a + "\n";
  writeMapSorted(text, "env", c.env);
  text += "img:" + c.image + "\n";
  for (const auto& v : c.volumes) text += "vol:" + v + "\n";
  for (const auto& r : c.runtime_args) text += "rarg:" + r + "\n";
  text += "url:" + c.url + "\n";
  writeMapSorted(text, "hdr", c.headers);
  text += "transport:" + c.transport + "\n";
  text += "source:" + c.source + "\n";
  writeMapSorted(text, "regval", c.registry_values);
  std::vector<std::pair<std::string, std::string>> slots;
  for (const auto& s : c.secret_slots) slots.emplace_back(s.path.kind, s.path.name);
  std::sort(slots.begin(), slots.end());
  for (const auto& [kind, name] : slots) text += fmt::format("slot:{}:{}\n", kind, name);

  return base::HexEncode(base::Sha256(text));
}

}  // namespace qov::connectivity
