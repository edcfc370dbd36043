/*
 * Supplies the built-in component catalogue, the name and export patterns for component files, two
 * import texts and the JSON form of a listing row. The catalogue is built once from the generated
 * tables and then shared as a constant. The patterns are matched by hand: a position moves along
 * the text through small helpers, and when one candidate fails the search goes on to the next.
 */
#include "dashboard/builtins.h"

#include "base/json.h"
#include "dashboard/builtins_data.h"

namespace qov::dashboard {
namespace {

// Plain byte ranges, so the answer does not depend on the locale, and no byte of a multi-byte
// UTF-8 character counts as a letter.
bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiAlnum(char c) {
  return isAsciiUpper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Skips the white space at `pos`; false when there is none.
bool skipSpaces(std::string_view text, size_t& pos) {
  size_t start = pos;
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos > start;
}

// Moves `pos` only on a match, which lets a caller try something else from the same place. `pos`
// must not exceed the text's size, as substr throws beyond it.
bool takeWord(std::string_view text, size_t& pos, std::string_view word) {
  if (text.substr(pos, word.size()) != word) return false;
  pos += word.size();
  return true;
}

// `function\s+([A-Z][a-zA-Z0-9]*)` anchored at `pos`.
std::optional<std::string> functionNameAt(std::string_view text, size_t pos) {
  if (!takeWord(text, pos, "function") || !skipSpaces(text, pos) || pos >= text.size() ||
      !isAsciiUpper(text[pos])) {
    return std::nullopt;
  }
  // The name ends at the first byte that is not an ASCII letter or digit, and nothing is asked of
  // that byte: `function Panel_2` gives Panel.
  size_t end = pos + 1;
  while (end < text.size() && isAsciiAlnum(text[end])) ++end;
  return std::string(text.substr(pos, end - pos));
}

// `export\s+(?:default\s+)?function\s+([A-Z][a-zA-Z0-9]*)` anchored at `pos`; the optional
// group is tried first and dropped when the rest fails, as a backtracking matcher does.
std::optional<std::string> exportFunctionAt(std::string_view text, size_t pos) {
  if (!takeWord(text, pos, "export") || !skipSpaces(text, pos)) return std::nullopt;
  // A second position, so that `pos` still stands after `export` and its spaces when the `default`
  // branch fails.
  size_t after_default = pos;
  if (takeWord(text, after_default, "default") && skipSpaces(text, after_default)) {
    if (auto name = functionNameAt(text, after_default)) return name;
  }
  return functionNameAt(text, pos);
}

std::vector<Component> buildCatalogue() {
  std::vector<Component> rows;
  rows.reserve(builtins_data::kRowCount);
  for (size_t i = 0; i < builtins_data::kRowCount; ++i) {
    const builtins_data::Row& row = builtins_data::kRows[i];
    Component c;
    c.name = row.name;
    c.description = row.description;
    c.props.assign(row.props, row.props + row.props_count);
    c.source = kSourceBuiltin;
    c.import_path = kBuiltinImportPath;
    // A view of the table's text, not a copy, so rows of one kit file share it and copying a row
    // stays cheap.
    c.source_code = builtins_data::kFiles[row.file].text;
    rows.push_back(std::move(c));
  }
  return rows;
}

}  // namespace

const std::vector<Component>& BuiltinComponents() {
  // Built on the first call; the language runs this initialisation once even when threads race for
  // it.
  static const std::vector<Component> rows = buildCatalogue();
  return rows;
}

bool IsComponentName(std::string_view name) {
  if (name.empty() || !isAsciiUpper(name.front())) return false;
  for (char c : name.substr(1))
    if (!isAsciiAlnum(c)) return false;
  return true;
}

std::optional<ExportFunctionMatch> FindExportFunction(std::string_view text) {
  // An `export` that leads to no component name, such as one before `function helper`, is passed
  // over and the search resumes one byte later.
  for (size_t pos = text.find("export"); pos != std::string_view::npos;
       pos = text.find("export", pos + 1)) {
    if (auto name = exportFunctionAt(text, pos)) return ExportFunctionMatch{pos, std::move(*name)};
  }
  return std::nullopt;
}

std::string Glossed(std::string_view text, std::string_view gloss) {
  return std::string(text) + " (" + std::string(gloss) + ")";
}

const std::string& UsableServerRule() {
  static const std::string text =
      "A server can be used here when this project already has it, enabled, and its " +
      Glossed("server alias", "the name in your config") + " is not one QOV reserves for itself.";
  return text;
}

const std::string& NoUsableServerText() {
  static const std::string text = "This project configures no server that can be used here. " +
                                  UsableServerRule() +
                                  " Add or enable the server through the usual flows, then call "
                                  "`ui_builder__import_dashboard` again with the export file.";
  return text;
}

std::string ComponentJson(const Component& component, bool with_file_path) {
  base::json::Writer w;
  w.BeginObject();
  w.Member("name", component.name);
  w.Member("description", component.description);
  if (!component.props.empty()) {
    w.Key("props").BeginArray();
    for (const std::string& p : component.props) w.String(p);
    w.EndArray();
  }
  w.Member("source", component.source);
  w.Member("import_path", component.import_path);
  if (with_file_path) w.Member("file_path", component.file_path);
  if (!component.resolved_root.empty()) w.Member("resolved_root", component.resolved_root);
  if (!component.shadowed_path.empty()) w.Member("shadowed_path", component.shadowed_path);
  w.EndObject();
  return w.Take();
}

}  // namespace qov::dashboard
