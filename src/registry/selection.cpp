#include "registry/selection.h"

#include "base/check.h"
#include "base/format.h"

namespace qov::registry {

using base::Error;
using base::Fail;
using base::Result;
using config::SecretSlot;

const Error kErrNoCompatiblePackage = Error::New("no compatible package available");
const Error kErrInvalidRuntimeHint = Error::New("registry: invalid runtimeHint");

namespace {

bool isLocalType(const std::string& type) {
  return type == "npm" || type == "pypi" || type == "nuget";
}

std::string defaultCommandForRegistryType(const std::string& type) {
  if (type == "npm") return "npx";
  if (type == "pypi") return "uvx";
  if (type == "nuget") return "dnx";
  if (type == "oci") return "";
  QOV_UNREACHABLE("registry: unhandled registryType: " + base::Quote(type));
}

std::string packageReference(const Package& pkg) {
  if (pkg.registry_type == "oci")
    QOV_UNREACHABLE("registry: OCI must not reach localMeta: " + base::Quote(pkg.registry_type));
  if (!isLocalType(pkg.registry_type))
    QOV_UNREACHABLE("registry: unhandled registryType in localMeta: " +
                    base::Quote(pkg.registry_type));
  if (pkg.version.empty()) return pkg.identifier;
  return pkg.identifier + (pkg.registry_type == "pypi" ? "==" : "@") + pkg.version;
}

Error validateRuntimeHint(const std::string& hint) {
  if (hint.empty() || hint == "dnx" || hint == "npx" || hint == "uvx") return {};
  return Error::WithCause(kErrInvalidRuntimeHint.Message() + ": " + base::Quote(hint),
                          kErrInvalidRuntimeHint);
}

std::string inputName(const Argument& arg) {
  if (arg.type == "named" && !arg.name.empty()) return arg.name;
  return arg.value_hint;
}

// Fills the placeholders of variables that have a fixed value; others stay.
std::string resolveVariables(std::string text, const VariableMap& variables) {
  for (const auto& [name, var] : variables) {
    if (var.value.empty()) continue;
    std::string placeholder = "{" + name + "}";
    size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
      text.replace(at, placeholder.size(), var.value);
      at += var.value.size();
    }
  }
  return text;
}

void addDefaults(TextMap& defaults, const VariableMap& variables) {
  for (const auto& [name, var] : variables)
    if (var.value.empty() && !var.default_.empty()) defaults.emplace(name, var.default_);
}

SecretSlot slot(std::string_view kind, const VariableInput& from) {
  SecretSlot s;
  s.path.kind = std::string(kind);
  s.required = from.is_required;
  s.description = from.description;
  s.default_ = from.default_;
  return s;
}

struct Resolved {
  std::vector<std::string> elements;
  std::vector<std::string> input_names;
};

Resolved resolveArguments(const std::vector<Argument>& args) {
  Resolved out;
  for (const Argument& arg : args) {
    std::string text =
        !arg.value.empty() ? resolveVariables(arg.value, arg.variables) : arg.default_;
    if (text.empty()) continue;
    std::string name = inputName(arg);
    if (arg.type == "named" && !arg.name.empty()) {
      out.elements.push_back(arg.name);
      out.input_names.push_back(name);
    }
    out.elements.push_back(std::move(text));
    out.input_names.push_back(std::move(name));
  }
  return out;
}

void collectInputVariableSecretSlotsFromArgs(std::vector<SecretSlot>& out,
                                             const std::vector<Argument>& args) {
  for (const Argument& arg : args) {
    std::string input = inputName(arg);
    if (input.empty() || arg.variables.empty()) continue;
    for (const auto& [name, var] : arg.variables) {
      if (!var.is_secret) continue;
      SecretSlot s = slot(config::kSecretKindInputVariable, var);
      s.path.input = input;
      s.path.variable = name;
      out.push_back(std::move(s));
    }
  }
}

bool isQuietFlag(const std::string& command, const std::string& element) {
  if (command == "npx") return element == "-s" || element == "--silent";
  if (command == "uvx") {
    if (element == "--quiet") return true;
    return element.size() >= 2 && element[0] == '-' &&
           element.find_first_not_of('q', 1) == std::string::npos;
  }
  return false;
}

std::string pep503IndexURL(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.ends_with("/simple")) base += "/simple";
  return base + "/";
}

struct IndexFlag {
  std::string flag, value;
};

