// Which of a server version's packages or remotes the gateway runs, and the launch
// metadata for it.
//
// A record may offer several ways to run a server. The choice is fixed: the first
// container (oci) package, else the first remote, else the first npm, pypi or nuget
// package; other ecosystems are never run. The chosen path becomes `ExecutionMeta`: the
// image or command, argument lists with the input name behind each element, URL and
// transport, headers, environment defaults, registry-fixed values, the secrets it
// declares and the defaults of its template variables. Everything here is a pure
// function of one record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/model.h"
#include "registry/records.h"

namespace qov::registry {

// No package or remote of the record can be launched ("no compatible package available").
extern const base::Error kErrNoCompatiblePackage;
// A local package names a runtime other than npx, uvx or dnx ("registry: invalid
// runtimeHint"); wrapped as "%w: %q" with the hint.
extern const base::Error kErrInvalidRuntimeHint;

using TextMap = std::map<std::string, std::string>;

// Launch metadata; every field is empty unless the selected path sets it.
struct ExecutionMeta {
  std::string image;    // oci: the identifier as published (the version is not appended)
  std::string command;  // npm, pypi, nuget: the runtime hint or the ecosystem's default
  // Package-level arguments; for local packages the first is the package reference.
  std::vector<std::string> args;
  // Runtime-level arguments, placed before the package reference or the image.
  std::vector<std::string> runtime_args;
  // The input behind each element of `args` / `runtime_args`; empty where none.
  std::vector<std::string> arg_input_names;
  std::vector<std::string> runtime_arg_input_names;
  std::string url;          // a remote's, or an HTTP package transport's endpoint
  std::string transport;    // "streamable-http" or "sse"; empty for a stdio package
  TextMap headers;          // fixed header values (variables substituted) or defaults
  TextMap env;              // variables without a fixed value: default, or "{NAME}" if required
  TextMap registry_values;  // variables whose value the registry fixes
  std::vector<config::SecretSlot> secret_slots;
  TextMap variable_defaults;  // per template variable, the first declared default

  bool operator==(const ExecutionMeta&) const = default;
};

struct PackageSelection {
  std::optional<Package> package;  // absent when a remote was selected
  ExecutionMeta meta;
};

// Errors: kErrNoCompatiblePackage itself, or kErrInvalidRuntimeHint wrapped with the hint.
base::Result<PackageSelection> SelectPackage(const ServerJSON& server);

// Every secret any package or remote of the record declares, independent of selection:
// per package its environment slots then its HTTP transport header slots; per remote
// its variable slots then its header slots. Argument template variables add none.
std::vector<config::SecretSlot> CollectAllSecretSlots(const ServerResponse& record);

// From input name to the `value`, `default` and `isSecret` of the item that declares it:
// package arguments, then runtime arguments (by input name, unnamed ones skipped), then
// environment variables; a later declaration of a name replaces an earlier one.
VariableMap BuildPackageLookup(const Package& package);

}  // namespace qov::registry
