// JSON values as the management code edits them; included by this module's .cpp files
// only (nlohmann/json is heavy to compile).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/model.h"

namespace qov::mgmt::detail {

using Json = nlohmann::ordered_json;

// The object `text` holds; a discarded value for an empty text, invalid JSON or a value
// that is not an object.
Json ParseObject(std::string_view text);
// Compact JSON text (invalid UTF-8 replaced).
std::string Dump(const Json& value);

// A JSON value as TOML keeps it. A number always becomes a float (clients send numbers
// without telling integers apart); null members and elements are left out.
config::Value ToValue(const Json& value);
// The plain text form of a value: a text unchanged, true/false, a number in its
// shortest form (8080, 0.5, 1e+06), lists and objects as config::CoerceToString
// renders them, null as "<nil>".
std::string PlainText(const Json& value);

}  // namespace qov::mgmt::detail
