// The checks the enable and configure tools and the web API's server routes run before
// they ask the server manager to write anything: whether the inputs and remote variables
// a client gives are declared by the server's catalog settings schema, which required
// inputs still lack a value (and the answer that asks the model to collect them), how a
// raw tools override is parsed, and whether a version re-pin is acceptable. All of them
// are stateless; none writes anything.
//
// The inputs and remote maps are the client's JSON objects as text (empty: absent); see
// secret_checks.h for their shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/model.h"
#include "mcp/protocol.h"
#include "mgmt/deps.h"
#include "registry/catalog_entry.h"
#include "registry/settings_schema.h"

namespace qov::mgmt {

// The sentinels of these checks; callers test them by identity through every wrapping.
extern const base::Error kErrVersionEmpty;    // "version must be a non-empty semver constraint"
extern const base::Error kErrVersionInvalid;  // "version must be a valid semver constraint"
extern const base::Error
    kErrVersionNotRegistry;  // "version applies only to registry-sourced servers"
extern const base::Error kErrInvalidToolsDefault;  // "invalid tools.default value"
extern const base::Error kErrToolInMultipleLists;  // "tool appears in multiple override lists"

// One required input without a value.
struct MissingInput {
  std::string name;           // the settings field's name
  std::string kind;           // the field's kind
  std::string description;    // the field's, or the template variable's
  std::string variable_name;  // the template variable; empty for a whole input

  bool operator==(const MissingInput&) const = default;
};

// The keys neither the inputs ("inputs.<name>") nor the remote variables
// ("remote.variables.<name>") of the schema declare: inputs first, then remote ones.
// Empty when everything is declared.
std::vector<std::string> ValidateKnownInputs(const std::vector<registry::SettingsField>& schema,
                                             std::string_view inputs, std::string_view remote);
// "Server %s does not declare the following inputs in its catalog schema: %s. Use
// qov__search_catalog to see the declared inputs." for an error result.
std::string formatUnknownInputKeysError(std::string_view server,
                                        const std::vector<std::string>& keys);

// The required, non-secret, configurable inputs that have neither a value nor a default,
// in schema order (a template's variables one by one). A remote variable needs a value:
// its default does not count.
std::vector<MissingInput> ValidateRequiredInputs(const std::vector<registry::SettingsField>& schema,
                                                 std::string_view inputs, std::string_view remote);

// The secret page of an alias: `dashboard_url` + "/servers/" + alias + "/secrets"; empty
// without a dashboard URL.
std::string buildSecretURL(std::string_view dashboard_url, std::string_view alias);

// "Server %s requires the following inputs before it can start:\n" and one line per
// missing input; the missing-inputs answer and the web routes' refusal begin with it.
std::string formatMissingInputsText(std::string_view source,
                                    const std::vector<MissingInput>& missing);

// The answer that asks the model to collect the missing inputs: a success result naming
// each of them, with the per-server `schema` and, while some of the entry's launch
// secrets cannot be resolved (all of them without a checker) and there is a secret page,
// every launch secret slot and the page.
mcp::JsonObject formatMissingInputsResponse(std::string_view alias, std::string_view source,
                                            const registry::CatalogEntry& entry,
                                            const std::vector<registry::SettingsField>& schema,
                                            const SecretChecker& checker,
                                            const std::vector<MissingInput>& missing,
                                            std::string_view dashboard_url);

// A raw tools override: JSON null, or the JSON text "null", clears it (nullopt); else the
// object form with `default` (empty: "enabled"), `enabled` and `disabled`. Errors:
// "invalid tools object: %w"; ValidateToolOverrideLists's; "invalid tools.default
// value: tools.default must be \"enabled\" or \"disabled\", got %q".
base::Result<std::optional<config::Tools>> ParseToolsPatch(std::string_view raw);
// A tool named twice, in either list or across both, is refused (the first such decides):
// "tool appears in multiple override lists: %q in both <first list> and <this list>".
base::Error ValidateToolOverrideLists(const std::optional<config::TextList>& enabled,
                                      const std::optional<config::TextList>& disabled);

struct VersionRepin {
  registry::CatalogEntry entry;  // of the new version
  std::vector<std::string> warnings;
};
// Whether the configured server `alias` may be pinned to `version`. Errors, in the order
// they are tried: kErrVersionEmpty; "schema unavailable" without a reader or catalog;
// "server not found: %q"; "version applies only to registry-sourced servers: %q";
// "version must be a valid semver constraint: %q"; the catalog's own error.
base::Result<VersionRepin> ValidateVersionRepin(const base::Context& ctx, std::string_view alias,
                                                std::string_view version,
                                                const ConfigReader* config,
                                                const registry::CatalogGetter* catalog);

}  // namespace qov::mgmt
