/*
 * Decodes a tool call's arguments and builds the JSON schemas that advertise them. The constructor
 * turns the raw arguments text into an object, and the typed readers then fetch members through
 * one shared check. A failure is remembered and empties the object, so a caller can read every
 * field in a row and look at Problem() once at the end.
 */
#include "uibuilder/args.h"

#include <fmt/core.h>

#include "base/json.h"

namespace qov::uibuilder::detail {

namespace {

// Params that do not parse and params without the member both give nullopt. The text is copied out
// because `params` ends with this function.
std::optional<std::string> rawArguments(const mcp::ServerRequest& req) {
  std::optional<mcp::JsonObject> params = mcp::JsonObject::Parse(req.params);
  if (!params) return std::nullopt;
  std::optional<std::string_view> raw = params->Get("arguments");
  if (!raw) return std::nullopt;
  return std::string(*raw);
}

std::string typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // The library keeps signed, unsigned and floating numbers as separate types; all are reported
    // as one.
    default:
      return "number";
  }
}

}  // namespace

bool HasArguments(const mcp::ServerRequest& req) { return rawArguments(req).has_value(); }

Arguments::Arguments(const mcp::ServerRequest& req) {
  std::optional<std::string> raw = rawArguments(req);
  if (!raw) {
    fail("no arguments were sent (unexpected end of JSON input)");
    return;
  }
  // Runs on the raw text before parsing, so nesting it rejects is never built into a tree.
  if (base::Error err = base::json::CheckDepth(*raw)) {
    fail("arguments: " + err.Message());
  } else if (args_ = Json::parse(*raw, nullptr, /*allow_exceptions=*/false); args_.is_discarded()) {
    fail("arguments are not valid JSON");
  } else if (args_.is_null()) {
    args_ = Json::object();
  } else if (!args_.is_object()) {
    fail(fmt::format("arguments must be an object, got {}", typeName(args_)));
  }
}

// Keeps the first problem only. Replacing args_ destroys the old tree, so pointers from member()
// and references into it die here; callers format their message beforehand and return at once.
void Arguments::fail(std::string problem) {
  if (problem_.empty()) problem_ = std::move(problem);
  args_ = Json::object();
}

// Null means an earlier problem, an absent or null member, or a wrong type, and only the last
// records a new problem. Reading {"name": 5} as text leaves "name: expected a string, got number".
// A missing required member is therefore for the caller to notice.
const Json* Arguments::member(const char* key, Json::value_t want, const char* want_name) {
  if (!problem_.empty()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  if (it->type() != want) {
    fail(fmt::format("{}: expected {}, got {}", key, want_name, typeName(*it)));
    return nullptr;
  }
  return &*it;
}

std::string Arguments::Text(const char* key) { return OptText(key).value_or(""); }

std::optional<std::string> Arguments::OptText(const char* key) {
  const Json* value = member(key, Json::value_t::string, "a string");
  if (!value) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::vector<std::string>> Arguments::OptTexts(const char* key) {
  const Json* value = member(key, Json::value_t::array, "an array of strings");
  if (!value) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    if (!item.is_string()) {
      // For key "tags" and ["a", 7] the problem reads "tags[1]: expected a string, got number",
      // and the "a" already collected is dropped. A null item fails as well, unlike a null member.
      fail(fmt::format("{}[{}]: expected a string, got {}", key, i, typeName(item)));
      return std::nullopt;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<TextMap> Arguments::OptTextMap(const char* key) {
  const Json* value = member(key, Json::value_t::object, "an object of strings");
  if (!value) return std::nullopt;
  TextMap out;
  for (const auto& [name, item] : value->items()) {
    if (!item.is_string()) {
      fail(fmt::format("{}.{}: expected a string, got {}", key, name, typeName(item)));
      return std::nullopt;
    }
    out[name] = item.get<std::string>();
  }
  return out;
}

Json TextProperty(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

Json TextListProperty(std::string_view description) {
  // The doubled braces around the items schema matter: a single {"type", "string"} would become a
  // two-element array instead of an object.
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

Json TextMapProperty(std::string_view description) {
  return {{"type", "object"},
          {"additionalProperties", {{"type", "string"}}},
          {"description", description}};
}

Json ObjectSchema(Json properties, const std::vector<std::string>& required) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

mcp::JsonObject ToolRecord(std::string_view name, std::string_view description,
                           const Json& input_schema) {
  mcp::JsonObject tool;
  // The schema goes in as JSON text. The replace handler swaps invalid UTF-8 for U+FFFD, where the
  // default handler would throw.
  tool.SetString("name", name)
      .SetString("description", description)
      .Set("inputSchema", input_schema.dump(-1, ' ', false, Json::error_handler_t::replace));
  return tool;
}

std::string TextList(const std::vector<std::string>& texts) {
  base::json::Writer w;
  w.BeginArray();
  for (const std::string& text : texts) w.String(text);
  w.EndArray();
  return w.Take();
}

}  // namespace qov::uibuilder::detail