std::optional<IndexFlag> synthesizeIndexFlag(const Package& pkg) {
  if (pkg.registry_base_url.empty()) return std::nullopt;
  IndexFlag f;
  if (pkg.registry_type == "npm") {
    f = {"--registry", pkg.registry_base_url};
  } else if (pkg.registry_type == "pypi") {
    f = {"--index", pep503IndexURL(pkg.registry_base_url)};
  } else if (pkg.registry_type == "nuget" || pkg.registry_type == "oci") {
    return std::nullopt;
  } else {
    QOV_UNREACHABLE("registry: unhandled registryType in synthesizeIndexFlag: " +
                    base::Quote(pkg.registry_type));
  }
  // The publisher passes the flag itself.
  for (const Argument& arg : pkg.runtime_arguments)
    if (arg.type == "named" && arg.name == f.flag) return std::nullopt;
  return f;
}

// Headers of a package transport or a remote: fixed values, defaults, and their secrets.
void applyHeaders(ExecutionMeta& meta, const std::vector<RemoteHeader>& headers) {
  TextMap out;
  for (const RemoteHeader& h : headers) {
    if (h.is_secret) {
      SecretSlot s = slot(config::kSecretKindHeader, h);
      s.path.name = h.name;
      meta.secret_slots.push_back(std::move(s));
      continue;
    }
    if (!h.value.empty()) {
      out[h.name] = resolveVariables(h.value, h.variables);
      addDefaults(meta.variable_defaults, h.variables);
      if (!h.name.empty()) {
        for (const auto& [name, var] : h.variables) {
          if (!var.is_secret) continue;
          SecretSlot s = slot(config::kSecretKindHeaderVariable, var);
          s.path.header = h.name;
          s.path.variable = name;
          meta.secret_slots.push_back(std::move(s));
        }
      }
    } else if (!h.default_.empty()) {
      out[h.name] = h.default_;
    }
  }
  for (auto& [name, value] : out) meta.headers[name] = std::move(value);
}

void applyPackageTransport(ExecutionMeta& meta, const Package& pkg) {
  if (!pkg.transport || pkg.transport->type.empty() || pkg.transport->type == "stdio") return;
  VariableMap lookup = BuildPackageLookup(pkg);
  meta.url = resolveVariables(pkg.transport->url, lookup);
  meta.transport = pkg.transport->type;
  addDefaults(meta.variable_defaults, lookup);
  applyHeaders(meta, pkg.transport->headers);
}

void applyEnvVars(ExecutionMeta& meta, const std::vector<EnvironmentVariable>& vars) {
  for (const EnvironmentVariable& v : vars) {
    if (v.is_secret) {
      SecretSlot s = slot(config::kSecretKindInput, v);
      s.path.name = v.name;
      meta.secret_slots.push_back(std::move(s));
      continue;
    }
    if (!v.value.empty()) {
      meta.registry_values[v.name] = resolveVariables(v.value, v.variables);
      addDefaults(meta.variable_defaults, v.variables);
      if (!v.name.empty()) {
        for (const auto& [name, var] : v.variables) {
          if (!var.is_secret) continue;
          SecretSlot s = slot(config::kSecretKindInputVariable, var);
          s.path.input = v.name;
          s.path.variable = name;
          meta.secret_slots.push_back(std::move(s));
        }
      }
    } else if (!v.default_.empty()) {
      meta.env[v.name] = v.default_;
    } else if (v.is_required) {
      meta.env[v.name] = "{" + v.name + "}";
    }
  }
}

// The part a container package and a local one share after their arguments.
void applyArgumentVariablesAndTransport(ExecutionMeta& meta, const Package& pkg) {
  for (const Argument& arg : pkg.package_arguments)
    addDefaults(meta.variable_defaults, arg.variables);
  for (const Argument& arg : pkg.runtime_arguments)
    addDefaults(meta.variable_defaults, arg.variables);
  collectInputVariableSecretSlotsFromArgs(meta.secret_slots, pkg.package_arguments);
  collectInputVariableSecretSlotsFromArgs(meta.secret_slots, pkg.runtime_arguments);
  applyPackageTransport(meta, pkg);
}

ExecutionMeta ociMeta(const Package& pkg) {
  ExecutionMeta meta;
  meta.image = pkg.identifier;
  Resolved args = resolveArguments(pkg.package_arguments);
  meta.args = std::move(args.elements);
  meta.arg_input_names = std::move(args.input_names);
  Resolved runtime = resolveArguments(pkg.runtime_arguments);
  meta.runtime_args = std::move(runtime.elements);
  meta.runtime_arg_input_names = std::move(runtime.input_names);
  applyArgumentVariablesAndTransport(meta, pkg);
  return meta;
}

