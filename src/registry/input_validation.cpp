#include "registry/input_validation.h"

#include <algorithm>

#include "base/format.h"

namespace qov::registry {

using base::Error;

const Error kErrTemplatedInputValue =
    Error::New("cannot set inputs.<X>.value on a templated registry input");
const Error kErrNativeValueNeedsFormat =
    Error::New("TOML-native value requires format \"number\" or \"boolean\"");

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool exempt(const config::Server* server, const void* lookup) {
  return !server || !lookup || server->source.empty();
}

// The distinct {name} references of a template in order of first occurrence; a name
// starts with an ASCII letter or "_" and goes on with letters, digits and "_".
std::vector<std::string> extractTemplateVars(std::string_view t) {
  std::vector<std::string> out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '{' || i + 1 >= t.size()) continue;
    char first = t[i + 1];
    if (!isAsciiLetter(first) && first != '_') continue;
    size_t j = i + 2;
    while (j < t.size() && (isAsciiLetter(t[j]) || isAsciiDigit(t[j]) || t[j] == '_')) ++j;
    if (j >= t.size() || t[j] != '}') continue;
    std::string name(t.substr(i + 1, j - i - 1));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    i = j;
  }
  return out;
}

std::string typeName(const config::Value& v) {
  switch (v.type) {
    case config::Value::Type::kInteger:
      return "int64";
    case config::Value::Type::kFloat:
      return "float64";
    case config::Value::Type::kBoolean:
      return "bool";
    case config::Value::Type::kArray:
      return "array";
    case config::Value::Type::kTable:
      return "table";
    case config::Value::Type::kDate:
      return "date";
    case config::Value::Type::kTime:
      return "time";
    case config::Value::Type::kDateTime:
      return "datetime";
    case config::Value::Type::kString:
      return "string";
  }
  return "value";
}

struct FormatOffender {
  std::string path;      // below the server: inputs.x.variables.y
  std::string val_type;  // the value's type name
  std::string format;    // declared format; possibly empty
};

std::string formatOffenderSection(std::string_view alias, const FormatOffender& o) {
  std::string declared =
      o.format.empty() ? "no format declared" : "format " + base::Quote(o.format);
  return "server " + base::Quote(alias) + " " + o.path + ": " +
         kErrNativeValueNeedsFormat.Message() + " (" + o.val_type + ", " + declared +
         "); use a TOML string value instead";
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

}  // namespace

std::string TomlKeyEscape(std::string_view key) {
  if (key.empty()) return "\"\"";
  bool bare = isAsciiLetter(key[0]) || isAsciiDigit(key[0]) || key[0] == '_';
  for (char c : key)
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_' && c != '-') bare = false;
  return bare ? std::string(key) : base::Quote(key);
}

Error ValidateServerInputsAgainstCatalog(std::string_view alias, const config::Server* server,
                                         const TemplatedInputLookup* lookup) {
  if (exempt(server, lookup) || !server->inputs) return {};
  std::vector<std::string> lines;
  for (const auto& [input, cfg] : *server->inputs) {
    if (!cfg.value) continue;
    TemplatedInput t = lookup->IsInputTemplated(server->source, input);
    if (!t.templated) continue;
    std::string section =
        "[servers." + std::string(alias) + ".inputs." + TomlKeyEscape(input) + ".variables]";
    std::string advice = "configure per-variable under " + section;
    if (std::vector<std::string> vars = extractTemplateVars(t.template_text); !vars.empty())
      advice += ", e.g. " + vars.front() + " = \"...\"";
    lines.push_back("server " + base::Quote(alias) + " input " + base::Quote(input) + ": " +
                    kErrTemplatedInputValue.Message() +
                    " (registry template: " + base::Quote(t.template_text) + "); " + advice);
  }
  if (lines.empty()) return {};
  return Error::WithCause(joinLines(lines), kErrTemplatedInputValue);
}

Error ValidateServerInputFormats(std::string_view alias, const config::Server* server,
                                 const VariableFormatLookup* lookup) {
  if (exempt(server, lookup)) return {};
  std::vector<FormatOffender> offenders;
  // A text value always passes (and needs no lookup); any other passes when the
  // catalog declares a number or boolean, whatever the value's own type.
  auto check = [&](const config::Value& value, std::string format, std::string path) {
    if (format == "number" || format == "boolean") return;
    offenders.push_back({std::move(path), typeName(value), std::move(format)});
  };
  if (server->inputs)
    for (const auto& [input, cfg] : *server->inputs) {
      if (!cfg.variables) continue;
      for (const auto& [variable, value] : *cfg.variables) {
        if (value.type == config::Value::Type::kString) continue;
        check(value, lookup->VariableFormat(server->source, input, variable),
              "inputs." + TomlKeyEscape(input) + ".variables." + variable);
      }
    }
  if (server->remote && server->remote->variables)
    for (const auto& [variable, value] : *server->remote->variables) {
      if (value.type == config::Value::Type::kString) continue;
      check(value, lookup->RemoteVariableFormat(server->source, variable),
            "remote.variables." + variable);
    }
  if (offenders.empty()) return {};
  std::vector<std::string> lines;
  for (const FormatOffender& o : offenders) lines.push_back(formatOffenderSection(alias, o));
  return Error::WithCause(joinLines(lines), kErrNativeValueNeedsFormat);
}

std::vector<UnknownKeyWarning> WarnUnknownServerInputKeys(std::string_view alias,
                                                          const config::Server* server,
                                                          const InputDeclarationLookup* lookup) {
  std::vector<UnknownKeyWarning> out;
  if (exempt(server, lookup)) return out;
  const std::string a(alias);
  const std::string quoted = base::Quote(alias);
  if (server->inputs)
    for (const auto& [input, cfg] : *server->inputs) {
      std::string p = "servers." + a + ".inputs." + TomlKeyEscape(input);
      if (lookup->IsInputNonConfigurable(server->source, input)) {
        out.push_back({a, p,
                       "server " + quoted + ": " + p +
                           " is not configurable (publisher-set value); entry ignored"});
        continue;
      }
      if (!lookup->IsInputDeclared(server->source, input)) {
        out.push_back({a, p, "server " + quoted + ": unknown input key " + p + "; entry ignored"});
        continue;
      }
      if (!cfg.variables) continue;
      std::optional<std::set<std::string>> declared =
          lookup->DeclaredVariablesForInput(server->source, input);
      for (const auto& [variable, value] : *cfg.variables) {
        if (declared && declared->contains(variable)) continue;
        std::string path = p + ".variables." + variable;
        out.push_back(
            {a, path, "server " + quoted + ": unknown variable key " + path + "; entry ignored"});
      }
    }
  if (server->remote && server->remote->variables)
    for (const auto& [variable, value] : *server->remote->variables) {
      if (lookup->IsRemoteVariableDeclared(server->source, variable)) continue;
      std::string path = "servers." + a + ".remote.variables." + variable;
      out.push_back(
          {a, path,
           "server " + quoted + ": unknown remote variable key " + path + "; entry ignored"});
    }
  return out;
}

void LogUnknownServerInputKeys(std::string_view alias, const config::Server* server,
                               const InputDeclarationLookup* lookup,
                               const logging::Logger& logger) {
  for (const UnknownKeyWarning& w : WarnUnknownServerInputKeys(alias, server, lookup))
    logger.Warn(w.message, logging::String("alias", w.alias),
                logging::String("toml_path", w.toml_path));
}

}  // namespace qov::registry
