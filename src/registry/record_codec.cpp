/*
 * Converts registry records between JSON text and the record structs in both directions. For
 * reading, the text is checked for depth and parsed, Decoder walks the document while carrying the
 * path of the current value for its error messages, and FillRawMetas then goes over the original
 * text again to pick up the `_meta` texts. That second pass pairs records with array elements by
 * position, so the decoder must yield one record per element. For writing, ordered JSON objects
 * are built and dumped compactly, and the stored `_meta` text is spliced into the result unparsed.
 */
#include "registry/record_codec.h"

#include "base/format.h"
#include "base/json.h"

namespace qov::registry::internal {

using base::Error;
using base::Fail;
using base::Result;
// The reader of JSON text; `json` is the parsed document.
namespace raw = base::json;

namespace {

// Extends a path by a key: "servers[0]" and "server" give "servers[0].server". At the root the
// path is empty and the key stands alone, without a leading dot.
std::string child(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}
std::string index(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// Does not return, so callers may use the value as the wanted type right after the check. An empty
// path is reported as "value", as in "value: expected object, got array".
[[noreturn]] void wrongType(const std::string& path, std::string_view want, const json& got) {
  std::string where = path.empty() ? "value" : path;
  throw DecodeFailure{where + ": expected " + std::string(want) + ", got " + got.type_name()};
}

}  // namespace

// Null is not an error: callers take the false as "nothing to read" and return a record with its
// defaults. Only kRefuseUnknown looks at `known`, so a decoder that ignores unknown keys may be
// given an empty list.
bool Decoder::Object(const json& v, const std::string& path,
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

// The pointer leads into `obj` and is valid only as long as that is. A key that is present with
// the value null gives a pointer to a null value, not a null pointer, which is why callers test
// for both.
const json* Decoder::Member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void Decoder::Text(const json& obj, std::string_view key, const std::string& path,
                   std::string& out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) wrongType(child(path, key), "string", *v);
  out = v->get<std::string>();
}

void Decoder::boolean(const json& obj, std::string_view key, const std::string& path, bool& out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) wrongType(child(path, key), "boolean", *v);
  out = v->get<bool>();
}

void Decoder::Integer(const json& obj, std::string_view key, const std::string& path,
                      int64_t& out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return;
  // The library counts unsigned numbers as integers too, and parses literals without a minus sign
  // as unsigned. So -5 is taken here, while 5 goes on to the range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return;
  }
  // 9223372036854775807 still fits; one more would not survive the cast to int64_t and falls
  // through to the error.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = int64_t(v->get<uint64_t>());
    return;
  }
  // Fractions end up here as well. The library calls its numeric types all "number", so 1.5 reads
  // "expected integer, got number".
  wrongType(child(path, key), "integer", *v);
}

// Calls each(element, element_path) for every element of an array member.
template <class F>
void Decoder::list(const json& obj, std::string_view key, const std::string& path, F&& each) {
  // An absent or null array is treated like an empty one. Null elements, however, are passed on,
  // and `each` decides what they mean.
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return;
  std::string p = child(path, key);
  if (!v->is_array()) wrongType(p, "array", *v);
  for (size_t i = 0; i < v->size(); ++i) each((*v)[i], index(p, i));
}

void Decoder::texts(const json& obj, std::string_view key, const std::string& path,
                    std::vector<std::string>& out) {
  list(obj, key, path, [&](const json& e, const std::string& p) {
    // A null element becomes an empty string instead of being dropped, so the others keep their
    // places: ["a", null, "b"] gives three entries.
    if (e.is_null()) {
      out.emplace_back();
      return;
    }
    if (!e.is_string()) wrongType(p, "string", e);
    out.push_back(e.get<std::string>());
  });
}

// Reads the fields that variables, key-value inputs and arguments have in common. It does not
// check `o` itself; callers go through Object first.
void Decoder::inputFields(const json& o, const std::string& path, VariableInput& in) const {
  Text(o, "description", path, in.description);
  boolean(o, "isRequired", path, in.is_required);
  Text(o, "format", path, in.format);
  Text(o, "value", path, in.value);
  boolean(o, "isSecret", path, in.is_secret);
  Text(o, "default", path, in.default_);
  Text(o, "placeholder", path, in.placeholder);
  texts(o, "choices", path, in.choices);
}

