#include "registry/records.h"

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace qov::registry {

using base::Error;
using base::Fail;
using base::Result;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------------------
// Decoding. The text is parsed into a DOM first (which validates it); the DOM is then
// mapped onto the records, and the raw `_meta` texts are cut out of the original text.

enum class Keys { kIgnoreUnknown, kRefuseUnknown };

// Thrown inside the decoder only; caught at the entry points below.
struct DecodeFailure {
  std::string message;
};

std::string child(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}
std::string index(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

[[noreturn]] void wrongType(const std::string& path, std::string_view want, const json& got) {
  std::string where = path.empty() ? "value" : path;
  throw DecodeFailure{where + ": expected " + std::string(want) + ", got " + got.type_name()};
}

class Decoder {
 public:
  explicit Decoder(Keys keys) : keys_(keys) {}

  // True for an object (checked against `known` in strict mode), false for null.
  bool object(const json& v, const std::string& path,
              std::initializer_list<std::string_view> known) const {
    if (v.is_null()) return false;
    if (!v.is_object()) wrongType(path, "object", v);
    if (keys_ == Keys::kRefuseUnknown) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        bool found = false;
        for (std::string_view k : known) found = found || it.key() == k;
        if (!found)
          throw DecodeFailure{(path.empty() ? std::string() : path + ": ") + "unknown key " +
                              base::Quote(it.key())};
      }
    }
    return true;
  }

  static const json* member(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }

  static void text(const json& obj, std::string_view key, const std::string& path,
                   std::string& out) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) wrongType(child(path, key), "string", *v);
    out = v->get<std::string>();
  }

  static void boolean(const json& obj, std::string_view key, const std::string& path, bool& out) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) wrongType(child(path, key), "boolean", *v);
    out = v->get<bool>();
  }

  static void integer(const json& obj, std::string_view key, const std::string& path,
                      int64_t& out) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      out = int64_t(v->get<uint64_t>());
      return;
    }
    wrongType(child(path, key), "integer", *v);
  }

  // Calls each(element, element_path) for every element of an array member.
  template <class F>
  static void list(const json& obj, std::string_view key, const std::string& path, F&& each) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return;
    std::string p = child(path, key);
    if (!v->is_array()) wrongType(p, "array", *v);
    for (size_t i = 0; i < v->size(); ++i) each((*v)[i], index(p, i));
  }

  static void texts(const json& obj, std::string_view key, const std::string& path,
                    std::vector<std::string>& out) {
    list(obj, key, path, [&](const json& e, const std::string& p) {
      if (e.is_null()) {
        out.emplace_back();
        return;
      }
      if (!e.is_string()) wrongType(p, "string", e);
      out.push_back(e.get<std::string>());
    });
  }

  void inputFields(const json& o, const std::string& path, VariableInput& in) const {
    text(o, "description", path, in.description);
    boolean(o, "isRequired", path, in.is_required);
    text(o, "format", path, in.format);
    text(o, "value", path, in.value);
    boolean(o, "isSecret", path, in.is_secret);
    text(o, "default", path, in.default_);
    text(o, "placeholder", path, in.placeholder);
    texts(o, "choices", path, in.choices);
  }

#define QOV_INPUT_KEYS \
  "description", "isRequired", "format", "value", "isSecret", "default", "placeholder", "choices"

  VariableInput variableInput(const json& v, const std::string& path) const {
    VariableInput in;
    if (object(v, path, {QOV_INPUT_KEYS})) inputFields(v, path, in);
    return in;
  }

  void variables(const json& obj, const std::string& path, VariableMap& out) const {
    const json* v = member(obj, "variables");
    if (!v || v->is_null()) return;
    std::string p = child(path, "variables");
    if (!v->is_object()) wrongType(p, "object", *v);
    for (auto it = v->begin(); it != v->end(); ++it)
      out[it.key()] = variableInput(it.value(), child(p, it.key()));
  }

  KeyValueInput keyValue(const json& v, const std::string& path) const {
    KeyValueInput kv;
    if (!object(v, path, {"name", QOV_INPUT_KEYS, "variables"})) return kv;
    text(v, "name", path, kv.name);
    inputFields(v, path, kv);
    variables(v, path, kv.variables);
    return kv;
  }

  Argument argument(const json& v, const std::string& path) const {
    Argument a;
    if (!object(v, path, {QOV_INPUT_KEYS, "variables", "type", "name", "valueHint", "isRepeated"}))
      return a;
    inputFields(v, path, a);
    variables(v, path, a.variables);
    text(v, "type", path, a.type);
    text(v, "name", path, a.name);
    text(v, "valueHint", path, a.value_hint);
    boolean(v, "isRepeated", path, a.is_repeated);
    return a;
  }
