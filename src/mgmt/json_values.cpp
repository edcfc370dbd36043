#include "mgmt/json_values.h"

#include "base/format.h"

namespace qov::mgmt::detail {

Json ParseObject(std::string_view text) {
  if (text.empty()) return Json(Json::value_t::discarded);
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return Json(Json::value_t::discarded);
  return parsed;
}

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

config::Value ToValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return config::Value::String(value.get<std::string>());
    case Json::value_t::boolean:
      return config::Value::Boolean(value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return config::Value::Float(value.get<double>());
    case Json::value_t::array: {
      std::vector<config::Value> items;
      for (const Json& item : value)
        if (!item.is_null()) items.push_back(ToValue(item));
      return config::Value::Array(std::move(items));
    }
    case Json::value_t::object: {
      config::ValueTable table;
      for (const auto& [key, item] : value.items())
        if (!item.is_null()) table.insert_or_assign(key, ToValue(item));
      return config::Value::Table(std::move(table));
    }
    default:
      return config::Value::String("");
  }
}

std::string PlainText(const Json& value) {
  if (value.is_null()) return "<nil>";
  return config::CoerceToString(ToValue(value));
}

}  // namespace qov::mgmt::detail
