/*
 * Reads, checks and writes a dashboard's dashboard.json. Loading reads the file and parses it, and
 * parsing first runs a shape check on the raw text, so the extraction can rely on each value
 * having the expected kind. Unknown keys pass the shape check and are dropped by the parser; a
 * separate function lists those found inside requirement entries. Rendering writes the record back
 * in a fixed key order, and migration changes a copy of the record to carry a target schema
 * version.
 */
#include "dashboard/metadata.h"

#include <array>
#include <utility>

#include "base/files.h"
#include "base/json.h"

namespace qov::dashboard {

namespace json = base::json;

// Attached as a cause to every validation error below, so callers can recognize bad content
// whatever the detail says. Its message is also their common prefix.
const Error kErrInvalidDashboardJson = Error::New("invalid dashboard.json");

namespace {

// Each of these may be missing, but a value that is present must be a string. parseMetadata reads
// the same eight keys, so a text key added there belongs here too, or its value is read without a
// kind check.
constexpr std::array<std::string_view, 8> kScalarKeys = {
    "name", "id", "schema_version", "title", "description", "type", "entry", "runtime_version"};

// The kind the first non-blank character of a raw value announces.
std::string_view jsonKind(std::string_view raw) {
  size_t i = raw.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos) return "";
  switch (raw[i]) {
    case '"':
      return "string";
    case '[':
      return "array";
    case '{':
      return "object";
    // Numbers, true, false and null have no kind of their own here and so never match a wanted
    // one. A title of null is refused with "title must be a string".
    default:
      return "";
  }
}

Error invalid(std::string detail) {
  return Error::WithCause(std::string(kErrInvalidDashboardJson.Message()) + ": " + detail,
                          kErrInvalidDashboardJson);
}

Error expectKind(std::string_view path, std::string_view raw, std::string_view want) {
  if (jsonKind(raw) == want) return {};
  std::string_view article = want == "object" || want == "array" ? "an" : "a";
  return invalid(fmt::format("{} must be {} {}", path, article, want));
}

using Members = std::map<std::string, std::string, std::less<>>;

// The members of an object, the last of a repeated key winning as a decoder would.
std::optional<Members> members(std::string_view object) {
  Members out;
  if (!json::ForEachMember(object, [&](std::string_view k, std::string_view v) {
        // Values are kept as raw JSON text, strings still in their quotes, and copied so they do
        // not depend on the input. For {"a":1,"a":2} the second assignment leaves "2".
        out[std::string(k)] = std::string(v);
        return true;
      }))
    return std::nullopt;
  return out;
}

}  // namespace

// Gives no value both when there are no requirements and when none of them is bound, so a returned
// map always has an entry. A binding to the empty text is present and is kept.
std::optional<std::map<std::string, std::string, std::less<>>> Metadata::Bindings() const {
  if (!requirements) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [local, req] : *requirements)
    if (req.binds_to) out[local] = *req.binds_to;
  if (out.empty()) return std::nullopt;
  return out;
}

std::string Metadata::EntryOrDefault() const {
  return entry.empty() ? std::string(kDefaultEntry) : entry;
}

Result<std::string> readManifest(const std::string& dashboard_dir) {
  return base::ReadWholeFile(base::JoinPath({dashboard_dir, kMetadataFile}));
}

Result<Metadata> LoadMetadata(const std::string& dashboard_dir) {
  Result<std::string> bytes = readManifest(dashboard_dir);
  // A read error is passed on as it is, without the invalid-content cause, so a file that cannot
  // be read stays distinct from one with bad content.
  if (!bytes) return Fail(bytes.error());
  return parseMetadata(*bytes);
}

