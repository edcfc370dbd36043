// JSON values as the management code edits them; included by this module's .cpp files
// only (nlohmann/json is heavy to compile).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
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

// The `arguments` object of a tools/call request's params; an absent or null member gives
// an empty object. Errors name what is wrong, for "invalid parameters: %s".
base::Result<Json> DecodeArguments(std::string_view params);
// Member `key` of `args`: null for an absent or null member (callers treat both as
// absent). A present value of another type than `want` fails as "<key>: expected a
// <want>, got <type>".
base::Result<const Json*> OptionalMember(const Json& args, const char* key, Json::value_t want);
// A string member; the empty text when absent or null.
base::Result<std::string> StringMember(const Json& args, const char* key);
// The string argument `key` of a tools/call request whose tool takes only that one (the
// server a tool acts on): DecodeArguments, then StringMember.
base::Result<std::string> StringArgument(std::string_view params, const char* key);

}  // namespace qov::mgmt::detail
