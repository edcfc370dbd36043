// Checks of a catalog server's configured inputs against its catalog entry.
//
// Whether inputs.<name>.value, inputs.<name>.variables and remote.variables make sense
// can only be told against the catalog, so these checks run each time a server is
// started, not when a configuration file is read. Two refuse (every offending key at
// once, one line each); the third only reports keys the catalog does not declare.
// Custom servers (no `source`) are exempt, and so is everything when no lookup is given.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/model.h"
#include "logging/logger.h"

namespace qov::registry {

// "cannot set inputs.<X>.value on a templated registry input"
extern const base::Error kErrTemplatedInputValue;
// "TOML-native value requires format \"number\" or \"boolean\""
extern const base::Error kErrNativeValueNeedsFormat;

// The catalog facts the checks need, keyed by the server's source (its latest catalog
// entry, whatever version or registry the server pins). A source the catalog cannot
// supply answers negatively: not templated, no format, false, no set.
struct TemplatedInput {
  bool templated = false;
  std::string template_text;
};
class TemplatedInputLookup {
 public:
  virtual ~TemplatedInputLookup() = default;
  virtual TemplatedInput IsInputTemplated(std::string_view source,
                                          std::string_view input) const = 0;
};
class VariableFormatLookup {
 public:
  virtual ~VariableFormatLookup() = default;
  // The declared format of a template variable of an input; empty when none.
  virtual std::string VariableFormat(std::string_view source, std::string_view input,
                                     std::string_view variable) const = 0;
  virtual std::string RemoteVariableFormat(std::string_view source,
                                           std::string_view variable) const = 0;
};
class InputDeclarationLookup {
 public:
  virtual ~InputDeclarationLookup() = default;
  // The variables the catalog declares for an input; none (unlike an empty set) when
  // it declares no variables for it.
  virtual std::optional<std::set<std::string>> DeclaredVariablesForInput(
      std::string_view source, std::string_view input) const = 0;
  virtual bool IsInputDeclared(std::string_view source, std::string_view input) const = 0;
  // The publisher fixes the input's value.
  virtual bool IsInputNonConfigurable(std::string_view source, std::string_view input) const = 0;
  virtual bool IsRemoteVariableDeclared(std::string_view source,
                                        std::string_view variable) const = 0;
};

struct UnknownKeyWarning {
  std::string alias;
  std::string toml_path;  // the dotted key path of the offending entry
  std::string message;

  bool operator==(const UnknownKeyWarning&) const = default;
};

// Refuses a plain `value` for an input the catalog builds from a template. The error's
// text is one line per input; it matches kErrTemplatedInputValue.
base::Error ValidateServerInputsAgainstCatalog(std::string_view alias, const config::Server* server,
                                               const TemplatedInputLookup* lookup);
// Refuses a non-text TOML value for a variable the catalog does not declare as a
// "number" or "boolean". One line per offender; matches kErrNativeValueNeedsFormat.
base::Error ValidateServerInputFormats(std::string_view alias, const config::Server* server,
                                       const VariableFormatLookup* lookup);
// Input, variable and remote-variable keys the catalog does not declare, and inputs
// whose value the publisher fixes; names in ascending byte order.
std::vector<UnknownKeyWarning> WarnUnknownServerInputKeys(std::string_view alias,
                                                          const config::Server* server,
                                                          const InputDeclarationLookup* lookup);
// Logs each warning at WARN (its message, with "alias" and "toml_path").
void LogUnknownServerInputKeys(std::string_view alias, const config::Server* server,
                               const InputDeclarationLookup* lookup, const logging::Logger& logger);

// A key as written in a TOML key path: bare when it starts with an ASCII letter, digit
// or "_" and holds only those and "-"; `""` when empty; else quoted.
std::string TomlKeyEscape(std::string_view key);

}  // namespace qov::registry
