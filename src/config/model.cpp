/*
 * Builds and renders the values of the configuration record and answers questions about aliases.
 * The Value factories set the type tag together with the member it selects, and CoerceToString
 * reads the tag to choose that member again, calling itself for nested values. BuiltinConfig and
 * the alias functions work from the constant alias lists, so changing a list changes them
 * together.
 */
#include "config/model.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"

namespace qov::config {

std::string_view String(Layer layer) {
  switch (layer) {
    case Layer::kGlobal:
      return "global";
    case Layer::kProject:
      return "project";
    case Layer::kLocal:
      return "local";
  }
  // Only a cast from an unchecked integer gets here: a fault in the caller.
  QOV_UNREACHABLE(fmt::format("unhandled Layer({})", static_cast<int>(layer)));
}

// Like the other factories, sets only the tag and its member. The rest keep their defaults, which
// matters because the defaulted comparison looks at every member, used or not.
Value Value::String(std::string s) {
  Value v;
  v.type = Type::kString;
  v.text = std::move(s);
  return v;
}

Value Value::Integer(int64_t i) {
  Value v;
  v.type = Type::kInteger;
  v.integer = i;
  return v;
}

// A NaN makes the Value unequal even to its own copy, since the comparison uses the double's ==.
Value Value::Float(double d) {
  Value v;
  v.type = Type::kFloat;
  v.number = d;
  return v;
}

Value Value::Boolean(bool b) {
  Value v;
  v.type = Type::kBoolean;
  v.boolean = b;
  return v;
}

// The caller picks kDate, kTime or kDateTime; neither the tag nor the text is checked here.
Value Value::Temporal(Type type, std::string toml_form) {
  Value v;
  v.type = type;
  v.text = std::move(toml_form);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type = Type::kArray;
  v.array = std::move(items);
  return v;
}

Value Value::Table(std::map<std::string, Value> entries) {
  Value v;
  v.type = Type::kTable;
  v.table = std::move(entries);
  return v;
}

std::string CoerceToString(const Value& value) {
  switch (value.type) {
    case Value::Type::kBoolean:
      return value.boolean ? "true" : "false";
    case Value::Type::kInteger:
      return std::to_string(value.integer);
    case Value::Type::kFloat:
      return base::FormatFloat(value.number);
    case Value::Type::kString:
    case Value::Type::kDate:
    case Value::Type::kTime:
    case Value::Type::kDateTime:
      return value.text;
    case Value::Type::kArray: {
      std::string out = "[";
      // Items are joined by one space and texts are not quoted, so the integer 1 and the text "a
      // b" give "[1 a b]" and the item borders cannot be read back.
      for (size_t i = 0; i < value.array.size(); ++i) {
        if (i) out.push_back(' ');
        out += CoerceToString(value.array[i]);
      }
      return out + "]";
    }
    case Value::Type::kTable: {
      std::string out = "map[";
      bool first = true;
      // The map iterates in key order, not file order: b = 2 written before a = 1 gives "map[a:1
      // b:2]".
      for (const auto& [key, item] : value.table) {
        if (!first) out.push_back(' ');
        first = false;
        out += key + ":" + CoerceToString(item);
      }
      return out + "]";
    }
  }
  return {};
}

bool IsReservedAlias(std::string_view alias) {
  return std::find(kReservedAliases.begin(), kReservedAliases.end(), alias) !=
         kReservedAliases.end();
}

bool IsVirtualAlias(std::string_view alias) {
  return std::find(kVirtualAliases.begin(), kVirtualAliases.end(), alias) != kVirtualAliases.end();
}

Config BuiltinConfig() {
  Config config;
  config.version = 1;
  // Makes the map present even before an entry is added; LoadAndMerge dereferences it without a
  // test.
  config.servers.emplace();
  for (std::string_view alias : kVirtualAliases) {
    Server entry;
    entry.enabled = true;
    Tools tools;
    tools.default_ = kToolsEnabled;
    entry.tools = std::move(tools);
    config.servers->emplace(std::string(alias), std::move(entry));
  }
  return config;
}

ReservedAliasPrefix SplitReservedAliasPrefix(std::string_view name) {
  // Only the first "__" splits: "qov__a__b" gives "qov" and "a__b", while "x__qov__a" is not found
  // because "x" is not reserved.
  size_t sep = name.find("__");
  if (sep == std::string_view::npos) return {};
  std::string_view prefix = name.substr(0, sep);
  if (!IsReservedAlias(prefix)) return {};
  // The rest may be empty, as for "qov__", so `found` is what tells a match.
  return {prefix, name.substr(sep + 2), true};
}

}  // namespace qov::config