// Has to name the same keys that inputFields reads. A key read there but missing here would be
// refused under kRefuseUnknown in the records that share these fields.
#define QOV_INPUT_KEYS \
  "description", "isRequired", "format", "value", "isSecret", "default", "placeholder", "choices"

VariableInput Decoder::variableInput(const json& v, const std::string& path) const {
  VariableInput in;
  if (Object(v, path, {QOV_INPUT_KEYS})) inputFields(v, path, in);
  return in;
}

// The keys of this object are data, the variables' names, so they are not compared with a known
// list; only the fields inside each variable are. A variable whose value is null still gets an
// entry, with default fields.
void Decoder::variables(const json& obj, const std::string& path, VariableMap& out) const {
  const json* v = Member(obj, "variables");
  if (!v || v->is_null()) return;
  std::string p = child(path, "variables");
  if (!v->is_object()) wrongType(p, "object", *v);
  for (auto it = v->begin(); it != v->end(); ++it)
    out[it.key()] = variableInput(it.value(), child(p, it.key()));
}

// Serves both headers and environment variables. A null element comes back as a default record,
// which the callers still append.
KeyValueInput Decoder::keyValue(const json& v, const std::string& path) const {
  KeyValueInput kv;
  if (!Object(v, path, {"name", QOV_INPUT_KEYS, "variables"})) return kv;
  Text(v, "name", path, kv.name);
  inputFields(v, path, kv);
  variables(v, path, kv.variables);
  return kv;
}

Argument Decoder::argument(const json& v, const std::string& path) const {
  Argument a;
  if (!Object(v, path, {QOV_INPUT_KEYS, "variables", "type", "name", "valueHint", "isRepeated"}))
    return a;
  inputFields(v, path, a);
  variables(v, path, a.variables);
  Text(v, "type", path, a.type);
  Text(v, "name", path, a.name);
  Text(v, "valueHint", path, a.value_hint);
  boolean(v, "isRepeated", path, a.is_repeated);
  return a;
}
#undef QOV_INPUT_KEYS

void Decoder::headers(const json& obj, const std::string& path,
                      std::vector<RemoteHeader>& out) const {
  list(obj, "headers", path,
       [&](const json& e, const std::string& p) { out.push_back(keyValue(e, p)); });
}

void Decoder::arguments(const json& obj, std::string_view key, const std::string& path,
                        std::vector<Argument>& out) const {
  list(obj, key, path, [&](const json& e, const std::string& p) { out.push_back(argument(e, p)); });
}

Package Decoder::package(const json& v, const std::string& path) const {
  Package pkg;
  if (!Object(
          v, path,
          {"registryType", "identifier", "version", "registryBaseUrl", "runtimeHint", "transport",
           "packageArguments", "runtimeArguments", "environmentVariables", "fileSha256"}))
    return pkg;
  Text(v, "registryType", path, pkg.registry_type);
  Text(v, "identifier", path, pkg.identifier);
  Text(v, "version", path, pkg.version);
  Text(v, "registryBaseUrl", path, pkg.registry_base_url);
  Text(v, "runtimeHint", path, pkg.runtime_hint);
  if (const json* t = Member(v, "transport")) {
    std::string p = child(path, "transport");
    // A null transport leaves the field unset, while an empty object sets it to a transport with
    // default fields. The writer keeps that difference.
    if (Object(*t, p, {"type", "url", "headers"})) {
      PackageTransport tr;
      Text(*t, "type", p, tr.type);
      Text(*t, "url", p, tr.url);
      headers(*t, p, tr.headers);
      pkg.transport = std::move(tr);
    }
  }
  arguments(v, "packageArguments", path, pkg.package_arguments);
  arguments(v, "runtimeArguments", path, pkg.runtime_arguments);
  list(v, "environmentVariables", path, [&](const json& e, const std::string& p) {
    pkg.environment_variables.push_back(keyValue(e, p));
  });
  Text(v, "fileSha256", path, pkg.file_sha256);
  return pkg;
}

Remote Decoder::remote(const json& v, const std::string& path) const {
  Remote r;
  if (!Object(v, path, {"type", "url", "headers", "variables"})) return r;
  Text(v, "type", path, r.type);
  Text(v, "url", path, r.url);
  headers(v, path, r.headers);
  variables(v, path, r.variables);
  return r;
}

