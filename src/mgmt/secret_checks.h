// Stateless checks that keep secret values out of the project configuration file and keep
// environment variable names and values sound. The management tools, the configuration
// writer and the web API's server routes share them.
//
// The inputs map and the remote map are JSON objects as the client sends them, kept as
// text (empty: absent). The inputs map holds one member per input name: an object with
// the members `value` and `variables` (an object of variable values), or a plain text
// value. The remote map holds the member `variables`. The functions that strip secret
// values change the text in place; a text that is not a JSON object holds nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/model.h"
#include "mcp/protocol.h"
#include "registry/catalog_entry.h"
#include "registry/settings_schema.h"

namespace qov::mgmt {

// "schema unavailable": the catalog could not be asked for a server's settings schema.
extern const base::Error kErrSchemaUnavailable;

// The catalog view the checks resolve entries through.
using CatalogEntryGetter = registry::CatalogGetter;

// One secret value found in the inputs or remote variables and removed from them.
struct DetectedSchemaSecret {
  std::string key;          // the field's name, or "<field> / <variable>"
  config::SecretPath path;  // where the value belongs in the secret store

  bool operator==(const DetectedSchemaSecret&) const = default;
};

// The keys whose lower-cased name contains "key", "token", "secret", "password" or
// "credential", each once, spelled as in the map (MONKEY_NAME counts, through "key").
std::vector<std::string> DetectSecretKeys(const config::TextMap& env);
// DetectSecretKeys of `env`, and those keys deleted from it: their values are dropped.
std::vector<std::string> StripSecretValues(config::TextMap& env);
// The names of the ${NAME} placeholders in the header values, each once, in order of
// first appearance (headers by ascending name, each value left to right).
std::vector<std::string> DetectHeaderSecrets(const config::TextMap& headers);

// Why `key` cannot name an environment variable, or "" when it can.
std::string EnvKeyReason(std::string_view key);
// Why `value` cannot be an environment value (a line feed, carriage return or NUL), or "".
std::string envValueReason(std::string_view value);
// An error result "invalid env key %q: %s" for the first invalid key; none when all pass.
std::optional<mcp::JsonObject> validateEnvKeys(const config::TextMap& env);
// An error result "invalid env value for key %q: %s" for the first bad value; none else.
std::optional<mcp::JsonObject> validateEnvValues(const config::TextMap& env);
// Both checks over an object of any JSON values (`env_object`, JSON text); a null value
// (a deletion) is not checked, other values through their plain text form.
std::optional<mcp::JsonObject> validateEnvAny(std::string_view env_object);

// The transports given to the add-server tool.
struct AddTransports {
  bool direct = false;       // any of command, url, image is non-empty
  bool json_config = false;  // json_config was given (only when no direct transport was)
  std::optional<mcp::JsonObject> error;
};
// `command` with `image` is accepted (a container that runs that command); `url` with
// either, and `json_config` with any of them, are refused.
AddTransports validateAddTransports(std::string_view command, std::string_view url,
                                    std::string_view image, bool has_json_config);

// Removes the values `field` declares secret from the two maps (either may be empty)
// and reports each: the field's own value (a secret "env" or "argument" field: path kind
// "input"; "header": kind "header"; "remote-variable": kind "remote.variable"), then
// each secret template variable ("input.variable", or "header.variable" for a header).
// Nothing is reported for what was not there.
std::vector<DetectedSchemaSecret> StripFieldSecrets(const registry::SettingsField& field,
                                                    base::json::RawJson& inputs,
                                                    base::json::RawJson& remote);
// Removes variable `variable` of input `input`; empties left behind go too. True when
// a value was removed.
bool StripInputVariable(base::json::RawJson& inputs, std::string_view input,
                        std::string_view variable);

struct SchemaSecrets {
  std::vector<DetectedSchemaSecret> detected;
  std::vector<std::string> declared_names;  // declaredSecretNames of the entry
  std::string version;                      // the catalog entry's version
};
// For a catalog source: the entry's secret values removed from both maps. An empty
// source does nothing and asks nobody. Errors: "schema unavailable: catalog not wired";
// "schema unavailable" joined with the lookup's error ("%w: %w").
base::Result<SchemaSecrets> stripSchemaSecrets(const base::Context& ctx,
                                               const CatalogEntryGetter* catalog,
                                               std::string_view source, std::string_view version,
                                               base::json::RawJson& inputs,
                                               std::string_view registry,
                                               base::json::RawJson& remote);

// The secret names an entry declares, each once: per settings field its name (a secret
// field) and "<field> / <variable>" for its secret variables, then the names of its
// secret slots. None for no entry.
std::vector<std::string> declaredSecretNames(const registry::CatalogEntry* entry);

// The default alias of a registry source: the part after its last "/" (unless that is
// the last character), lower-cased, every character other than a-z, 0-9 and "-" as "-".
std::string Derive(std::string_view source);

}  // namespace qov::mgmt