Error validateManifest(std::string_view bytes) {
  // Syntax comes first because the member walks below need well-formed text. Both causes are
  // attached, so the error matches the general one as well as the parser's own.
  if (Error syntax = json::Validate(bytes))
    return Error::WithCauses(
        std::string(kErrInvalidDashboardJson.Message()) + ": " + syntax.Message(),
        {kErrInvalidDashboardJson, syntax});
  if (json::KindOf(bytes) != json::Kind::kObject)
    return invalid("dashboard.json must be an object");
  std::optional<Members> top = members(bytes);
  if (!top) return invalid("dashboard.json must be an object");
  for (std::string_view key : kScalarKeys) {
    auto it = top->find(key);
    if (it == top->end()) continue;
    if (Error err = expectKind(key, it->second, "string")) return err;
  }
  if (auto it = top->find("tags"); it != top->end()) {
    if (Error err = expectKind("tags", it->second, "array")) return err;
    Error first;
    int index = 0;
    bool ok = json::ForEachElement(it->second, [&](std::string_view el) {
      // The index counts the elements visited, so ["a", 3] gives "tags[1] must be a string".
      // Returning false ends the walk at the first bad element.
      first = expectKind(fmt::format("tags[{}]", index++), el, "string");
      return !first;
    });
    // Looked at before ok, so the message naming the element wins over the general one.
    if (first) return first;
    if (!ok) return invalid("tags must be an array");
  }
  if (auto it = top->find("requirements"); it != top->end()) {
    if (Error err = expectKind("requirements", it->second, "object")) return err;
    std::optional<Members> reqs = members(it->second);
    if (!reqs) return invalid("requirements must be an object");
    // The map is ordered by key, so with several bad entries the one reported is first by key, not
    // first in the file.
    for (const auto& [key, raw] : *reqs) {
      std::string path = "requirements." + key;
      if (Error err = expectKind(path, raw, "object")) return err;
      std::optional<Members> fields = members(raw);
      if (!fields) return invalid(fmt::format("{} must be an object", path));
      for (std::string_view field : {"binds_to", "note"}) {
        auto f = fields->find(field);
        if (f == fields->end()) continue;
        if (Error err = expectKind(path + "." + std::string(field), f->second, "string"))
          return err;
      }
    }
  }
  return {};
}

Result<Metadata> parseMetadata(std::string_view bytes) {
  if (Error err = validateManifest(bytes)) return Fail(err);
  // The shape check has made every member read below a well-formed value of its kind.
  Members top = *members(bytes);
  Metadata md;
  auto text = [&](std::string_view key, std::string& out) {
    // A missing key leaves the field at its default.
    if (auto it = top.find(key); it != top.end()) out = json::AsString(it->second).value_or("");
  };
  text("name", md.name);
  text("id", md.id);
  text("schema_version", md.schema_version);
  text("title", md.title);
  text("description", md.description);
  text("type", md.type);
  text("entry", md.entry);
  text("runtime_version", md.runtime_version);
  if (auto it = top.find("tags"); it != top.end()) {
    (void)json::ForEachElement(it->second, [&](std::string_view el) {
      md.tags.push_back(json::AsString(el).value_or(""));
      return true;
    });
  }
  if (auto it = top.find("requirements"); it != top.end()) {
    Requirements reqs;
    Members entries = *members(it->second);
    for (const auto& [key, raw] : entries) {
      Requirement req;
      Members fields = *members(raw);
      if (auto f = fields.find("binds_to"); f != fields.end())
        req.binds_to = json::AsString(f->second);
      if (auto f = fields.find("note"); f != fields.end()) req.note = json::AsString(f->second);
      reqs[key] = std::move(req);
    }
    // Set even when the object has no entries, which keeps "requirements": {} distinct from a
    // missing key, and renderMetadata writes the two differently.
    md.requirements = std::move(reqs);
  }
  return md;
}

// Names the fields of requirement entries other than binds_to and note, for example
// "requirements.gh.version". Input it cannot walk gives an empty list and no error, so an empty
// answer does not mean that the manifest is valid.
std::vector<std::string> strayEntryFields(std::string_view bytes) {
  std::vector<std::string> out;
  if (json::Validate(bytes)) return out;
  std::optional<Members> top = members(bytes);
  if (!top) return out;
  auto it = top->find("requirements");
  if (it == top->end()) return out;
  std::optional<Members> reqs = members(it->second);
  if (!reqs) return {};
  std::vector<std::string> found;
  for (const auto& [key, raw] : *reqs) {
    std::optional<Members> fields = members(raw);
    // One entry that is not an object empties the whole answer, including names already found in
    // earlier entries.
    if (!fields) return {};
    for (const auto& [field, value] : *fields)
      if (field != "binds_to" && field != "note")
        found.push_back("requirements." + key + "." + field);
  }
  return found;
}