ExecutionMeta localMeta(const Package& pkg) {
  ExecutionMeta meta;
  Resolved args = resolveArguments(pkg.package_arguments);
  meta.args.push_back(packageReference(pkg));
  meta.arg_input_names.emplace_back();
  meta.args.insert(meta.args.end(), args.elements.begin(), args.elements.end());
  meta.arg_input_names.insert(meta.arg_input_names.end(), args.input_names.begin(),
                              args.input_names.end());
  meta.command = pkg.runtime_hint.empty() ? defaultCommandForRegistryType(pkg.registry_type)
                                          : pkg.runtime_hint;
  Resolved runtime = resolveArguments(pkg.runtime_arguments);
  if (auto index = synthesizeIndexFlag(pkg)) {
    meta.runtime_args = {index->flag, index->value};
    meta.runtime_arg_input_names = {"", ""};
  }
  for (size_t i = 0; i < runtime.elements.size(); ++i) {
    if (isQuietFlag(meta.command, runtime.elements[i])) continue;
    meta.runtime_args.push_back(runtime.elements[i]);
    meta.runtime_arg_input_names.push_back(runtime.input_names[i]);
  }
  applyArgumentVariablesAndTransport(meta, pkg);
  return meta;
}

ExecutionMeta remoteMeta(const Remote& remote) {
  ExecutionMeta meta;
  meta.url = resolveVariables(remote.url, remote.variables);
  meta.transport = remote.type;
  addDefaults(meta.variable_defaults, remote.variables);
  for (const auto& [name, var] : remote.variables) {
    if (!var.is_secret) continue;
    SecretSlot s = slot(config::kSecretKindRemoteVariable, var);
    s.path.variable = name;
    meta.secret_slots.push_back(std::move(s));
  }
  applyHeaders(meta, remote.headers);
  return meta;
}

}  // namespace

VariableMap BuildPackageLookup(const Package& pkg) {
  VariableMap lookup;
  auto put = [&](const std::string& name, const VariableInput& from) {
    VariableInput v;
    v.value = from.value;
    v.default_ = from.default_;
    v.is_secret = from.is_secret;
    lookup[name] = std::move(v);
  };
  for (const Argument& arg : pkg.package_arguments)
    if (std::string name = inputName(arg); !name.empty()) put(name, arg);
  for (const Argument& arg : pkg.runtime_arguments)
    if (std::string name = inputName(arg); !name.empty()) put(name, arg);
  for (const EnvironmentVariable& v : pkg.environment_variables)
    if (!v.name.empty()) put(v.name, v);
  return lookup;
}

Result<PackageSelection> SelectPackage(const ServerJSON& server) {
  for (const Package& pkg : server.packages) {
    if (pkg.registry_type != "oci") continue;
    ExecutionMeta meta = ociMeta(pkg);
    applyEnvVars(meta, pkg.environment_variables);
    return PackageSelection{pkg, std::move(meta)};
  }
  if (!server.remotes.empty()) return PackageSelection{std::nullopt, remoteMeta(server.remotes[0])};
  for (const Package& pkg : server.packages) {
    if (!isLocalType(pkg.registry_type)) continue;
    if (Error err = validateRuntimeHint(pkg.runtime_hint)) return Fail(err);
    ExecutionMeta meta = localMeta(pkg);
    applyEnvVars(meta, pkg.environment_variables);
    return PackageSelection{pkg, std::move(meta)};
  }
  return Fail(kErrNoCompatiblePackage);
}

std::vector<SecretSlot> CollectAllSecretSlots(const ServerResponse& record) {
  std::vector<SecretSlot> out;
  for (const Package& pkg : record.server.packages) {
    ExecutionMeta scratch;
    applyEnvVars(scratch, pkg.environment_variables);
    applyPackageTransport(scratch, pkg);
    out.insert(out.end(), scratch.secret_slots.begin(), scratch.secret_slots.end());
  }
  for (const Remote& remote : record.server.remotes) {
    for (const auto& [name, var] : remote.variables) {
      if (!var.is_secret) continue;
      SecretSlot s = slot(config::kSecretKindRemoteVariable, var);
      s.path.variable = name;
      out.push_back(std::move(s));
    }
    for (const RemoteHeader& h : remote.headers) {
      if (h.is_secret) {
        SecretSlot s = slot(config::kSecretKindHeader, h);
        s.path.name = h.name;
        out.push_back(std::move(s));
      }
      if (h.name.empty()) continue;
      for (const auto& [name, var] : h.variables) {
        if (!var.is_secret) continue;
        SecretSlot s = slot(config::kSecretKindHeaderVariable, var);
        s.path.header = h.name;
        s.path.variable = name;
        out.push_back(std::move(s));
      }
    }
  }
  return out;
}

}  // namespace qov::registry
