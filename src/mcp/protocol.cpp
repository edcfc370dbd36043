/*
 * Turns the protocol's JSON records into typed structs and back. JsonObject is the base: the
 * parsers split raw text into ordered members with it, pick out the fields they need, and in the
 * handshake and capability records also keep the trimmed original in raw. Writing goes through a
 * json Writer, with values that are already JSON copied in as they are. Optional fields of the
 * wrong type mostly read as empty or false, while a missing protocol version or a malformed list
 * is an error.
 */
#include "mcp/protocol.h"

#include <algorithm>
#include <array>

namespace qov::mcp {

const std::vector<std::string_view>& SupportedProtocolVersions() {
  // The order matters to callers: initialize in the server offers the front entry to a client
  // whose version is not listed, so a new version belongs at the front.
  static const std::vector<std::string_view> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                          "2024-11-05"};
  return kVersions;
}

bool IsSupportedProtocolVersion(std::string_view version) {
  const auto& all = SupportedProtocolVersions();
  return std::find(all.begin(), all.end(), version) != all.end();
}

std::optional<JsonObject> JsonObject::Parse(std::string_view raw) {
  JsonObject obj;
  // For example {"a":1,"b":2,"a":3} becomes a=3, b=2. The Has check makes parsing quadratic in the
  // number of members, which suits small objects.
  bool ok = base::json::ForEachMember(raw, [&](std::string_view key, std::string_view value) {
    // A repeated key keeps its first position and its last value, as readers see it.
    if (obj.Has(key)) {
      obj.Set(key, base::json::RawJson(value));
    } else {
      obj.members_.emplace_back(std::string(key), base::json::RawJson(value));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return obj;
}

// The view points into this object's own storage, so it must not be used after a later Set or
// after the object is gone.
std::optional<std::string_view> JsonObject::Get(std::string_view key) const {
  for (const auto& [k, v] : members_)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

std::string JsonObject::GetString(std::string_view key) const {
  auto v = Get(key);
  if (!v) return {};
  return base::json::AsString(*v).value_or(std::string());
}

bool JsonObject::GetBool(std::string_view key) const {
  auto v = Get(key);
  return v && base::json::AsBool(*v).value_or(false);
}

JsonObject& JsonObject::Set(std::string_view key, base::json::RawJson value) {
  auto it =
      std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == key; });
  // Erasing shifts later members down and keeps their order, so the encoded text changes just by
  // the removed member.
  if (value.empty()) {
    if (it != members_.end()) members_.erase(it);
  } else if (it != members_.end()) {
    it->second = std::move(value);
  } else {
    members_.emplace_back(std::string(key), std::move(value));
  }
  return *this;
}

void JsonObject::EncodeTo(base::json::Writer& w) const {
  w.BeginObject();
  for (const auto& [k, v] : members_) w.RawMember(k, v);
  w.EndObject();
}

base::json::RawJson JsonObject::Encode() const {
  base::json::Writer w;
  EncodeTo(w);
  return w.Take();
}

// Name and version are written even when empty, while an empty title is left out.
base::json::RawJson Implementation::Encode() const {
  base::json::Writer w;
  w.BeginObject().Member("name", name);
  if (!title.empty()) w.Member("title", title);
  w.Member("version", version);
  return w.EndObject().Take();
}

Implementation Implementation::Parse(std::string_view raw) {
  Implementation out;
  // Text that is not an object leaves the three fields empty and reports no error, so a bad
  // identity does not fail a handshake.
  if (auto obj = JsonObject::Parse(raw)) {
    out.name = obj->GetString("name");
    out.version = obj->GetString("version");
    out.title = obj->GetString("title");
  }
  return out;
}

// A sub-flag is written only inside its enabled parent: resources_subscribe without resources
// produces nothing. The raw field is not consulted, so a parsed value encodes to the known flags
// alone.
base::json::RawJson ServerCapabilities::Encode() const {
  base::json::Writer w;
  w.BeginObject();
  if (completions) w.Key("completions").BeginObject().EndObject();
  if (logging) w.Key("logging").BeginObject().EndObject();
  if (prompts) {
    w.Key("prompts").BeginObject();
    if (prompts_list_changed) w.Key("listChanged").Bool(true);
    w.EndObject();
  }
  if (resources) {
    w.Key("resources").BeginObject();
    if (resources_subscribe) w.Key("subscribe").Bool(true);
    if (resources_list_changed) w.Key("listChanged").Bool(true);
    w.EndObject();
  }
  if (tools) {
    w.Key("tools").BeginObject();
    if (tools_list_changed) w.Key("listChanged").Bool(true);
    w.EndObject();
  }
  return w.EndObject().Take();
}

ServerCapabilities ServerCapabilities::Parse(std::string_view raw) {
  ServerCapabilities caps;
  // Stored before parsing, so the received text is kept even when it turns out not to be an
  // object.
  caps.raw = base::json::RawJson(base::json::Trim(raw));
  auto obj = JsonObject::Parse(raw);
  if (!obj) return caps;
  // Reads a nested boolean, taking a missing parent, a missing key or a non-boolean as false. With
  // present below, {"tools":{}} gives tools true and tools_list_changed false, and
  // {"tools":{"listChanged":true}} sets both.
  auto flag = [](std::optional<std::string_view> v, std::string_view key) {
    if (!v) return false;
    auto m = base::json::Member(*v, key);
    return m && base::json::AsBool(*m).value_or(false);
  };
  auto present = [](std::optional<std::string_view> v) {
    return v && base::json::KindOf(*v) == base::json::Kind::kObject;
  };
  caps.completions = present(obj->Get("completions"));
  caps.logging = present(obj->Get("logging"));
  caps.prompts = present(obj->Get("prompts"));
  caps.prompts_list_changed = flag(obj->Get("prompts"), "listChanged");
  caps.resources = present(obj->Get("resources"));
  caps.resources_subscribe = flag(obj->Get("resources"), "subscribe");
  caps.resources_list_changed = flag(obj->Get("resources"), "listChanged");
  caps.tools = present(obj->Get("tools"));
  caps.tools_list_changed = flag(obj->Get("tools"), "listChanged");
  return caps;
}

base::Result<InitializeParams> InitializeParams::Parse(std::string_view raw) {
  auto obj = JsonObject::Parse(raw);
  if (!obj) return base::Fail(base::Error::New("initialize params must be an object"));
  InitializeParams out;
  out.raw = base::json::RawJson(base::json::Trim(raw));
  auto version = obj->Get("protocolVersion");
  // Decoded here rather than with GetString, which would hide the difference between a wrong type
  // and an empty string. An empty string passes this check and is left to the server's version
  // choice.
  auto version_text = version ? base::json::AsString(*version) : std::nullopt;
  if (!version_text)
    return base::Fail(base::Error::New("initialize params: protocolVersion must be a string"));
  out.protocol_version = std::move(*version_text);
  if (auto caps = obj->Get("capabilities")) out.capabilities = base::json::RawJson(*caps);
  if (auto info = obj->Get("clientInfo")) {
    out.client_info = Implementation::Parse(*info);
    // Lets a caller tell a client that sent an empty clientInfo object from one that sent none or
    // something else.
    out.has_client_info = base::json::KindOf(*info) == base::json::Kind::kObject;
  }
  return out;
}

base::Result<InitializeResult> InitializeResult::Parse(std::string_view raw) {
  auto obj = JsonObject::Parse(raw);
  if (!obj) return base::Fail(base::Error::New("initialize result must be an object"));
  InitializeResult out;
  out.raw = base::json::RawJson(base::json::Trim(raw));
  // Unlike the params parser, this treats absent, non-string and empty alike, and the check below
  // rejects them all.
  out.protocol_version = obj->GetString("protocolVersion");
  if (out.protocol_version.empty())
    return base::Fail(base::Error::New("initialize result: protocolVersion missing"));
  if (auto caps = obj->Get("capabilities")) out.capabilities = ServerCapabilities::Parse(*caps);
  if (auto info = obj->Get("serverInfo")) out.server_info = Implementation::Parse(*info);
  out.instructions = obj->GetString("instructions");
  return out;
}

namespace {
// The position in this array is the numeric value of the LogLevel, so both orders must change
// together. "warning" is at index 3 and so maps to kWarning.
constexpr std::array<std::string_view, 8> kLevelNames = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
}

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  for (size_t i = 0; i < kLevelNames.size(); ++i)
    if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
  return std::nullopt;
}

// Indexes without a range check, so the level must be one of the declared enumerators.
std::string_view LogLevelName(LogLevel level) { return kLevelNames[static_cast<size_t>(level)]; }

base::json::RawJson TextContent(std::string_view text) {
  base::json::Writer w;
  return w.BeginObject().Member("type", "text").Member("text", text).EndObject().Take();
}

JsonObject TextResult(std::string_view text, bool is_error) {
  JsonObject out;
  // The content member is an array even for one block: the text hi gives
  // [{"type":"text","text":"hi"}].
  out.Set("content", "[" + TextContent(text) + "]");
  // Left out on success, where GetBool reads the absent member as false.
  if (is_error) out.Set("isError", "true");
  return out;
}

JsonObject TextResultWithMeta(std::string_view text, const ResultMeta& meta) {
  JsonObject out = TextResult(text);
  base::json::Writer w;
  w.BeginObject();
  // Values are copied in unescaped, so each must already be a complete JSON value.
  for (const auto& [key, value] : meta) w.RawMember(key, value);
  w.EndObject();
  out.Set("_meta", w.Take());
  return out;
}

// The token stays raw because it may be a number or a string: 7 and "7" are different tokens, and
// NotifyProgress writes back exactly what was taken here.
base::json::RawJson ProgressToken(std::string_view params) {
  auto meta = base::json::Member(params, "_meta");
  if (!meta) return {};
  auto token = base::json::Member(*meta, "progressToken");
  return token ? base::json::RawJson(base::json::Trim(*token)) : base::json::RawJson();
}

base::Result<ListPage> ParseListPage(std::string_view result, std::string_view member) {
  auto obj = JsonObject::Parse(result);
  if (!obj) return base::Fail(base::Error::New("list result must be an object"));
  ListPage page;
  // A result without the member is an empty page, not an error.
  if (auto items = obj->Get(member)) {
    // Records that an element was not an object, so rejection does not depend on what
    // ForEachElement returns when its callback stops it early. A malformed array is caught through
    // ok.
    bool bad = false;
    bool ok = base::json::ForEachElement(*items, [&](std::string_view item) {
      auto entry = JsonObject::Parse(item);
      if (!entry) {
        bad = true;
        return false;
      }
      page.items.push_back(std::move(*entry));
      return true;
    });
    if (!ok || bad)
      return base::Fail(base::Errorf("list result: {} must be an array of objects", member));
  }
  page.next_cursor = obj->GetString("nextCursor");
  return page;
}

}  // namespace qov::mcp
