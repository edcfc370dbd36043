#include "config/toml_writer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/core.h>

#include "base/format.h"

namespace qov::config {

using base::Error;

namespace {

using Path = std::vector<std::string>;

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A TOML basic string. Bytes from 0x80 up are copied: the caller has checked that they
// form valid UTF-8, which TOML takes as it is.
std::string basicString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", unsigned(c));
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string dotted(const Path& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    out += TomlKey(path[i]);
  }
  return out;
}

Path child(const Path& path, std::string_view key) {
  Path p = path;
  p.emplace_back(key);
  return p;
}

// A float in a form TOML reads back as the same float (never as an integer).
std::string floatText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = base::FormatFloat(d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool isTableArray(const Value& v) {
  return v.type == Value::Type::kArray && !v.array.empty() &&
         std::all_of(v.array.begin(), v.array.end(),
                     [](const Value& item) { return item.type == Value::Type::kTable; });
}

// Written under a header of its own rather than as `key = value`.
bool isSection(const Value& v) { return v.type == Value::Type::kTable || isTableArray(v); }

class Writer {
 public:
  Error Write(const Config& c) {
    const Path root;
    if (c.version) keyLine(root, "version", std::to_string(*c.version));
    if (c.registries && c.registries->empty()) keyLine(root, "registries", "[]");
    if (c.registries) {
      const Path path{"registries"};
      for (const Registry& r : *c.registries) {
        header(path, true);
        keyLine(path, "url", text(r.url, path));
        keyLine(path, "type", text(r.type, path));
      }
    }
    if (c.runtime) {
      const Path path{"runtime"};
      header(path, false);
      keyLine(path, "container", text(c.runtime->container, path));
    }
    if (c.analytics) {
      const Path path{"analytics"};
      header(path, false);
      if (c.analytics->enabled) keyLine(path, "enabled", boolText(*c.analytics->enabled));
    }
    if (c.servers) {
      const Path path{"servers"};
      header(path, false);
      for (const auto& [alias, server] : *c.servers) {
        Path server_path = child(path, alias);
        header(server_path, false);
        writeServer(server_path, server);
      }
    }
    return err_;
  }

  std::string Take() { return std::move(out_); }

 private:
  void writeServer(const Path& path, const Server& s) {
    keyLine(path, "source", text(s.source, path));
    keyLine(path, "version", text(s.version, path));
    keyLine(path, "registry", text(s.registry, path));
    if (s.enabled) keyLine(path, "enabled", boolText(*s.enabled));
    keyLine(path, "command", text(s.command, path));
    if (s.args) keyLine(path, "args", list(*s.args, path));
    keyLine(path, "image", text(s.image, path));
    if (s.volumes) keyLine(path, "volumes", list(*s.volumes, path));
    keyLine(path, "url", text(s.url, path));
    keyLine(path, "transport", text(s.transport, path));
    if (s.secrets) keyLine(path, "secrets", list(*s.secrets, path));
    if (s.headers) textTable(child(path, "headers"), *s.headers);
    if (s.env) textTable(child(path, "env"), *s.env);
    if (s.inputs) {
      const Path inputs_path = child(path, "inputs");
      header(inputs_path, false);
      for (const auto& [name, input] : *s.inputs) {
        const Path input_path = child(inputs_path, name);
        header(input_path, false);
        if (input.value) keyLine(input_path, "value", text(*input.value, input_path));
        if (input.variables) sectionTable(child(input_path, "variables"), *input.variables);
      }
    }
    if (s.remote) {
      const Path remote_path = child(path, "remote");
      header(remote_path, false);
      if (s.remote->variables) sectionTable(child(remote_path, "variables"), *s.remote->variables);
    }
    if (s.tools) {
      const Path tools_path = child(path, "tools");
      header(tools_path, false);
      keyLine(tools_path, "default", text(s.tools->default_, tools_path));
      if (s.tools->enabled) keyLine(tools_path, "enabled", list(*s.tools->enabled, tools_path));
      if (s.tools->disabled) keyLine(tools_path, "disabled", list(*s.tools->disabled, tools_path));
    }
  }

  void textTable(const Path& path, const TextMap& table) {
    header(path, false);
    for (const auto& [key, value] : table) keyLine(path, key, text(value, path));
  }

  // A table of any values under its own header.
  void sectionTable(const Path& path, const ValueTable& table) {
    header(path, false);
    valueTableBody(path, table);
  }

  void valueTableBody(const Path& path, const ValueTable& table) {
    for (const auto& [key, value] : table)
      if (!isSection(value)) keyLine(path, key, inlineValue(value, path));
    for (const auto& [key, value] : table) {
      if (value.type == Value::Type::kTable) {
        sectionTable(child(path, key), value.table);
      } else if (isTableArray(value)) {
        const Path element_path = child(path, key);
        for (const Value& element : value.array) {
          header(element_path, true);
          valueTableBody(element_path, element.table);
        }
      }
    }
  }

  std::string inlineValue(const Value& v, const Path& where) {
    switch (v.type) {
      case Value::Type::kString:
        return text(v.text, where);
      case Value::Type::kInteger:
        return std::to_string(v.integer);
      case Value::Type::kFloat:
        return floatText(v.number);
      case Value::Type::kBoolean:
        return boolText(v.boolean);
      case Value::Type::kDate:
      case Value::Type::kTime:
      case Value::Type::kDateTime:
        return v.text;
      case Value::Type::kArray: {
        std::string out = "[";
        for (size_t i = 0; i < v.array.size(); ++i) {
          if (i) out += ", ";
          out += inlineValue(v.array[i], where);
        }
        return out + "]";
      }
      case Value::Type::kTable: {
        if (v.table.empty()) return "{}";
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : v.table) {
          out += first ? " " : ", ";
          first = false;
          checkUtf8(key, where);
          out += TomlKey(key) + " = " + inlineValue(item, where);
        }
        return out + " }";
      }
    }
    return {};
  }

  std::string list(const TextList& items, const Path& where) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += text(items[i], where);
    }
    return out + "]";
  }

  static std::string boolText(bool b) { return b ? "true" : "false"; }

  std::string text(std::string_view s, const Path& where) {
    checkUtf8(s, where);
    return basicString(s);
  }

  void checkUtf8(std::string_view s, const Path& where) {
    if (err_ || base::ValidUtf8(s)) return;
    std::string at = where.empty() ? std::string("the top level") : dotted(where);
    err_ = base::Errorf("encoding TOML: invalid UTF-8 in {}", at);
  }

  void header(const Path& path, bool array_element) {
    for (const std::string& part : path) checkUtf8(part, path);
    if (!out_.empty() && (path.size() == 1 || array_element)) out_.push_back('\n');
    out_.append(2 * (path.size() - 1), ' ');
    out_ += array_element ? "[[" : "[";
    out_ += dotted(path);
    out_ += array_element ? "]]\n" : "]\n";
  }

  void keyLine(const Path& table, std::string_view key, std::string_view rendered) {
    checkUtf8(key, table);
    out_.append(2 * table.size(), ' ');
    out_ += TomlKey(key);
    out_ += " = ";
    out_ += rendered;
    out_.push_back('\n');
  }

  std::string out_;
  Error err_;
};

}  // namespace

std::string TomlKey(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), isBareKeyChar)) return std::string(key);
  return basicString(key);
}

std::string TomlString(std::string_view text) { return basicString(text); }

base::Result<std::string> EncodeToml(const Config& config) {
  Writer writer;
  if (Error err = writer.Write(config)) return base::Fail(std::move(err));
  return writer.Take();
}

}  // namespace qov::config