#undef QOV_INPUT_KEYS

  void headers(const json& obj, const std::string& path, std::vector<RemoteHeader>& out) const {
    list(obj, "headers", path,
         [&](const json& e, const std::string& p) { out.push_back(keyValue(e, p)); });
  }

  void arguments(const json& obj, std::string_view key, const std::string& path,
                 std::vector<Argument>& out) const {
    list(obj, key, path,
         [&](const json& e, const std::string& p) { out.push_back(argument(e, p)); });
  }

  Package package(const json& v, const std::string& path) const {
    Package pkg;
    if (!object(
            v, path,
            {"registryType", "identifier", "version", "registryBaseUrl", "runtimeHint", "transport",
             "packageArguments", "runtimeArguments", "environmentVariables", "fileSha256"}))
      return pkg;
    text(v, "registryType", path, pkg.registry_type);
    text(v, "identifier", path, pkg.identifier);
    text(v, "version", path, pkg.version);
    text(v, "registryBaseUrl", path, pkg.registry_base_url);
    text(v, "runtimeHint", path, pkg.runtime_hint);
    if (const json* t = member(v, "transport")) {
      std::string p = child(path, "transport");
      if (object(*t, p, {"type", "url", "headers"})) {
        PackageTransport tr;
        text(*t, "type", p, tr.type);
        text(*t, "url", p, tr.url);
        headers(*t, p, tr.headers);
        pkg.transport = std::move(tr);
      }
    }
    arguments(v, "packageArguments", path, pkg.package_arguments);
    arguments(v, "runtimeArguments", path, pkg.runtime_arguments);
    list(v, "environmentVariables", path, [&](const json& e, const std::string& p) {
      pkg.environment_variables.push_back(keyValue(e, p));
    });
    text(v, "fileSha256", path, pkg.file_sha256);
    return pkg;
  }

  Remote remote(const json& v, const std::string& path) const {
    Remote r;
    if (!object(v, path, {"type", "url", "headers", "variables"})) return r;
    text(v, "type", path, r.type);
    text(v, "url", path, r.url);
    headers(v, path, r.headers);
    variables(v, path, r.variables);
    return r;
  }

  // `_meta` is free-form: only its presence matters here; the raw text is cut out of the
  // source afterwards.
  ServerJSON server(const json& v, const std::string& path) const {
    ServerJSON s;
    if (!object(v, path,
                {"name", "version", "title", "description", "packages", "remotes", "_meta"}))
      return s;
    text(v, "name", path, s.name);
    text(v, "version", path, s.version);
    text(v, "title", path, s.title);
    text(v, "description", path, s.description);
    list(v, "packages", path,
         [&](const json& e, const std::string& p) { s.packages.push_back(package(e, p)); });
    list(v, "remotes", path,
         [&](const json& e, const std::string& p) { s.remotes.push_back(remote(e, p)); });
    return s;
  }

  ServerResponse serverResponse(const json& v, const std::string& path) const {
    ServerResponse r;
    if (!object(v, path, {"server", "_meta"})) return r;
    if (const json* s = member(v, "server")) r.server = server(*s, child(path, "server"));
    if (const json* m = member(v, "_meta"); m && !m->is_null() && !m->is_object())
      wrongType(child(path, "_meta"), "object", *m);
    return r;
  }

  std::vector<ServerResponse> servers(const json& obj, const std::string& path) const {
    std::vector<ServerResponse> out;
    list(obj, "servers", path,
         [&](const json& e, const std::string& p) { out.push_back(serverResponse(e, p)); });
    return out;
  }

  OfficialRegistryMeta official(const json& v) const {
    OfficialRegistryMeta m;
    if (!object(v, "", {"status", "publishedAt", "updatedAt", "isLatest"})) return m;
    text(v, "status", "", m.status);
    text(v, "publishedAt", "", m.published_at);
    text(v, "updatedAt", "", m.updated_at);
    boolean(v, "isLatest", "", m.is_latest);
    return m;
  }

 private:
  Keys keys_;
};

// Value boundaries in a JSON text that has already been parsed successfully, so every
// structure is known to be well formed. Iterative: nesting depth costs nothing.
class RawCursor {
 public:
  explicit RawCursor(std::string_view text) : t_(text) {}

  // The first value's position (a byte-order mark is skipped, as the parser does).
  size_t Start() const { return ws(t_.starts_with("\xEF\xBB\xBF") ? 3 : 0); }

