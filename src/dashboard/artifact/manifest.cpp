/*
 * Checks an artifact `dashboard.json` and converts requirements between JSON text and `Manifest`.
 * The checker walks the raw text from document to entry to config; it decodes one object at a time
 * into a map of raw values and adds findings to a shared list, so a bad entry doesn't keep the
 * others from being checked. Validate then finishes each message with a common closing. Encoding
 * writes fields in a fixed order and leaves out empty ones. Decoding stops at the first error and
 * checks little more than JSON kinds, so it relies on Validate having run for the rest.
 */
#include "dashboard/artifact/manifest.h"

#include <fmt/core.h>
#include <array>
#include <span>

#include "base/check.h"
#include "base/format.h"
#include "config/model.h"
#include "registry/version.h"

namespace qov::dashboard::artifact {

namespace json = base::json;
using base::Quote;

namespace {

// A decoded object: key to raw value, the last of a repeated key winning.
using RawObject = std::map<std::string, std::string_view, std::less<>>;

constexpr std::string_view kClassList = "brimvale, external, or custom";
constexpr std::array<std::string_view, 6> kStringFields = {"binds_to", "provenance", "source",
                                                           "registry", "version",    "note"};
constexpr std::array<std::string_view, 5> kConfigFields = {"command", "args", "url", "image",
                                                           "transport"};
// These are the fields of kConfigFields apart from args, which is an array and has its own check.
// A new string field has to go in both lists: the one above decides which keys are allowed, this
// one which must be strings.
constexpr std::array<std::string_view, 4> kConfigStringFields = {"command", "url", "image",
                                                                 "transport"};
constexpr std::string_view kRemedy =
    " No configuration change of the recipient's resolves this; the remedy is a corrected "
    "export file, and only its exporter can author one.";

// The JSON kind as the checker sees it: only strings, arrays and objects have one.
enum class RawKind { kNone, kString, kArray, kObject };

// Judges by the first character after JSON whitespace, so it tests the kind and not whether the
// text is well formed: a lone `{` already counts as an object. Numbers, booleans, null and blank
// text give kNone, which the callers treat as the wrong kind.
RawKind kindOf(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r'))
    ++i;
  if (i == raw.size()) return RawKind::kNone;
  switch (raw[i]) {
    case '"':
      return RawKind::kString;
    case '[':
      return RawKind::kArray;
    case '{':
      return RawKind::kObject;
    default:
      return RawKind::kNone;
  }
}

bool isString(std::string_view raw) { return kindOf(raw) == RawKind::kString; }

// The members of a well-formed object. The text must already be known to be valid JSON
// or be checked here.
std::optional<RawObject> decodeObject(std::string_view raw) {
  if (json::KindOf(raw) != json::Kind::kObject) return std::nullopt;
  RawObject out;
  bool ok = json::ForEachMember(raw, [&](std::string_view key, std::string_view value) {
    // Assigning, where emplace would keep the first value, is what lets the last of a repeated key
    // win. The stored values are views, so the text behind them must outlive the map.
    out[std::string(key)] = value;
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

bool isEmptyString(std::string_view raw) {
  std::optional<std::string> s = json::AsString(raw);
  return s && s->empty();
}

// Null means that the key is absent; a JSON null gives a pointer to its raw text. The pointer
// leads into the map, so it must not be used after the map is gone.
const std::string_view* find(const RawObject& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

bool present(const RawObject& object, std::string_view key) { return object.contains(key); }

// Two items are joined without a comma, longer lists with one before the conjunction too:
// kConfigFields with "and" gives "command, args, url, image, and transport".
std::string joinList(std::span<const std::string_view> items, std::string_view conjunction) {
  if (items.empty()) return "";
  if (items.size() == 1) return std::string(items[0]);
  if (items.size() == 2) return fmt::format("{} {} {}", items[0], conjunction, items[1]);
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) out.append(items[i]).append(", ");
  out.append(conjunction).append(" ").append(items.back());
  return out;
}

// Holds the findings of a single run. Run moves out_ to its caller, so each document needs a new
// Checker. Findings keep the order in which the checks are made, and entries are visited in key
// order because the decoded objects are sorted maps.
class Checker {
 public:
  std::vector<Diagnostic> Run(std::string_view document);

 private:
  void add(std::string_view entry, std::string field, std::string message) {
    out_.push_back(Diagnostic{std::string(entry), std::move(field), std::move(message)});
  }
  void validateRequired(const RawObject& doc, std::string_view key, std::string_view message,
                        bool empty_counts_as_absent);
  void decimalVersionShape(const RawObject& doc, std::string_view key, std::string_view label);
  void runtimeVersionDiagnostics(const RawObject& doc);
  void validateRequirements(std::string_view raw);
  void validateEntry(const std::string& name, std::string_view raw);
  void reservedAliasDiagnostics(const std::string& name, const std::string& path,
                                const RawObject& entry);
  std::optional<std::string_view> entryProvenance(const std::string& name, const std::string& path,
                                                  const RawObject& entry);
  void unionDiagnostics(const std::string& name, const std::string& path, const RawObject& entry,
                        std::string_view cls);
  void versionValueDiagnostics(const std::string& name, const std::string& path,
                               const RawObject& entry, std::string_view cls);
  void validateConfig(const std::string& name, const std::string& path, const RawObject& entry);
  void configFieldDiagnostics(const std::string& name, const std::string& path,
                              const RawObject& config);
  void modeDiagnostics(const std::string& name, const std::string& path, const RawObject& config);

  std::vector<Diagnostic> out_;
};

// The fields an entry must carry and those it must not carry under one provenance. A field in
// neither list, such as note or binds_to, is optional.
struct UnionFields {
  std::vector<std::string_view> must;
  std::vector<std::string_view> must_not;
};

// Takes a value that entryProvenance has already matched against the three known ones; anything
// else reaches the unreachable check. A new provenance needs a branch here, a place in
// entryProvenance's list and a mention in kClassList.
UnionFields unionFields(std::string_view cls) {
  if (cls == kProvenanceBrimvale) return {{"source", "version"}, {"registry", "config"}};
  if (cls == kProvenanceExternal) return {{"source", "registry", "version"}, {"config"}};
  if (cls == kProvenanceCustom) return {{"config"}, {"source", "registry", "version"}};
  QOV_UNREACHABLE(fmt::format("dashboard/artifact: unhandled provenance {}", Quote(cls)));
}

bool validConstraint(std::string_view text) {
  if (text.empty()) return false;
  return registry::Constraint::Parse(text).has_value();
}

std::vector<Diagnostic> Checker::Run(std::string_view document) {
  RawObject doc;
  // Syntax is checked first because the later steps read a kind from the first character and walk
  // members on the assumption that the text is valid. Broken text offers nothing further to check,
  // so this finding is returned alone.
  if (base::Error err = json::Validate(document)) {
    add("", "", fmt::format("dashboard.json is not a well-formed JSON object: {}", err));
    return std::move(out_);
  }
  // A document of `null` is taken as an object with no keys: doc stays empty and the result is
  // three findings, for id, schema_version and requirements. Another kind, such as an array, gives
  // a single finding.
  if (json::KindOf(document) != json::Kind::kNull) {
    std::optional<RawObject> decoded = decodeObject(document);
    if (!decoded) {
      add("", "",
          "dashboard.json is not a well-formed JSON object: the document is a JSON value of "
          "another kind");
      return std::move(out_);
    }
    doc = std::move(*decoded);
  }
  // An empty id gets the same finding as an absent one. The flag is false for schema_version below
  // because decimalVersionShape already catches an empty string there; setting it would report the
  // same field twice.
  validateRequired(doc, "id",
                   "dashboard.json must carry an id: an export file must carry one, and import "
                   "matches dashboards by it",
                   true);
  validateRequired(doc, "schema_version",
                   "dashboard.json must carry a schema_version: its absence marks a dashboard from "
                   "before QOV recorded the servers a dashboard needs",
                   false);
  decimalVersionShape(doc, "schema_version", "schema version");
  runtimeVersionDiagnostics(doc);
  if (const std::string_view* requirements = find(doc, "requirements")) {
    validateRequirements(*requirements);
  } else {
    add("", "requirements",
        "dashboard.json must carry a requirements object: an export file always states the "
        "servers the dashboard needs, and an absent key is not a declaration of no dependencies. "
        "Only an authored {} states that the set is empty.");
  }
  return std::move(out_);
}

void Checker::validateRequired(const RawObject& doc, std::string_view key, std::string_view message,
                               bool empty_counts_as_absent) {
  const std::string_view* value = find(doc, key);
  if (!value) {
    add("", std::string(key), std::string(message));
    return;
  }
  if (isString(*value)) {
    if (empty_counts_as_absent && isEmptyString(*value))
      add("", std::string(key), std::string(message));
    return;
  }
  add("", std::string(key), fmt::format("dashboard.json {} must be a string", key));
}

// Stays silent when the key is absent or not a string, since the callers deal with those cases
// themselves. The first character must be 1 to 9 and the rest 0 to 9: "10" passes, while "", "0",
// "01" and "1.0" are findings. The length has no upper limit.
void Checker::decimalVersionShape(const RawObject& doc, std::string_view key,
                                  std::string_view label) {
  const std::string_view* value = find(doc, key);
  if (!value || !isString(*value)) return;
  std::optional<std::string> text = json::AsString(*value);
  if (!text) return;
  bool ok = !text->empty() && (*text)[0] >= '1' && (*text)[0] <= '9';
  for (size_t i = 1; ok && i < text->size(); ++i) ok = (*text)[i] >= '0' && (*text)[i] <= '9';
  if (ok) return;
  add("", std::string(key),
      fmt::format("dashboard.json {} {} is not a {}: a {} is a positive decimal integer rendered "
                  "as a string, with no leading zero, like \"1\".",
                  key, Quote(*text), label, key));
}

void Checker::runtimeVersionDiagnostics(const RawObject& doc) {
  const std::string_view* value = find(doc, "runtime_version");
  if (!value) return;
  if (!isString(*value)) {
    add("", "runtime_version", "dashboard.json runtime_version must be a string");
    return;
  }
  decimalVersionShape(doc, "runtime_version", "runtime version");
}

void Checker::validateRequirements(std::string_view raw) {
  std::optional<RawObject> entries;
  if (kindOf(raw) == RawKind::kObject) entries = decodeObject(raw);
  if (!entries) {
    add("", "requirements",
        "dashboard.json requirements must be an object keyed by dashboard-local server name");
    return;
  }
  for (const auto& [name, value] : *entries) validateEntry(name, value);
}

// A value that isn't an object ends the check here, as it has no fields to look at. Otherwise the
// string kinds are tested first, because the later steps skip a value of the wrong kind and count
// on its having been reported.
void Checker::validateEntry(const std::string& name, std::string_view raw) {
  const std::string path = "requirements." + name;
  std::optional<RawObject> entry;
  if (kindOf(raw) == RawKind::kObject) entry = decodeObject(raw);
  if (!entry) {
    add(name, path, fmt::format("requirement {} must be an object", Quote(name)));
    return;
  }
  for (std::string_view field : kStringFields) {
    const std::string_view* value = find(*entry, field);
    if (value && !isString(*value))
      add(name, fmt::format("{}.{}", path, field),
          fmt::format("requirement {}: {} must be a string", Quote(name), field));
  }
  reservedAliasDiagnostics(name, path, *entry);
  std::optional<std::string_view> cls = entryProvenance(name, path, *entry);
  if (!cls) return;
  unionDiagnostics(name, path, *entry, *cls);
  versionValueDiagnostics(name, path, *entry, *cls);
  if (*cls == kProvenanceCustom) validateConfig(name, path, *entry);
}

// The key and binds_to are tested apart, so one entry can give two findings, at different paths. A
// binds_to that isn't a string was already reported by validateEntry.
void Checker::reservedAliasDiagnostics(const std::string& name, const std::string& path,
                                       const RawObject& entry) {
  if (config::IsReservedAlias(name))
    add(name, path,
        fmt::format("requirement {} is keyed by {}, a QOV-reserved alias, which is never a legal "
                    "binding target",
                    Quote(name), name));
  const std::string_view* binds_to = find(entry, "binds_to");
  if (!binds_to || !isString(*binds_to)) return;
  std::optional<std::string> alias = json::AsString(*binds_to);
  if (alias && config::IsReservedAlias(*alias))
    add(name, path + ".binds_to",
        fmt::format("requirement {} binds_to {}, a QOV-reserved alias, which is never a legal "
                    "binding target",
                    Quote(name), *alias));
}

std::optional<std::string_view> Checker::entryProvenance(const std::string& name,
                                                         const std::string& path,
                                                         const RawObject& entry) {
  const std::string_view* value = find(entry, "provenance");
  if (!value) {
    add(name, path + ".provenance",
        fmt::format("requirement {} must record where this server comes from in `provenance`: "
                    "one of {}",
                    Quote(name), kClassList));
    return std::nullopt;
  }
  // No finding is added here, as the kStringFields loop in validateEntry has already reported the
  // wrong kind.
  if (!isString(*value)) return std::nullopt;
  std::string text = json::AsString(*value).value_or("");
  // Returns the constant's view and not one of text, which is local and would leave the caller
  // with a dangling view. The comparison is exact, so "Custom" is reported as unknown.
  for (std::string_view cls : {kProvenanceBrimvale, kProvenanceExternal, kProvenanceCustom})
    if (text == cls) return cls;
  add(name, path + ".provenance",
      fmt::format("requirement {} says this server comes from {}, which is not one of {}",
                  Quote(name), Quote(text), kClassList));
  return std::nullopt;
}

void Checker::unionDiagnostics(const std::string& name, const std::string& path,
                               const RawObject& entry, std::string_view cls) {
  UnionFields fields = unionFields(cls);
  for (std::string_view field : fields.must) {
    const std::string_view* value = find(entry, field);
    bool missing = !value;
    // An empty source or registry counts as missing. An empty version is left to
    // versionValueDiagnostics, which refuses it as a constraint, so it gets one finding and not
    // two.
    if (value && (field == "source" || field == "registry") && isString(*value) &&
        isEmptyString(*value))
      missing = true;
    if (missing)
      add(name, fmt::format("{}.{}", path, field),
          fmt::format("requirement {} says this server comes from {}, so it must record a {}",
                      Quote(name), Quote(cls), field));
  }
  for (std::string_view field : fields.must_not) {
    if (present(entry, field))
      add(name, fmt::format("{}.{}", path, field),
          fmt::format("requirement {} says this server comes from {}, so it must not carry a {}",
                      Quote(name), Quote(cls), field));
  }
}

// Custom entries are skipped because unionDiagnostics reports a version they carry. An absent or
// non-string version was likewise reported before this runs, which leaves strings that don't parse
// as a constraint.
void Checker::versionValueDiagnostics(const std::string& name, const std::string& path,
                                      const RawObject& entry, std::string_view cls) {
  if (cls != kProvenanceBrimvale && cls != kProvenanceExternal) return;
  const std::string_view* value = find(entry, "version");
  if (!value || !isString(*value)) return;
  std::optional<std::string> text = json::AsString(*value);
  if (!text || validConstraint(*text)) return;
  add(name, path + ".version",
      fmt::format("requirement {}: version {} is not a version constraint like ^1.2.3.",
                  Quote(name), Quote(*text)));
}

void Checker::validateConfig(const std::string& name, const std::string& path,
                             const RawObject& entry) {
  const std::string c = path + ".config";
  const std::string_view* value = find(entry, "config");
  if (!value) {
    add(name, c,
        fmt::format("requirement {} says this server comes from {}, so it must record a config "
                    "carrying its execution identity",
                    Quote(name), Quote(kProvenanceCustom)));
    return;
  }
  std::optional<RawObject> config;
  if (kindOf(*value) == RawKind::kObject) config = decodeObject(*value);
  if (!config) {
    add(name, c, fmt::format("requirement {}: config must be an object", Quote(name)));
    return;
  }
  configFieldDiagnostics(name, c, *config);
  modeDiagnostics(name, c, *config);
}

// Unknown keys are reported first, in key order, then values of the wrong kind. The set of config
// fields is closed, whereas an unknown key on the entry itself isn't looked at.
void Checker::configFieldDiagnostics(const std::string& name, const std::string& c,
                                     const RawObject& config) {
  const std::string allowed = joinList(kConfigFields, "and");
  for (const auto& [key, value] : config) {
    bool known = false;
    for (std::string_view field : kConfigFields) known = known || key == field;
    if (!known)
      add(name, fmt::format("{}.{}", c, key),
          fmt::format("requirement {}: config carries {}, which is not one of the fields an "
                      "export file may carry ({})",
                      Quote(name), key, allowed));
  }
  for (std::string_view field : kConfigStringFields) {
    const std::string_view* value = find(config, field);
    if (value && !isString(*value))
      add(name, fmt::format("{}.{}", c, field),
          fmt::format("requirement {}: config {} must be a string", Quote(name), field));
  }
  const std::string_view* args = find(config, "args");
  if (!args) return;
  bool ok = kindOf(*args) == RawKind::kArray;
  if (ok) {
    // A bad element is noted here as well as ending the walk, so it fails the check whatever
    // result the walk itself returns. An element must also decode as a string, not just start with
    // a quote.
    bool elements_ok = true;
    ok = json::ForEachElement(*args, [&](std::string_view element) {
      if (kindOf(element) != RawKind::kString || !json::AsString(element)) elements_ok = false;
      return elements_ok;
    });
    ok = ok && elements_ok;
  }
  if (!ok)
    add(name, c + ".args",
        fmt::format("requirement {}: config args must be an array of strings", Quote(name)));
}

// Works on presence, so a url of the wrong kind still counts as a url. command and image may stand
// together, but neither may stand beside url. The tests are independent: a config with just a
// transport gives two findings, one for naming no way to run the server and one for transport
// without url; a config with url, command and image also gives two.
void Checker::modeDiagnostics(const std::string& name, const std::string& c,
                              const RawObject& config) {
  bool url = present(config, "url"), command = present(config, "command"),
       image = present(config, "image"), transport = present(config, "transport");
  if (!url && !command && !image)
    add(name, c,
        fmt::format("requirement {}: config must carry at least one of url, command, or image",
                    Quote(name)));
  if (url && command)
    add(name, c + ".command",
        fmt::format("requirement {}: config url is mutually exclusive with command", Quote(name)));
  if (url && image)
    add(name, c + ".image",
        fmt::format("requirement {}: config url is mutually exclusive with image", Quote(name)));
  if (transport && !url)
    add(name, c + ".transport",
        fmt::format("requirement {}: config transport is valid only alongside url", Quote(name)));
}

}  // namespace

std::vector<Diagnostic> Validate(std::string_view document) {
  std::vector<Diagnostic> findings = Checker().Run(document);
  for (Diagnostic& d : findings) {
    // Some messages end in a full stop and some don't, so one is added where no closing mark
    // stands: "config must be an object" gets it before the remedy. The test for an empty message
    // is needed because back() on an empty string is undefined.
    char last = d.message.empty() ? '\0' : d.message.back();
    if (last != '.' && last != '!' && last != '?') d.message.push_back('.');
    d.message.append(kRemedy);
  }
  return findings;
}

// The order of the calls is the order of the fields in the output, so moving one changes the bytes
// written. config is tested for being set, not for having content, so a set but empty one survives
// being written and read back.
json::RawJson EncodeRequirement(const Requirement& r) {
  json::Writer w;
  w.BeginObject();
  if (!r.provenance.empty()) w.Member("provenance", r.provenance);
  if (!r.source.empty()) w.Member("source", r.source);
  if (!r.registry.empty()) w.Member("registry", r.registry);
  if (!r.version.empty()) w.Member("version", r.version);
  if (r.config) {
    const Config& c = *r.config;
    w.Key("config").BeginObject();
    if (!c.command.empty()) w.Member("command", c.command);
    if (!c.args.empty()) {
      w.Key("args").BeginArray();
      for (const std::string& a : c.args) w.String(a);
      w.EndArray();
    }
    if (!c.url.empty()) w.Member("url", c.url);
    if (!c.image.empty()) w.Member("image", c.image);
    if (!c.transport.empty()) w.Member("transport", c.transport);
    w.EndObject();
  }
  if (!r.note.empty()) w.Member("note", r.note);
  w.EndObject();
  return w.Take();
}

// Each requirement is encoded on its own and embedded as raw JSON. The map's key order drives the
// loop, so the order in which entries were inserted doesn't affect the output.
json::RawJson EncodeManifest(const Manifest& manifest) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, requirement] : manifest)
    w.RawMember(name, EncodeRequirement(requirement));
  w.EndObject();
  return w.Take();
}

namespace {

// An absent key and a JSON null both leave out untouched, which for a fresh Requirement or Config
// means an empty string. This is looser than the checker, which reports null as the wrong kind.
base::Error stringField(std::string_view entry, const RawObject& object, std::string_view key,
                        std::string& out) {
  const std::string_view* value = find(object, key);
  if (!value || json::IsNull(*value)) return {};
  std::optional<std::string> text = json::AsString(*value);
  if (!text) return base::Errorf("requirement {}: {} must be a string", Quote(entry), key);
  out = std::move(*text);
  return {};
}

}  // namespace

// Entries are read in key order and the first error ends the decoding, so no partial manifest is
// returned. Within an entry the string fields come first, in the order listed, then config.
base::Result<Manifest> DecodeManifest(std::string_view requirements) {
  if (base::Error err = json::Validate(requirements))
    return base::Fail(base::Wrap(err, "decoding requirements"));
  std::optional<RawObject> entries = decodeObject(requirements);
  if (!entries)
    return base::Fail(
        base::Error::New("requirements must be an object keyed by dashboard-local server name"));
  Manifest out;
  for (const auto& [name, raw] : *entries) {
    std::optional<RawObject> fields = decodeObject(raw);
    if (!fields) return base::Fail(base::Errorf("requirement {} must be an object", Quote(name)));
    Requirement r;
    // Each pair ties a key to the field it fills. A new string field of Requirement needs a line
    // here and one in EncodeRequirement to survive a round trip.
    for (auto [key, target] :
         {std::pair<std::string_view, std::string*>{"provenance", &r.provenance},
          {"source", &r.source},
          {"registry", &r.registry},
          {"version", &r.version},
          {"note", &r.note}})
      if (base::Error err = stringField(name, *fields, key, *target)) return base::Fail(err);
    // A null config is read as an absent one and leaves r.config unset, while `{}` sets it to a
    // Config with empty fields.
    if (const std::string_view* raw_config = find(*fields, "config");
        raw_config && !json::IsNull(*raw_config)) {
      std::optional<RawObject> cfg = decodeObject(*raw_config);
      if (!cfg)
        return base::Fail(base::Errorf("requirement {}: config must be an object", Quote(name)));
      Config c;
      for (auto [key, target] : {std::pair<std::string_view, std::string*>{"command", &c.command},
                                 {"url", &c.url},
                                 {"image", &c.image},
                                 {"transport", &c.transport}})
        if (base::Error err = stringField(name, *cfg, key, *target)) return base::Fail(err);
      if (const std::string_view* args = find(*cfg, "args"); args && !json::IsNull(*args)) {
        bool ok = json::ForEachElement(*args, [&](std::string_view element) {
          std::optional<std::string> text = json::AsString(element);
          if (!text) return false;
          // Elements go straight into c.args; if a later one fails, the half-filled list is
          // dropped with c as the function returns.
          c.args.push_back(std::move(*text));
          return true;
        });
        if (!ok)
          return base::Fail(
              base::Errorf("requirement {}: config args must be an array of strings", Quote(name)));
      }
      r.config = std::move(c);
    }
    out.emplace(name, std::move(r));
  }
  return out;
}

}  // namespace qov::dashboard::artifact
