// What the server management tools need of the rest of the program, each view declared
// by the tools and implemented over the configuration, the side index and the secrets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/model.h"

namespace qov::mgmt {

// One tool of a downstream server under its surface name ("<alias>__<tool>").
struct ToolInfo {
  std::string name;
  std::string description;
  base::json::RawJson input_schema;  // a JSON object, or empty when the server gave none
};

class ToolLister {
 public:
  virtual ~ToolLister() = default;
  // Every tool of the alias's latest listing, in the server's order; none for an alias
  // the gateway has not listed.
  virtual std::vector<ToolInfo> EnabledToolsForAlias(std::string_view alias) const = 0;
};

struct DisabledState {
  bool disabled = false;
  bool known = false;  // the alias is configured (or built in)
};
class ServerStateChecker {
 public:
  virtual ~ServerStateChecker() = default;
  virtual DisabledState IsDisabled(std::string_view alias) const = 0;
};

// The merged configuration and the secret scope of an alias's entry in it.
class ConfigReader {
 public:
  virtual ~ConfigReader() = default;
  // The current snapshot; null before any configuration exists.
  virtual std::shared_ptr<const config::Config> Current() const = 0;
  virtual config::Scope ScopeFor(std::string_view alias) const = 0;
};

// Whether any configured server comes from this catalog source.
using EnabledChecker = std::function<bool(std::string_view source)>;
// Every configured alias with its catalog source (empty for a custom server); none
// without server entries.
using AliasChecker = std::function<std::optional<std::map<std::string, std::string>>()>;
// The paths among `paths` whose secret is not resolvable for the alias, in their order.
using SecretChecker = std::function<std::vector<config::SecretPath>(
    std::string_view alias, const std::vector<config::SecretPath>& paths)>;
// Whether the built-in ui_builder server is enabled.
using UIBuilderStateFunc = std::function<bool()>;

}  // namespace qov::mgmt
