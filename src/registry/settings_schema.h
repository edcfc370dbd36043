// The settings schema of a catalog server: everything a user can or must configure for
// it (environment variables, arguments, headers, remote variables), with a preview of
// the value that will be used, and one row for an HTTP server's destination URL.
//
// Values the publisher builds from a template ("Bearer {token}") become one field with
// its variables, so the user configures the variables rather than the whole value.
// Previews never show a secret: a secret with a value renders as kSecretMask, one
// without as NotSetText(name).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "registry/records.h"
#include "registry/selection.h"

namespace qov::registry {

// Eight U+2022 bullets (24 bytes of UTF-8).
inline constexpr std::string_view kSecretMask =
    "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80"
    "\xa2";

// "<" + name + " not set>".
std::string NotSetText(std::string_view name);

// Field kinds.
inline constexpr std::string_view kFieldKindEnv = "env";
inline constexpr std::string_view kFieldKindArgument = "argument";
inline constexpr std::string_view kFieldKindHeader = "header";
inline constexpr std::string_view kFieldKindRemoteVariable = "remote-variable";
inline constexpr std::string_view kFieldKindDestination = "destination";

// One variable of a templated field.
struct VariableField {
  std::string name;
  std::string description;
  std::string default_;
  std::string format;
  std::vector<std::string> choices;
  bool required = false;
  bool secret = false;
  std::string placeholder;
  bool stored = false;  // a value is stored for it (per-server schema only)

  bool operator==(const VariableField&) const = default;
};

// One row of a schema.
struct SettingsField {
  std::string name;  // empty for the destination row and most positional arguments
  std::string kind;  // one of the kinds above
  std::string description;
  bool required = false;
  bool secret = false;
  bool configurable = false;  // the user supplies the value (the publisher fixes none)
  std::string default_;
  std::string format;
  std::vector<std::string> choices;
  std::string placeholder;
  std::string preview;  // the value that will be used, secrets masked
  bool repeated = false;
  bool stored = false;          // a stored secret exists (per-server schema only)
  std::string argument_type;    // "named" or "positional"
  std::string argument_source;  // "package" or "runtime"
  std::string value_hint;
  std::string value;                     // the publisher's fixed value of a non-configurable field
  std::string url;                       // the rendered destination URL (destination row)
  std::string value_template;            // the publisher's template of a templated field
  std::vector<VariableField> variables;  // the template's variables, by name

  bool operator==(const SettingsField&) const = default;
};

// The schema of the selected package (null when a remote was selected or selection
// failed) and the record's remotes: the package's environment variables, package
// arguments, runtime arguments and transport headers; the first remote's headers and
// variables (later remotes take no part); then the destination row. Empty when there
// is nothing to configure.
std::vector<SettingsField> BuildSettingsSchema(const Package* package,
                                               const std::vector<Remote>& remotes);

// Fills the {name} placeholders of `template_text` left to right: a secret name with a
// value gives kSecretMask, a value gives itself, a secret name without value gives
// NotSetText(name), and anything else stays as written, braces included. There is no
// escape and no nesting: "{{x}}" renders as "{" + value of x + "}", and an unmatched
// brace is copied. Values are not scanned again.
std::string RenderTemplate(std::string_view template_text, const TextMap& values,
                           const std::set<std::string, std::less<>>& secret_names);

}  // namespace qov::registry