  std::string_view Span(size_t pos) const { return t_.substr(pos, valueEnd(pos) - pos); }
  bool IsObject(size_t pos) const { return t_[pos] == '{'; }
  bool IsArray(size_t pos) const { return t_[pos] == '['; }

  // The position of the last member named `key` of the object at `pos` (a parser keeps
  // the last of duplicate keys too).
  std::optional<size_t> Member(size_t pos, std::string_view key) const {
    std::optional<size_t> found;
    size_t p = ws(pos + 1);
    if (t_[p] == '}') return found;
    while (true) {
      size_t key_end = stringEnd(p);
      size_t value = ws(ws(key_end) + 1);
      if (decodeKey(t_.substr(p, key_end - p)) == key) found = value;
      p = ws(valueEnd(value));
      if (t_[p] == '}') return found;
      p = ws(p + 1);
    }
  }

  // The positions of the elements of the array at `pos`.
  std::vector<size_t> Items(size_t pos) const {
    std::vector<size_t> out;
    size_t p = ws(pos + 1);
    if (t_[p] == ']') return out;
    while (true) {
      out.push_back(p);
      p = ws(valueEnd(p));
      if (t_[p] == ']') return out;
      p = ws(p + 1);
    }
  }

 private:
  static bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  size_t ws(size_t p) const {
    while (p < t_.size() && isWs(t_[p])) ++p;
    return p;
  }
  size_t stringEnd(size_t p) const {
    for (++p; t_[p] != '"'; ++p)
      if (t_[p] == '\\') ++p;
    return p + 1;
  }
  size_t valueEnd(size_t p) const {
    char c = t_[p];
    if (c == '"') return stringEnd(p);
    if (c == '{' || c == '[') {
      size_t depth = 0;
      while (true) {
        char d = t_[p];
        if (d == '"') {
          p = stringEnd(p);
          continue;
        }
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return p + 1;
        }
        ++p;
      }
    }
    while (p < t_.size() && !isWs(t_[p]) && t_[p] != ',' && t_[p] != '}' && t_[p] != ']') ++p;
    return p;
  }
  static std::string decodeKey(std::string_view token) {
    if (token.find('\\') == std::string_view::npos)
      return std::string(token.substr(1, token.size() - 2));
    return json::parse(token).get<std::string>();
  }

  std::string_view t_;
};

// Copies the raw `_meta` texts of the records of the "servers" array at `servers_pos`
// into `out` (which the decoder filled from the same array, element for element).
void fillMetas(const RawCursor& raw, size_t servers_pos, std::vector<ServerResponse>& out) {
  if (!raw.IsArray(servers_pos)) return;
  std::vector<size_t> items = raw.Items(servers_pos);
  for (size_t i = 0; i < items.size() && i < out.size(); ++i) {
    if (!raw.IsObject(items[i])) continue;
    if (auto m = raw.Member(items[i], "_meta")) {
      std::string_view span = raw.Span(*m);
      if (span != "null") out[i].meta = std::string(span);
    }
    if (auto s = raw.Member(items[i], "server"); s && raw.IsObject(*s))
      if (auto m = raw.Member(*s, "_meta")) out[i].server.meta = std::string(raw.Span(*m));
  }
}

// The parser's message without its "[json.exception....] " tag.
std::string parserMessage(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// Accepts every event: used to ask whether a text starts with one whole JSON value.
struct AcceptAll final : nlohmann::json_sax<json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// True when the text begins with one complete JSON value, whatever follows it.
bool firstValueParses(std::string_view text) {
  AcceptAll sax;
  try {
    return json::sax_parse(text, &sax, json::input_format_t::json, /*strict=*/false);
  } catch (const json::exception&) {
    return false;
  }
}

Result<json> parseDocument(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Fail(Error::New(parserMessage(e)));
  }
}