ServerJSON Decoder::Server(const json& v, const std::string& path) const {
  ServerJSON s;
  // `_meta` is listed so that kRefuseUnknown accepts it, though its content is not read here.
  if (!Object(v, path, {"name", "version", "title", "description", "packages", "remotes", "_meta"}))
    return s;
  Text(v, "name", path, s.name);
  Text(v, "version", path, s.version);
  Text(v, "title", path, s.title);
  Text(v, "description", path, s.description);
  list(v, "packages", path,
       [&](const json& e, const std::string& p) { s.packages.push_back(package(e, p)); });
  list(v, "remotes", path,
       [&](const json& e, const std::string& p) { s.remotes.push_back(remote(e, p)); });
  return s;
}

ServerResponse Decoder::serverResponse(const json& v, const std::string& path) const {
  ServerResponse r;
  if (!Object(v, path, {"server", "_meta"})) return r;
  if (const json* s = Member(v, "server")) r.server = Server(*s, child(path, "server"));
  // Checks the type only. The text is taken from the source later, because the parsed document no
  // longer holds its original spelling.
  if (const json* m = Member(v, "_meta"); m && !m->is_null() && !m->is_object())
    wrongType(child(path, "_meta"), "object", *m);
  return r;
}

// Appends one record per element, even for a null one. FillRawMetas relies on this to match
// records by index.
std::vector<ServerResponse> Decoder::Servers(const json& obj, const std::string& path) const {
  std::vector<ServerResponse> out;
  list(obj, "servers", path,
       [&](const json& e, const std::string& p) { out.push_back(serverResponse(e, p)); });
  return out;
}

OfficialRegistryMeta Decoder::Official(const json& v) const {
  OfficialRegistryMeta m;
  // The empty path makes errors name the bare key, such as "isLatest: expected boolean, got
  // string".
  if (!Object(v, "", {"status", "publishedAt", "updatedAt", "isLatest"})) return m;
  Text(v, "status", "", m.status);
  Text(v, "publishedAt", "", m.published_at);
  Text(v, "updatedAt", "", m.updated_at);
  boolean(v, "isLatest", "", m.is_latest);
  return m;
}

// --- raw `_meta` texts ----------------------------------------------------------------

std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

void FillRawMetas(std::string_view text, std::vector<ServerResponse>& out) {
  // The mark is removed here because this reader works on the original text, not on the parsed
  // document.
  std::optional<std::string_view> servers = raw::Member(WithoutByteOrderMark(text), "servers");
  if (!servers) return;
  size_t i = 0;
  raw::ForEachElement(*servers, [&](std::string_view item) {
    if (i >= out.size()) return false;
    // The index moves on before the element's kind is looked at, so an element that is not an
    // object still uses up its record. With [null, {...}] the object's texts go to out[1].
    ServerResponse& record = out[i++];
    if (raw::KindOf(item) != raw::Kind::kObject) return true;
    // A null here is the same as no `_meta`: the field stays as it was, and an empty one is
    // written as null by EncodeServerResponse.
    if (auto meta = raw::Member(item, "_meta"); meta && *meta != "null") record.meta = *meta;
    // Unlike the outer one, a null `_meta` inside the server is kept as the text "null", so that
    // writing the record puts the member back.
    if (auto server = raw::Member(item, "server");
        server && raw::KindOf(*server) == raw::Kind::kObject)
      if (auto meta = raw::Member(*server, "_meta")) record.server.meta = *meta;
    return true;
  });
}

// --- parsing ---------------------------------------------------------------------------

std::string ParserMessage(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

Result<json> ParseDocument(std::string_view text) {
  // Comes before the parser, so text that fails the depth check is never built into a document.
  if (Error err = base::json::CheckDepth(text)) return Fail(err);
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Fail(Error::New(ParserMessage(e)));
  }
}

// --- encoding --------------------------------------------------------------------------

std::string Dump(const ojson& o, Handler handler) { return o.dump(-1, ' ', false, handler); }

