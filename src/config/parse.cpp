#include "config/parse.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/toml_depth.h"
#include "config/toml_writer.h"

namespace qov::config {

using base::Error;
using base::Quote;

const Error kErrMalformedToml = Error::New("malformed TOML");
const Error kErrVersionRequired = Error::New("version field is required");
const Error kErrUnsupportedVersion = Error::New("unsupported version");
const Error kErrAnalyticsNotGlobal =
    Error::New("analytics section is only valid in the global layer");
const Error kErrUnknownRegistryType = Error::New("unknown registry type");
const Error kErrInvalidRegistryUrl = Error::New("invalid registry URL");
const Error kErrInvalidRegistryUrlScheme = Error::New("invalid registry URL scheme");
const Error kErrDevcatalogPathNotAbsolute =
    Error::New("devcatalog file:// URL path must be absolute");
const Error kErrInvalidServerAlias = Error::New("invalid server alias");
const Error kErrReservedServerAlias = Error::New("reserved server alias");
const Error kErrMutuallyExclusiveFields = Error::New("mutually exclusive fields");
const Error kErrInvalidTransport = Error::New("invalid transport");
const Error kErrInvalidToolsDefault = Error::New("invalid tools default");
const Error kErrToolInMultipleLists = Error::New("tool in multiple override lists");
const Error kErrSettingsUnsupported = Error::New("[settings] is no longer supported");

namespace {

using KeyPath = std::vector<std::string>;

// An error whose text is `text` and that matches `sentinel`.
Error withSentinel(std::string text, const Error& sentinel) {
  return Error::WithCause(std::move(text), sentinel);
}

// --- decoding: TOML tree -> records ---

std::string_view typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string keyPathText(const KeyPath& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    out += TomlKey(path[i]);
  }
  return out;
}

KeyPath child(const KeyPath& path, std::string_view key) {
  KeyPath p = path;
  p.emplace_back(key);
  return p;
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

Value toValue(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return Value::String(n.as_string()->get());
    case toml::node_type::integer:
      return Value::Integer(n.as_integer()->get());
    case toml::node_type::floating_point:
      return Value::Float(n.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value::Boolean(n.as_boolean()->get());
    case toml::node_type::date:
      return Value::Temporal(Value::Type::kDate, streamed(n.as_date()->get()));
    case toml::node_type::time:
      return Value::Temporal(Value::Type::kTime, streamed(n.as_time()->get()));
    case toml::node_type::date_time:
      return Value::Temporal(Value::Type::kDateTime, streamed(n.as_date_time()->get()));
    case toml::node_type::array: {
      std::vector<Value> items;
      for (const toml::node& item : *n.as_array()) items.push_back(toValue(item));
      return Value::Array(std::move(items));
    }
    case toml::node_type::table: {
      ValueTable entries;
      for (auto&& [key, item] : *n.as_table())
        entries.emplace(std::string(key.str()), toValue(item));
      return Value::Table(std::move(entries));
    }
    case toml::node_type::none:
      break;
  }
  return {};
}

// Fills records from a parsed document. Record keys match exactly, else without regard
// to ASCII case; map keys are taken as written; unknown keys are ignored; a value of
// the wrong type is an error that names its key path and position.
class Decoder {
 public:
  Error DecodeConfig(const toml::table& root, Config& c) {
    if (Error err = integer(field(root, "version"), {"version"}, c.version)) return err;
    if (const toml::node* n = field(root, "registries")) {
      const toml::array* items = n->as_array();
      if (!items) return mismatch(*n, {"registries"}, "array");
      c.registries.emplace();
      for (const toml::node& item : *items) {
        const toml::table* t = item.as_table();
        if (!t) return mismatch(item, {"registries"}, "table");
        Registry r;
        if (Error err = text(field(*t, "url"), {"registries", "url"}, r.url)) return err;
        if (Error err = text(field(*t, "type"), {"registries", "type"}, r.type)) return err;
        c.registries->push_back(std::move(r));
      }
    }
    if (const toml::node* n = field(root, "runtime")) {
      const toml::table* t = n->as_table();
      if (!t) return mismatch(*n, {"runtime"}, "table");
      Runtime r;
      if (Error err = text(field(*t, "container"), {"runtime", "container"}, r.container))
        return err;
      c.runtime = std::move(r);
    }
    if (const toml::node* n = field(root, "analytics")) {
      const toml::table* t = n->as_table();
      if (!t) return mismatch(*n, {"analytics"}, "table");
      Analytics a;
      if (Error err = boolean(field(*t, "enabled"), {"analytics", "enabled"}, a.enabled))
        return err;
      c.analytics = a;
    }
    if (const toml::node* n = field(root, "servers")) {
      const toml::table* t = n->as_table();
      if (!t) return mismatch(*n, {"servers"}, "table");
      c.servers.emplace();
      for (auto&& [alias, entry] : *t) {
        const KeyPath at{"servers", std::string(alias.str())};
        const toml::table* st = entry.as_table();
        if (!st) return mismatch(entry, at, "table");
        Server s;
        if (Error err = decodeServer(*st, at, s)) return err;
        c.servers->emplace(std::string(alias.str()), std::move(s));
      }
    }
    return {};
  }

 private:
  static const toml::node* field(const toml::table& t, std::string_view name) {
    if (const toml::node* n = t.get(name)) return n;
    for (auto&& [key, value] : t)
      if (base::EqualFoldAscii(key.str(), name)) return &value;
    return nullptr;
  }

  static Error mismatch(const toml::node& n, const KeyPath& at, std::string_view want) {
    const toml::source_position pos = n.source().begin;
    return base::Errorf("line {}, column {}: {}: expected {}, found {}", pos.line, pos.column,
                        keyPathText(at), want, typeName(n));
  }

  Error decodeServer(const toml::table& t, const KeyPath& at, Server& s) {
    struct TextField {
      std::string_view key;
      std::string* out;
    };
    const TextField texts[] = {{"source", &s.source},      {"version", &s.version},
                               {"registry", &s.registry},  {"command", &s.command},
                               {"image", &s.image},        {"url", &s.url},
                               {"transport", &s.transport}};
    for (const TextField& f : texts)
      if (Error err = text(field(t, f.key), child(at, f.key), *f.out)) return err;
    if (Error err = boolean(field(t, "enabled"), child(at, "enabled"), s.enabled)) return err;
    if (Error err = textList(field(t, "args"), child(at, "args"), s.args)) return err;
    if (Error err = textList(field(t, "volumes"), child(at, "volumes"), s.volumes)) return err;
    if (Error err = textList(field(t, "secrets"), child(at, "secrets"), s.secrets)) return err;
    if (Error err = textMap(field(t, "headers"), child(at, "headers"), s.headers)) return err;
    if (Error err = textMap(field(t, "env"), child(at, "env"), s.env)) return err;
    if (const toml::node* n = field(t, "inputs")) {
      const KeyPath inputs_at = child(at, "inputs");
      const toml::table* it = n->as_table();
      if (!it) return mismatch(*n, inputs_at, "table");
      s.inputs.emplace();
      for (auto&& [name, entry] : *it) {
        const KeyPath input_at = child(inputs_at, name.str());
        const toml::table* et = entry.as_table();
        if (!et) return mismatch(entry, input_at, "table");
        InputConfig input;
        if (const toml::node* v = field(*et, "value")) {
          const toml::value<std::string>* sv = v->as_string();
          if (!sv) return mismatch(*v, child(input_at, "value"), "string");
          input.value = sv->get();
        }
        if (Error err =
                valueTable(field(*et, "variables"), child(input_at, "variables"), input.variables))
          return err;
        s.inputs->emplace(std::string(name.str()), std::move(input));
      }
    }
    if (const toml::node* n = field(t, "remote")) {
      const KeyPath remote_at = child(at, "remote");
      const toml::table* rt = n->as_table();
      if (!rt) return mismatch(*n, remote_at, "table");
      RemoteConfig remote;
      if (Error err =
              valueTable(field(*rt, "variables"), child(remote_at, "variables"), remote.variables))
        return err;
      s.remote = std::move(remote);
    }
    if (const toml::node* n = field(t, "tools")) {
      const KeyPath tools_at = child(at, "tools");
      const toml::table* tt = n->as_table();
      if (!tt) return mismatch(*n, tools_at, "table");
      Tools tools;
      if (Error err = text(field(*tt, "default"), child(tools_at, "default"), tools.default_))
        return err;
      if (Error err = textList(field(*tt, "enabled"), child(tools_at, "enabled"), tools.enabled))
        return err;
      if (Error err = textList(field(*tt, "disabled"), child(tools_at, "disabled"), tools.disabled))
        return err;
      s.tools = std::move(tools);
    }
    return {};
  }

  static Error text(const toml::node* n, const KeyPath& at, std::string& out) {
    if (!n) return {};
    const toml::value<std::string>* v = n->as_string();
    if (!v) return mismatch(*n, at, "string");
    out = v->get();
    return {};
  }

  static Error boolean(const toml::node* n, const KeyPath& at, std::optional<bool>& out) {
    if (!n) return {};
    const toml::value<bool>* v = n->as_boolean();
    if (!v) return mismatch(*n, at, "boolean");
    out = v->get();
    return {};
  }

  static Error integer(const toml::node* n, const KeyPath& at, std::optional<int64_t>& out) {
    if (!n) return {};
    const toml::value<int64_t>* v = n->as_integer();
    if (!v) return mismatch(*n, at, "integer");
    out = v->get();
    return {};
  }

  static Error textList(const toml::node* n, const KeyPath& at, std::optional<TextList>& out) {
    if (!n) return {};
    const toml::array* a = n->as_array();
    if (!a) return mismatch(*n, at, "array");
    TextList items;
    for (const toml::node& item : *a) {
      const toml::value<std::string>* v = item.as_string();
      if (!v) return mismatch(item, at, "string");
      items.push_back(v->get());
    }
    out = std::move(items);
    return {};
  }

  static Error textMap(const toml::node* n, const KeyPath& at, std::optional<TextMap>& out) {
    if (!n) return {};
    const toml::table* t = n->as_table();
    if (!t) return mismatch(*n, at, "table");
    TextMap entries;
    for (auto&& [key, item] : *t) {
      const toml::value<std::string>* v = item.as_string();
      if (!v) return mismatch(item, child(at, key.str()), "string");
      entries.emplace(std::string(key.str()), v->get());
    }
    out = std::move(entries);
    return {};
  }

  static Error valueTable(const toml::node* n, const KeyPath& at, std::optional<ValueTable>& out) {
    if (!n) return {};
    const toml::table* t = n->as_table();
    if (!t) return mismatch(*n, at, "table");
    out = std::move(toValue(*n).table);
    return {};
  }
};

// --- the key paths of retired `settings` tables ---

// How many key paths lie strictly below a node (one per key of every table met, through
// arrays of tables).
size_t pathsBelow(const toml::node& n) {
  size_t count = 0;
  if (const toml::table* t = n.as_table()) {
    for (auto&& [key, value] : *t) count += 1 + pathsBelow(value);
  } else if (const toml::array* a = n.as_array()) {
    for (const toml::node& item : *a)
      if (item.is_table()) count += pathsBelow(item);
  }
  return count;
}

// For every servers.<alias>.settings, the fourth part of each key path below it: a key
// that is itself a table is named once for itself and once for every key path inside it.
std::map<std::string, std::vector<std::string>> settingsKeys(const toml::table& root) {
  std::map<std::string, std::vector<std::string>> found;
  const toml::table* servers = root.get_as<toml::table>("servers");
  if (!servers) return found;
  for (auto&& [alias, entry] : *servers) {
    const toml::table* server = entry.as_table();
    if (!server) continue;
    const toml::node* settings = server->get("settings");
    if (!settings) continue;
    auto collect = [&](const toml::table& t) {
      for (auto&& [key, value] : t) {
        auto& names = found[std::string(alias.str())];
        names.insert(names.end(), 1 + pathsBelow(value), std::string(key.str()));
      }
    };
    if (const toml::table* t = settings->as_table()) {
      collect(*t);
    } else if (const toml::array* a = settings->as_array()) {
      for (const toml::node& item : *a)
        if (const toml::table* t = item.as_table()) collect(*t);
    }
  }
  return found;
}

Error validateNoSettingsTables(const Config& c,
                               const std::map<std::string, std::vector<std::string>>& keys,
                               std::string_view path) {
  std::vector<std::string> lines;
  for (auto [alias, names] : keys) {  // a copy, to sort
    if (names.empty()) continue;
    std::sort(names.begin(), names.end());
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) joined += ", ";
      joined += names[i];
    }
    bool catalog = false;
    if (c.servers) {
      auto it = c.servers->find(alias);
      catalog = it != c.servers->end() && !it->second.source.empty();
    }
    std::string hint = catalog
                           ? fmt::format(
                                 "use [servers.{0}.inputs.<name>] for registry-declared values, or "
                                 "[servers.{0}.env] for ad-hoc environment variables",
                                 alias)
                           : fmt::format(
                                 "use [servers.{0}.env] for environment variables, or "
                                 "[servers.{0}.inputs.<name>] for registry-declared values",
                                 alias);
    lines.push_back(fmt::format("server {}: {} (keys: {}); {}", Quote(alias),
                                kErrSettingsUnsupported.Message(), joined, hint));
  }
  if (lines.empty()) return {};
  std::string text = std::string(path) + ": ";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text.push_back('\n');
    text += lines[i];
  }
  return withSentinel(std::move(text), kErrSettingsUnsupported);
}

