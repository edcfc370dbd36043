// How the management tools show a catalog server's settings and secrets to the AI client:
// as `_meta` values (`qov_settings_schema`, `qov_missing_secrets`) and as plain-text
// blocks inside an answer. Everything here is built from the values given; nothing is
// written or kept.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "config/model.h"
#include "mgmt/deps.h"
#include "registry/catalog_entry.h"
#include "registry/per_server.h"
#include "registry/settings_schema.h"

namespace qov::mgmt {

// The value a tool request gave for an input, by input name: a text given directly or as
// the object member `value`. Other JSON forms are not kept, as only a text shows.
using RequestInputValues = std::map<std::string, std::string>;
// Display names of secret slots.
using SecretNameSet = std::set<std::string, std::less<>>;

// One JSON object per field in schema order with a fixed key set; empty (no list) for an
// empty schema.
base::json::RawJson settingsSchemaToMeta(const std::vector<registry::SettingsField>& schema);
// One object per slot ("name": the display name, "path": its non-empty members); "[]"
// for no slots.
base::json::RawJson secretSlotsToMeta(const std::vector<config::SecretSlot>& slots);
// The name users see for a slot: the path's name, "<input>.<variable>",
// "<header>.<variable>" or the remote variable. Slots are only built with the six kinds;
// another kind stops the process.
std::string secretSlotDisplayName(const config::SecretSlot& slot);

// The per-server schema of `entry` for `alias`: stored flags from `stored` in the alias's
// secret scope (the global scope without `config`), the configured input values and
// remote variables of `server` as previews. No entry gives no schema.
std::vector<registry::SettingsField> enrichSettingsSchema(
    const base::Context& ctx, const ConfigReader* config, const registry::StoredLister* stored,
    const registry::CatalogEntry* entry, std::string_view alias, const config::Server* server);
// The remote variables of a server entry as texts; none without an entry or variables.
std::map<std::string, std::string> projectRemoteVariables(const config::Server* server);

// The display names of the slots whose secret resolves for the alias; none without a
// checker or without slots.
std::optional<SecretNameSet> resolvedSecretSet(const std::vector<config::SecretSlot>& slots,
                                               const SecretChecker& checker,
                                               std::string_view alias);
// What a field will show: the request's value (masked for a secret), a template's
// preview, a secret's mask or "<NAME not set>", else its preview, default or "(unset)".
std::string renderFieldPreviewWithUserSettings(const registry::SettingsField& field,
                                               const RequestInputValues* values,
                                               const SecretNameSet* resolved);
// "Configured inputs:" and one line per shown field; empty when no field shows.
std::string narrateConfiguredInputs(const std::vector<registry::SettingsField>& fields,
                                    const std::vector<config::SecretSlot>& slots,
                                    const RequestInputValues* values, const SecretChecker& checker,
                                    std::string_view alias);
// One entry per slot with its field's kind, description, default, template and the value
// it will render as; empty for no slots.
std::string narrateMissingSecrets(const std::vector<config::SecretSlot>& slots,
                                  const std::vector<registry::SettingsField>& fields);

}  // namespace qov::mgmt