// --- RFC 3339 times of cache files -------------------------------------------------------

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  size_t p = 19;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    size_t start = ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (p - start < 9) nanos = nanos * 10 + (s[p] - '0');
      ++p;
    }
    if (p == start) return std::nullopt;
    for (size_t n = p - start; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !digits(s, p + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t secs = int64_t(timegm(&tm)) - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// ---------------------------------------------------------------------------------------
// Encoding, keys in the order of the record model; unset fields are left out.

void putText(ojson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putBool(ojson& o, const char* key, bool v) {
  if (v) o[key] = true;
}

void putInputFields(ojson& o, const VariableInput& in) {
  putText(o, "description", in.description);
  putBool(o, "isRequired", in.is_required);
  putText(o, "format", in.format);
  putText(o, "value", in.value);
  putBool(o, "isSecret", in.is_secret);
  putText(o, "default", in.default_);
  putText(o, "placeholder", in.placeholder);
  if (!in.choices.empty()) o["choices"] = in.choices;
}

void putVariables(ojson& o, const VariableMap& vars) {
  if (vars.empty()) return;
  ojson m = ojson::object();
  for (const auto& [name, in] : vars) {
    ojson v = ojson::object();
    putInputFields(v, in);
    m[name] = std::move(v);
  }
  o["variables"] = std::move(m);
}

ojson keyValueJson(const KeyValueInput& kv) {
  ojson o = ojson::object();
  o["name"] = kv.name;
  putInputFields(o, kv);
  putVariables(o, kv.variables);
  return o;
}

void putHeaders(ojson& o, const std::vector<RemoteHeader>& headers) {
  if (headers.empty()) return;
  ojson a = ojson::array();
  for (const auto& h : headers) a.push_back(keyValueJson(h));
  o["headers"] = std::move(a);
}

void putArguments(ojson& o, const char* key, const std::vector<Argument>& args) {
  if (args.empty()) return;
  ojson a = ojson::array();
  for (const Argument& arg : args) {
    ojson v = ojson::object();
    putInputFields(v, arg);
    putVariables(v, arg.variables);
    putText(v, "type", arg.type);
    putText(v, "name", arg.name);
    putText(v, "valueHint", arg.value_hint);
    putBool(v, "isRepeated", arg.is_repeated);
    a.push_back(std::move(v));
  }
  o[key] = std::move(a);
}

ojson packageJson(const Package& p) {
  ojson o = ojson::object();
  o["registryType"] = p.registry_type;
  o["identifier"] = p.identifier;
  putText(o, "version", p.version);
  putText(o, "registryBaseUrl", p.registry_base_url);
  putText(o, "runtimeHint", p.runtime_hint);
  if (p.transport) {
    ojson t = ojson::object();
    t["type"] = p.transport->type;
    putText(t, "url", p.transport->url);
    putHeaders(t, p.transport->headers);
    o["transport"] = std::move(t);
  }
  putArguments(o, "packageArguments", p.package_arguments);
  putArguments(o, "runtimeArguments", p.runtime_arguments);
  if (!p.environment_variables.empty()) {
    ojson a = ojson::array();
    for (const auto& e : p.environment_variables) a.push_back(keyValueJson(e));
    o["environmentVariables"] = std::move(a);
  }
  putText(o, "fileSha256", p.file_sha256);
  return o;
}

ojson serverJson(const ServerJSON& s) {
  ojson o = ojson::object();
  o["name"] = s.name;
  o["version"] = s.version;
  putText(o, "title", s.title);
  putText(o, "description", s.description);
  if (!s.packages.empty()) {
    ojson a = ojson::array();
    for (const auto& p : s.packages) a.push_back(packageJson(p));
    o["packages"] = std::move(a);
  }
  if (!s.remotes.empty()) {
    ojson a = ojson::array();
    for (const auto& r : s.remotes) {
      ojson v = ojson::object();
      putText(v, "type", r.type);
      v["url"] = r.url;
      putHeaders(v, r.headers);
      putVariables(v, r.variables);
      a.push_back(std::move(v));
    }
    o["remotes"] = std::move(a);
  }
  return o;
}

using Handler = json::error_handler_t;

std::string dump(const ojson& o, Handler handler) { return o.dump(-1, ' ', false, handler); }

// Appends `"key":raw` as the last member of the object text `object`.
void appendRawMember(std::string& object, std::string_view key, std::string_view raw) {
  object.pop_back();  // '}'
  if (object.size() > 1) object.push_back(',');
  object.push_back('"');
  object += key;
  object += "\":";
  object += raw;
  object.push_back('}');
}

std::string encodeServerJSON(const ServerJSON& s, Handler handler) {
  std::string out = dump(serverJson(s), handler);
  if (!s.meta.empty()) appendRawMember(out, "_meta", s.meta);
  return out;
}

std::string encodeServerResponse(const ServerResponse& r, Handler handler) {
  std::string out = "{\"server\":";
  out += encodeServerJSON(r.server, handler);
  out += ",\"_meta\":";
  out += r.meta.empty() ? std::string_view("null") : std::string_view(r.meta);
  out.push_back('}');
  return out;
}

}  // namespace

OfficialRegistryMeta OfficialMeta(const ServerResponse& record) {
  if (record.meta.empty()) return {};
  json meta = json::parse(record.meta, nullptr, false);
  if (!meta.is_object()) return {};
  auto it = meta.find(kOfficialMetaKey);
  if (it == meta.end()) return {};
  try {
    return Decoder(Keys::kIgnoreUnknown).official(*it);
  } catch (const DecodeFailure&) {
    return {};
  }
}

std::string NewOfficialMeta(std::string_view status, std::string_view published_at,
                            std::string_view updated_at, bool is_latest) {
  ojson official = ojson::object();
  putText(official, "status", std::string(status));
  putText(official, "publishedAt", std::string(published_at));
  putText(official, "updatedAt", std::string(updated_at));
  putBool(official, "isLatest", is_latest);
  ojson meta = ojson::object();
  meta[std::string(kOfficialMetaKey)] = std::move(official);
  return dump(meta, Handler::replace);
}

void SetOfficialMeta(ServerResponse& record, std::string_view status, std::string_view published_at,
                     std::string_view updated_at, bool is_latest) {
  record.meta = NewOfficialMeta(status, published_at, updated_at, is_latest);
}

Result<ListResponse> ParseListResponse(std::string_view text) {
  Result<json> doc = parseDocument(text);
  if (!doc) return Fail(doc.error());
  ListResponse page;
  try {
    Decoder d(Keys::kIgnoreUnknown);
    if (d.object(*doc, "", {})) {
      page.servers = d.servers(*doc, "");
      if (const json* m = Decoder::member(*doc, "metadata"); m && d.object(*m, "metadata", {})) {
        Decoder::text(*m, "nextCursor", "metadata", page.metadata.next_cursor);
        Decoder::integer(*m, "count", "metadata", page.metadata.count);
      }
    }
  } catch (const DecodeFailure& f) {
    return Fail(Error::New(f.message));
  }
  RawCursor raw(text);
  size_t top = raw.Start();
  if (raw.IsObject(top))
    if (auto s = raw.Member(top, "servers")) fillMetas(raw, *s, page.servers);
  return page;
}

Result<ServerJSON> ParseServerJSON(std::string_view text) {
  Result<json> doc = parseDocument(text);
  if (!doc) return Fail(doc.error());
  ServerJSON server;
  try {
    server = Decoder(Keys::kIgnoreUnknown).server(*doc, "");
  } catch (const DecodeFailure& f) {
    return Fail(Error::New(f.message));
  }
  RawCursor raw(text);
  size_t top = raw.Start();
  if (raw.IsObject(top))
    if (auto m = raw.Member(top, "_meta")) server.meta = std::string(raw.Span(*m));
  return server;
}

Result<CacheFile> DecodeCacheFileStrict(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // A complete first value followed by more text is trailing data, not bad JSON.
    if (firstValueParses(text))
      return Fail(Error::New("registry: unexpected trailing data after cache object"));
    return Fail(Error::New(parserMessage(e)));
  }
  CacheFile file;
  try {
    Decoder d(Keys::kRefuseUnknown);
    if (d.object(doc, "", {"fetched_at", "updated_since", "servers"})) {
      std::string fetched_at;
      Decoder::text(doc, "fetched_at", "", fetched_at);
      if (!fetched_at.empty()) {
        auto t = parseRfc3339(fetched_at);
        if (!t)
          throw DecodeFailure{"fetched_at: " + base::Quote(fetched_at) +
                              " is not an RFC 3339 time"};
        file.fetched_at = *t;
      }
      Decoder::text(doc, "updated_since", "", file.updated_since);
      file.servers = d.servers(doc, "");
    }
  } catch (const DecodeFailure& f) {
    return Fail(Error::New(f.message));
  }
  RawCursor raw(text);
  size_t top = raw.Start();
  if (raw.IsObject(top))
    if (auto s = raw.Member(top, "servers")) fillMetas(raw, *s, file.servers);
  return file;
}

Result<std::string> EncodeCacheFile(const CacheFile& file) {
  try {
    std::string out = "{\"fetched_at\":";
    out += dump(ojson(base::Rfc3339(file.fetched_at, 9, true, true)), Handler::strict);
    out += ",\"updated_since\":";
    out += dump(ojson(file.updated_since), Handler::strict);
    out += ",\"servers\":[";
    for (size_t i = 0; i < file.servers.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += encodeServerResponse(file.servers[i], Handler::strict);
    }
    out += "]}";
    return out;
  } catch (const json::exception& e) {
    return Fail(Error::New(parserMessage(e)));
  }
}

std::string EncodeServerJSON(const ServerJSON& server) {
  return encodeServerJSON(server, Handler::replace);
}

std::string EncodeServerResponse(const ServerResponse& record) {
  return encodeServerResponse(record, Handler::replace);
}

}  // namespace qov::registry