// --- validation ---

// %q of one character: single quotes, with the escapes of a quoted text.
std::string quoteRune(char32_t rune) {
  std::string utf8;
  if (rune < 0x80) {
    utf8.push_back(char(rune));
  } else if (rune < 0x800) {
    utf8.push_back(char(0xC0 | (rune >> 6)));
    utf8.push_back(char(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    utf8.push_back(char(0xE0 | (rune >> 12)));
    utf8.push_back(char(0x80 | ((rune >> 6) & 0x3F)));
    utf8.push_back(char(0x80 | (rune & 0x3F)));
  } else {
    utf8.push_back(char(0xF0 | (rune >> 18)));
    utf8.push_back(char(0x80 | ((rune >> 12) & 0x3F)));
    utf8.push_back(char(0x80 | ((rune >> 6) & 0x3F)));
    utf8.push_back(char(0x80 | (rune & 0x3F)));
  }
  std::string inner = Quote(utf8);
  inner = inner.substr(1, inner.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "'" + inner + "'";
}

bool aliasChar(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

Error validateAlias(std::string_view alias, std::string_view path) {
  return base::Wrap(ValidateAlias(alias), path);
}

Error validateRegistryUrl(const std::string& url, const std::string& type, std::string_view path) {
  base::Result<base::Url> parsed = base::ParseUrl(url);
  if (!parsed) {
    return Error::WithCauses(
        fmt::format("{}: {}: registry {}: {}", path, kErrInvalidRegistryUrl.Message(), Quote(url),
                    parsed.error().Message()),
        {kErrInvalidRegistryUrl, parsed.error()});
  }
  const std::string& scheme = parsed->scheme;
  std::string_view kind = type.empty() ? kRegistryTypeMcp : std::string_view(type);
  if (kind == kRegistryTypeMcp) {
    if (scheme != "http" && scheme != "https")
      return withSentinel(
          fmt::format("{}: {}: registry {} has type {} with scheme {} (expected \"http\" or "
                      "\"https\")",
                      path, kErrInvalidRegistryUrlScheme.Message(), Quote(url),
                      Quote(kRegistryTypeMcp), Quote(scheme)),
          kErrInvalidRegistryUrlScheme);
    return {};
  }
  if (scheme != "file")
    return withSentinel(
        fmt::format("{}: {}: registry {} has type {} with scheme {} (expected \"file\")", path,
                    kErrInvalidRegistryUrlScheme.Message(), Quote(url),
                    Quote(kRegistryTypeDevcatalog), Quote(scheme)),
        kErrInvalidRegistryUrlScheme);
  const bool host_ok = parsed->host.empty() || parsed->host == "localhost";
  if (!host_ok || parsed->path.empty() || parsed->path.front() != '/')
    return withSentinel(fmt::format("{}: {}: registry {}", path,
                                    kErrDevcatalogPathNotAbsolute.Message(), Quote(url)),
                        kErrDevcatalogPathNotAbsolute);
  return {};
}

Error validateRegistries(const std::vector<Registry>& registries, std::string_view path) {
  for (const Registry& r : registries) {
    if (!r.type.empty() && r.type != kRegistryTypeMcp && r.type != kRegistryTypeDevcatalog)
      return withSentinel(
          fmt::format("{}: {}: registry {} has type {} (expected {} or {})", path,
                      kErrUnknownRegistryType.Message(), Quote(r.url), Quote(r.type),
                      Quote(kRegistryTypeMcp), Quote(kRegistryTypeDevcatalog)),
          kErrUnknownRegistryType);
    if (Error err = validateRegistryUrl(r.url, r.type, path)) return err;
  }
  return {};
}

Error validateTools(std::string_view alias, const Tools& tools, std::string_view path) {
  if (!tools.default_.empty() && tools.default_ != kToolsEnabled &&
      tools.default_ != kToolsDisabled)
    return withSentinel(
        fmt::format("{}: server {}: tools.default = {}: {} (must be \"enabled\" or \"disabled\")",
                    path, Quote(alias), Quote(tools.default_), kErrInvalidToolsDefault.Message()),
        kErrInvalidToolsDefault);
  std::map<std::string_view, std::string_view> first_list;
  const std::pair<std::string_view, const std::optional<TextList>*> lists[] = {
      {"enabled", &tools.enabled}, {"disabled", &tools.disabled}};
  for (const auto& [list_name, list] : lists) {
    if (!*list) continue;
    for (const std::string& tool : **list) {
      auto [it, inserted] = first_list.emplace(tool, list_name);
      if (!inserted)
        return withSentinel(fmt::format("{}: server {}: tool {} appears in both tools.{} and "
                                        "tools.{}: {}",
                                        path, Quote(alias), Quote(tool), it->second, list_name,
                                        kErrToolInMultipleLists.Message()),
                            kErrToolInMultipleLists);
    }
  }
  return {};
}

Error validateServer(std::string_view alias, const Server& s, std::string_view path) {
  auto exclusive = [&](std::string_view what) {
    return withSentinel(fmt::format("{}: server {}: {}: {}", path, Quote(alias), what,
                                    kErrMutuallyExclusiveFields.Message()),
                        kErrMutuallyExclusiveFields);
  };
  if (!s.source.empty()) {
    std::string set;
    for (auto [name, value] :
         {std::pair<std::string_view, const std::string*>{"command", &s.command},
          {"image", &s.image},
          {"url", &s.url}}) {
      if (value->empty()) continue;
      if (!set.empty()) set += ", ";
      set += name;
    }
    if (!set.empty()) return exclusive("source with " + set);
  } else if (!s.url.empty()) {
    if (!s.command.empty()) return exclusive("url with command");
    if (!s.image.empty()) return exclusive("url with image");
  }
  if (!s.transport.empty()) {
    if (s.url.empty()) return exclusive("transport without url");
    if (s.transport != kTransportSse && s.transport != kTransportStreamableHttp)
      return withSentinel(
          fmt::format("{}: server {}: transport = {}: {} (must be \"sse\" or \"streamable-http\")",
                      path, Quote(alias), Quote(s.transport), kErrInvalidTransport.Message()),
          kErrInvalidTransport);
  }
  if (s.tools) return validateTools(alias, *s.tools, path);
  return {};
}

// An entry that only switches a built-in server on or off.
bool isVirtualServerEntry(std::string_view alias, const Server& s) {
  if (!IsVirtualAlias(alias)) return false;
  auto empty_list = [](const std::optional<TextList>& l) { return !l || l->empty(); };
  auto empty_map = [](const auto& m) { return !m || m->empty(); };
  return s.source.empty() && s.version.empty() && s.command.empty() && s.image.empty() &&
         s.url.empty() && s.transport.empty() && empty_list(s.args) && empty_list(s.volumes) &&
         empty_list(s.secrets) && empty_map(s.headers) && empty_map(s.env) && empty_map(s.inputs) &&
         !s.remote && !s.tools;
}

Error validate(const Config& c, const std::map<std::string, std::vector<std::string>>& settings,
               Layer layer, std::string_view path) {
  if (!c.version) return base::Wrap(kErrVersionRequired, path);
  if (*c.version != 1)
    return withSentinel(
        fmt::format("{}: {}: {} (expected 1)", path, kErrUnsupportedVersion.Message(), *c.version),
        kErrUnsupportedVersion);
  if (Error err = validateNoSettingsTables(c, settings, path)) return err;
  if (c.analytics && layer != Layer::kGlobal)
    return withSentinel(
        fmt::format("{}: {}, not {}", path, kErrAnalyticsNotGlobal.Message(), String(layer)),
        kErrAnalyticsNotGlobal);
  if (c.registries)
    if (Error err = validateRegistries(*c.registries, path)) return err;
  if (c.servers) {
    for (const auto& [alias, server] : *c.servers) {
      if (isVirtualServerEntry(alias, server)) continue;
      if (Error err = validateAlias(alias, path)) return err;
      if (Error err = validateServer(alias, server, path)) return err;
    }
  }
  return {};
}

}  // namespace

Error ValidateAlias(std::string_view alias) {
  if (alias.empty())
    return withSentinel(kErrInvalidServerAlias.Message() + ": must not be empty",
                        kErrInvalidServerAlias);
  // An alias becomes a prefix of every tool name, a path segment and a file name: long
  // ones would be cut or refused further down.
  if (alias.size() > kMaxAliasLength)
    return withSentinel(fmt::format("{}: must be at most {} characters long, got {}",
                                    kErrInvalidServerAlias.Message(), kMaxAliasLength,
                                    alias.size()),
                        kErrInvalidServerAlias);
  if (alias.find("__") != std::string_view::npos)
    return withSentinel(fmt::format("{}: {} must not contain \"__\"",
                                    kErrInvalidServerAlias.Message(), Quote(alias)),
                        kErrInvalidServerAlias);
  if (IsReservedAlias(alias))
    return withSentinel(fmt::format("{}: {}", kErrReservedServerAlias.Message(), Quote(alias)),
                        kErrReservedServerAlias);
  for (size_t i = 0; i < alias.size();) {
    auto [rune, size] = base::DecodeRune(alias, i);
    if (!aliasChar(rune))
      return withSentinel(
          fmt::format("{}: {} contains invalid character {} (must be alphanumeric, dash, or "
                      "underscore)",
                      kErrInvalidServerAlias.Message(), Quote(alias), quoteRune(rune)),
          kErrInvalidServerAlias);
    i += size;
  }
  return {};
}

base::Result<Config> Parse(std::string_view data, std::string_view path, Layer layer) {
  if (Error deep = CheckTomlDepth(data))
    return base::Fail(Error::WithCauses(
        fmt::format("{}: {}: {}", path, kErrMalformedToml.Message(), deep.Message()),
        {kErrMalformedToml, deep}));
  toml::table root;
  try {
    root = toml::parse(data, path);
  } catch (const toml::parse_error& e) {
    const toml::source_position pos = e.source().begin;
    Error decoder = base::Errorf("line {}, column {}: {}", pos.line, pos.column, e.description());
    return base::Fail(Error::WithCauses(
        fmt::format("{}: {}: {}", path, kErrMalformedToml.Message(), decoder.Message()),
        {kErrMalformedToml, decoder}));
  }
  Config config;
  if (Error decoder = Decoder().DecodeConfig(root, config))
    return base::Fail(Error::WithCauses(
        fmt::format("{}: {}: {}", path, kErrMalformedToml.Message(), decoder.Message()),
        {kErrMalformedToml, decoder}));
  if (Error err = validate(config, settingsKeys(root), layer, path)) return base::Fail(err);
  return config;
}

}  // namespace qov::config