namespace {

void appendString(std::string& out, std::string_view text) {
  json::AppendString(out, text, json::Escapes::kHtml);
}

// Two spaces per level. The level must not be negative, since it is converted to an unsigned size.
void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

}  // namespace

std::string renderMetadata(const Metadata& md) {
  std::string out = "{";
  bool first = true;
  auto key = [&](std::string_view k) {
    // The separator goes in front of each key, so no comma is left after the last one whichever
    // optional keys are skipped.
    out += first ? "\n" : ",\n";
    first = false;
    indent(out, 1);
    appendString(out, k);
    out += ": ";
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    appendString(out, v);
  };
  text("name", md.name);
  // Empty id, schema_version, tags and entry are left out, while name, title, description, type
  // and runtime_version are written even when empty.
  if (!md.id.empty()) text("id", md.id);
  if (!md.schema_version.empty()) text("schema_version", md.schema_version);
  text("title", md.title);
  text("description", md.description);
  text("type", md.type);
  if (!md.tags.empty()) {
    key("tags");
    out += "[";
    for (size_t i = 0; i < md.tags.size(); ++i) {
      out += i ? ",\n" : "\n";
      indent(out, 2);
      appendString(out, md.tags[i]);
    }
    out += "\n";
    indent(out, 1);
    out += "]";
  }
  if (!md.entry.empty()) text("entry", md.entry);
  text("runtime_version", md.runtime_version);
  if (md.requirements) {
    key("requirements");
    if (md.requirements->empty()) {
      out += "{}";
    } else {
      out += "{";
      bool first_req = true;
      for (const auto& [local, req] : *md.requirements) {
        out += first_req ? "\n" : ",\n";
        first_req = false;
        indent(out, 2);
        appendString(out, local);
        out += ": ";
        // An entry with neither field still keeps its name in the file, as an empty object.
        if (!req.binds_to && !req.note) {
          out += "{}";
          continue;
        }
        out += "{";
        bool first_field = true;
        auto field = [&](std::string_view k, const std::optional<std::string>& v) {
          // Tests for presence and not for content, so an empty binds_to or note is written as "".
          if (!v) return;
          out += first_field ? "\n" : ",\n";
          first_field = false;
          indent(out, 3);
          appendString(out, k);
          out += ": ";
          appendString(out, *v);
        };
        field("binds_to", req.binds_to);
        field("note", req.note);
        out += "\n";
        indent(out, 2);
        out += "}";
      }
      out += "\n";
      indent(out, 1);
      out += "}";
    }
  }
  out += "\n}\n";
  return out;
}

namespace {

struct SchemaMigration {
  std::string into;
  void (*apply)(Metadata&);
};

// Schema version -> the step that leads out of it. No step exists yet: schema "1" is
// the first versioned one.
const std::map<std::string, SchemaMigration, std::less<>>& schemaMigrations() {
  // Built on the first call, so it is ready even for a caller that runs during static
  // initialization.
  static const std::map<std::string, SchemaMigration, std::less<>> table;
  return table;
}

}  // namespace

Metadata MigrateMetadataForward(const Metadata& md, std::string_view target) {
  Metadata copy = md;  // the record holds values only: a copy is deep
  std::string v = copy.schema_version;
  const auto& table = schemaMigrations();
  // Each step leads to a version the loop has not visited, or the table would be a cycle.
  for (size_t steps = 0; v != target && steps <= table.size(); ++steps) {
    auto it = table.find(v);
    if (it == table.end()) break;
    // The version is followed in v, so a step's apply need not set schema_version itself.
    v = it->second.into;
    it->second.apply(copy);
  }
  // Stamped even when the chain ended before the target. With no steps in the table, a record at
  // "0" migrated to "1" changes in this field alone.
  copy.schema_version = std::string(target);
  return copy;
}

}  // namespace qov::dashboard