void PutText(ojson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

void PutBool(ojson& o, const char* key, bool v) {
  if (v) o[key] = true;
}

namespace {

// The ordered object keeps keys in the order of insertion, so the order of these calls is the
// order in the output.
void putInputFields(ojson& o, const VariableInput& in) {
  PutText(o, "description", in.description);
  PutBool(o, "isRequired", in.is_required);
  PutText(o, "format", in.format);
  PutText(o, "value", in.value);
  PutBool(o, "isSecret", in.is_secret);
  PutText(o, "default", in.default_);
  PutText(o, "placeholder", in.placeholder);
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

// The name is written even when empty, whereas the shared fields appear only when set.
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

// Here the name is optional, unlike in keyValueJson, and it follows the shared fields and the
// variables. An empty list writes no key.
void putArguments(ojson& o, const char* key, const std::vector<Argument>& args) {
  if (args.empty()) return;
  ojson a = ojson::array();
  for (const Argument& arg : args) {
    ojson v = ojson::object();
    putInputFields(v, arg);
    putVariables(v, arg.variables);
    PutText(v, "type", arg.type);
    PutText(v, "name", arg.name);
    PutText(v, "valueHint", arg.value_hint);
    PutBool(v, "isRepeated", arg.is_repeated);
    a.push_back(std::move(v));
  }
  o[key] = std::move(a);
}

ojson packageJson(const Package& p) {
  ojson o = ojson::object();
  // These two keys are written even when empty; the optional ones go through PutText.
  o["registryType"] = p.registry_type;
  o["identifier"] = p.identifier;
  PutText(o, "version", p.version);
  PutText(o, "registryBaseUrl", p.registry_base_url);
  PutText(o, "runtimeHint", p.runtime_hint);
  if (p.transport) {
    ojson t = ojson::object();
    // Written even when empty, so a transport that is set but blank becomes {"type":""} and reads
    // back as set.
    t["type"] = p.transport->type;
    PutText(t, "url", p.transport->url);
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
  PutText(o, "fileSha256", p.file_sha256);
  return o;
}

// Leaves `_meta` out, since that is stored as text and not as a JSON value; EncodeServerJSON adds
// it afterwards.
ojson serverJson(const ServerJSON& s) {
  ojson o = ojson::object();
  o["name"] = s.name;
  o["version"] = s.version;
  PutText(o, "title", s.title);
  PutText(o, "description", s.description);
  if (!s.packages.empty()) {
    ojson a = ojson::array();
    for (const auto& p : s.packages) a.push_back(packageJson(p));
    o["packages"] = std::move(a);
  }
  if (!s.remotes.empty()) {
    ojson a = ojson::array();
    for (const auto& r : s.remotes) {
      ojson v = ojson::object();
      PutText(v, "type", r.type);
      v["url"] = r.url;
      putHeaders(v, r.headers);
      putVariables(v, r.variables);
      a.push_back(std::move(v));
    }
    o["remotes"] = std::move(a);
  }
  return o;
}

// Appends `"key":raw` as the last member of the object text `object`.
void appendRawMember(std::string& object, std::string_view key, std::string_view raw) {
  // Needs text that ends in the closing brace, which the compact dump provides. The key is not
  // escaped, so it must not contain characters that JSON would require escaping.
  object.pop_back();  // '}'
  // Only the opening brace is left of an empty object, and then no comma is due: {} becomes
  // {"_meta":{}}, and {"a":1} becomes {"a":1,"_meta":{}}.
  if (object.size() > 1) object.push_back(',');
  object.push_back('"');
  object += key;
  object += "\":";
  object += raw;
  object.push_back('}');
}

}  // namespace

// The handler governs only the dumped fields; with `strict` the dump throws on text that is not
// UTF-8. The `_meta` text is added after the dump and goes out byte for byte.
std::string EncodeServerJSON(const ServerJSON& s, Handler handler) {
  std::string out = Dump(serverJson(s), handler);
  if (!s.meta.empty()) appendRawMember(out, "_meta", s.meta);
  return out;
}

// Both members are written in each case, with null standing for an empty `_meta`. The text is
// joined by hand so that neither raw `_meta` has to be parsed again.
std::string EncodeServerResponse(const ServerResponse& r, Handler handler) {
  std::string out = "{\"server\":";
  out += EncodeServerJSON(r.server, handler);
  out += ",\"_meta\":";
  out += r.meta.empty() ? std::string_view("null") : std::string_view(r.meta);
  out.push_back('}');
  return out;
}

}  // namespace qov::registry::internal
