// The MCP records both sides need.
//
// Definitions the gateway relays (tools, prompts, resources, templates, results, content)
// are `JsonObject`s: their members in original order, each value as its original text, so
// a definition read from one peer is written to another byte for byte (modulo
// whitespace), unknown members included. Only what the layer itself acts on is typed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qov::mcp {

// Newest first. A server answers the client's version when it is listed, else the first.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
const std::vector<std::string_view>& SupportedProtocolVersions();
bool IsSupportedProtocolVersion(std::string_view version);

// An object as ordered members with raw values.
class JsonObject {
 public:
  JsonObject() = default;
  // nullopt when `raw` is not a JSON object.
  static std::optional<JsonObject> Parse(std::string_view raw);

  // The raw value of `key`, or nullopt.
  std::optional<std::string_view> Get(std::string_view key) const;
  // The decoded string value of `key`; empty when absent or not a string.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  // Sets `key` to the raw JSON `value`, in place when present, else at the end; an empty
  // value removes the member.
  JsonObject& Set(std::string_view key, base::json::RawJson value);
  JsonObject& SetString(std::string_view key, std::string_view value) {
    return Set(key, base::json::String(value));
  }

  const std::vector<std::pair<std::string, base::json::RawJson>>& Members() const {
    return members_;
  }
  base::json::RawJson Encode() const;
  void EncodeTo(base::json::Writer& w) const;

 private:
  std::vector<std::pair<std::string, base::json::RawJson>> members_;
};

// Who a peer is ("clientInfo" / "serverInfo").
struct Implementation {
  std::string name;
  std::string version;
  std::string title;
  base::json::RawJson Encode() const;
  static Implementation Parse(std::string_view raw);
};

// What a server advertises. `raw` keeps the object as received (client side).
struct ServerCapabilities {
  bool completions = false;
  bool logging = false;
  bool prompts = false;
  bool prompts_list_changed = false;
  bool resources = false;
  bool resources_subscribe = false;
  bool resources_list_changed = false;
  bool tools = false;
  bool tools_list_changed = false;
  base::json::RawJson raw;
  base::json::RawJson Encode() const;
  static ServerCapabilities Parse(std::string_view raw);
};

struct InitializeParams {
  std::string protocol_version;
  base::json::RawJson capabilities;  // the client's, as sent
  Implementation client_info;
  bool has_client_info = false;
  base::json::RawJson raw;
  static base::Result<InitializeParams> Parse(std::string_view raw);
};

struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  Implementation server_info;
  std::string instructions;
  base::json::RawJson raw;
  static base::Result<InitializeResult> Parse(std::string_view raw);
};

// One page of a list method; `items` are the "tools", "prompts", "resources" or
// "resourceTemplates" entries.
struct ListPage {
  std::vector<JsonObject> items;
  std::string next_cursor;
};

// MCP logging levels, in order of severity.
enum class LogLevel { kDebug, kInfo, kNotice, kWarning, kError, kCritical, kAlert, kEmergency };
std::optional<LogLevel> ParseLogLevel(std::string_view name);
std::string_view LogLevelName(LogLevel level);

// A tool result with one text block.
JsonObject TextResult(std::string_view text, bool is_error = false);
// A tool result's `_meta`: each top-level key with its JSON value, written in ascending
// byte order.
using ResultMeta = std::map<std::string, base::json::RawJson>;
// A tool result with one text block and `_meta` (an empty map gives an empty object).
JsonObject TextResultWithMeta(std::string_view text, const ResultMeta& meta);
// A text content block.
base::json::RawJson TextContent(std::string_view text);

// The four list methods: method name and the result member holding the entries.
struct ListKind {
  std::string_view method;
  std::string_view member;
};
inline constexpr ListKind kListTools{"tools/list", "tools"};
inline constexpr ListKind kListPrompts{"prompts/list", "prompts"};
inline constexpr ListKind kListResources{"resources/list", "resources"};
inline constexpr ListKind kListResourceTemplates{"resources/templates/list", "resourceTemplates"};

// The raw `_meta.progressToken` of request params, or empty.
base::json::RawJson ProgressToken(std::string_view params);

base::Result<ListPage> ParseListPage(std::string_view result, std::string_view member);

}  // namespace qov::mcp
