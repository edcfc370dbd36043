/*
 * Parses JSON text, converts it to config values or plain text, and reads typed arguments out of a
 * tools/call request. For arguments, DecodeArguments cuts out and parses the object,
 * OptionalMember finds a key and checks its type, and StringMember and StringArgument build on
 * those two. Bad input comes back as a discarded value or a failed Result. The functions share no
 * state; a pointer from OptionalMember depends on the Json it was read from.
 */
#include "mgmt/json_values.h"

#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "base/json_tree.h"

namespace qov::mgmt::detail {

Json ParseObject(std::string_view text) {
  // A discarded value is not a null: is_null() is false for it, so callers have to test
  // is_discarded() or is_object().
  if (text.empty()) return Json(Json::value_t::discarded);
  Json parsed = base::json::ParseOrDiscard<Json>(text);
  // A failed parse is discarded and so is no object either; broken text and a valid `[1]` both end
  // here.
  if (!parsed.is_object()) return Json(Json::value_t::discarded);
  return parsed;
}

std::string Dump(const Json& value) {
  // Indent -1 gives a single line. The replace handler matters because the default one throws on
  // invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

config::Value ToValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return config::Value::String(value.get<std::string>());
    case Json::value_t::boolean:
      return config::Value::Boolean(value.get<bool>());
    // The parser stores 8080 as unsigned, -5 as integer and 0.5 as float, so all three tags are
    // needed. A double is exact for whole numbers up to 2^53; 9007199254740993 becomes
    // 9007199254740992.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return config::Value::Float(value.get<double>());
    case Json::value_t::array: {
      std::vector<config::Value> items;
      // Dropping a null shifts what follows: [1, null, 2] becomes a list of two, 1.0 and 2.0.
      for (const Json& item : value)
        if (!item.is_null()) items.push_back(ToValue(item));
      return config::Value::Array(std::move(items));
    }
    case Json::value_t::object: {
      config::ValueTable table;
      // Nulls are dropped at each level, but the object around them stays: {"a":{"b":null}} gives
      // `a` as an empty table.
      for (const auto& [key, item] : value.items())
        if (!item.is_null()) table.insert_or_assign(key, ToValue(item));
      return config::Value::Table(std::move(table));
    }
    // Reached by a null passed in directly, as the loops above drop nested ones, and by binary or
    // discarded values.
    default:
      return config::Value::String("");
  }
}

std::string PlainText(const Json& value) {
  // Must come before ToValue, which turns a null into a string value and so loses the difference.
  if (value.is_null()) return "<nil>";
  return config::CoerceToString(ToValue(value));
}

base::Result<Json> DecodeArguments(std::string_view params) {
  Json args = Json::object();
  auto raw = base::json::Member(params, "arguments");
  if (!raw || base::json::IsNull(*raw)) return args;
  // Depth is checked on the raw text, before a tree exists that recursive code such as ToValue
  // would have to walk.
  if (base::Error err = base::json::CheckDepth(*raw))
    return base::Fail(base::Wrap(err, "arguments"));
  // With exceptions off, a syntax error yields a discarded value. It is tested before is_object()
  // so that the message speaks of invalid JSON and not of a wrong type.
  args = Json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return base::Fail(base::Error::New("arguments are not valid JSON"));
  if (!args.is_object())
    return base::Fail(base::Errorf("arguments: expected an object, got {}", args.type_name()));
  return args;
}

namespace {

// Names the wanted type for error messages. The received type is named by type_name(), which calls
// every number "number", so 2.5 for an integer reads "expected an integer, got number".
const char* typeName(Json::value_t type) {
  switch (type) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
      return "integer";
    default:
      return "number";
  }
}

bool hasType(const Json& value, Json::value_t want) {
  if (want == Json::value_t::number_integer) {
    // True for signed and unsigned storage alike; comparing tags would refuse a parsed 20, which
    // is stored as unsigned.
    if (value.is_number_integer()) return true;
    // 20.0 is an integer too; 2.5 is not.
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    // Infinity equals its own trunc, hence the isfinite test. Size is not checked: 1e300 passes as
    // whole, so a caller that narrows the value needs its own range check.
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return value.type() == want;
}

}  // namespace

base::Result<const Json*> OptionalMember(const Json& args, const char* key, Json::value_t want) {
  auto it = args.find(key);
  // A success that holds a null pointer, so callers test the Result first and the pointer second.
  if (it == args.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!hasType(*it, want)) {
    const bool vowel = want == Json::value_t::array || want == Json::value_t::object ||
                       want == Json::value_t::number_integer;
    return base::Fail(base::Errorf("{}: expected {} {}, got {}", key, vowel ? "an" : "a",
                                   typeName(want), it->type_name()));
  }
  // Points into `args`, which must outlive the pointer and stay unmodified, since adding members
  // to an ordered_json can move the existing ones.
  return &*it;
}

base::Result<std::string> StringMember(const Json& args, const char* key) {
  auto member = OptionalMember(args, key, Json::value_t::string);
  if (!member) return base::Fail(member.error());
  // `!member` above tested the Result; `*member` here tests the pointer. The text is copied, which
  // lets StringArgument return it after its own parsed arguments are gone.
  return *member ? (*member)->get<std::string>() : std::string();
}

base::Result<std::string> StringArgument(std::string_view params, const char* key) {
  auto args = DecodeArguments(params);
  if (!args) return base::Fail(args.error());
  return StringMember(*args, key);
}

}  // namespace qov::mgmt::detail
