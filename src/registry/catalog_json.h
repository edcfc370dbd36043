// The JSON forms of the catalog records the HTTP API and the management tools return.
// Keys keep the order shown below; a key marked "omitted when empty" is left out for
// an empty text, an empty list or false.
//
//   SettingsField: name, kind, description*, required, secret, configurable, default*,
//     format*, choices*, placeholder*, preview*, repeated*, stored, argumentType*,
//     argumentSource*, valueHint*, value*, url*, valueTemplate*, variables*
//   VariableField: name, description*, default*, format*, choices*, required, secret,
//     placeholder*, stored
//   VersionInfo:   version, is_latest, status
//   (* omitted when empty)
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "registry/catalog_entry.h"
#include "registry/settings_schema.h"

namespace qov::registry {

void to_json(nlohmann::ordered_json& out, const VariableField& field);
void to_json(nlohmann::ordered_json& out, const SettingsField& field);
void to_json(nlohmann::ordered_json& out, const VersionInfo& info);

}  // namespace qov::registry
