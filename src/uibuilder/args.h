// Decoding a call's arguments and building the advertised input schemas; included by
// this module's .cpp files only (nlohmann/json is heavy to compile).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/protocol.h"
#include "mcp/server.h"

namespace qov::uibuilder::detail {

// Sorted keys: schemas are written the way a generic map is.
using Json = nlohmann::json;
using TextMap = std::map<std::string, std::string, std::less<>>;

// Whether the call carried an `arguments` member at all.
bool HasArguments(const mcp::ServerRequest& req);

// Reads the parameters of one call. The first problem met is kept as Problem() and
// every later read gives an empty value; unknown keys are ignored. Arguments that are
// absent do not decode (a JSON null decodes as no parameters).
class Arguments {
 public:
  explicit Arguments(const mcp::ServerRequest& req);

  // "" when absent or null.
  std::string Text(const char* key);
  // nullopt when absent or null; the empty text and the empty list are values.
  std::optional<std::string> OptText(const char* key);
  std::optional<std::vector<std::string>> OptTexts(const char* key);
  std::optional<TextMap> OptTextMap(const char* key);

  // Empty when everything read so far decoded.
  const std::string& Problem() const { return problem_; }

 private:
  const Json* member(const char* key, Json::value_t want, const char* want_name);
  void fail(std::string problem);

  Json args_;
  std::string problem_;
};

// Property schemas.
Json TextProperty(std::string_view description);
Json TextListProperty(std::string_view description);
Json TextMapProperty(std::string_view description);
// {"type":"object","properties":...} with "required" only when some are.
Json ObjectSchema(Json properties, const std::vector<std::string>& required = {});
// The MCP tool record: name, description, inputSchema.
mcp::JsonObject ToolRecord(std::string_view name, std::string_view description,
                           const Json& input_schema);

// The JSON text of a list of texts.
std::string TextList(const std::vector<std::string>& texts);

}  // namespace qov::uibuilder::detail
