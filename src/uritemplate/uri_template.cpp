#include "uritemplate/uri_template.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/format.h"
#include "uritemplate/compiled.h"

namespace qov::uritemplate {

namespace detail {

const OperatorInfo& Info(Operator op) {
  static constexpr OperatorInfo kTable[] = {
      {'\0', "", ',', false, "", false},  // kSimple
      {'+', "", ',', false, "", true},    // kReserved
      {'#', "#", ',', false, "", true},   // kFragment
      {'.', ".", '.', false, "", false},  // kLabel
      {'/', "/", '/', false, "", false},  // kPath
      {';', ";", ';', true, "", false},   // kParam
      {'?', "?", '&', true, "=", false},  // kQuery
      {'&', "&", '&', true, "=", false},  // kContinuation
  };
  return kTable[static_cast<size_t>(op)];
}

std::string_view FirstChars(std::string_view text, uint32_t n) {
  size_t pos = 0;
  for (uint32_t count = 0; pos < text.size() && count < n; ++count)
    pos += base::DecodeRune(text, pos).second;
  return text.substr(0, pos);
}

}  // namespace detail

namespace {

using detail::Expression;
using detail::Info;
using detail::IsHex;
using detail::Literal;
using detail::Operator;
using detail::Part;
using detail::VarSpec;

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isUnreserved(unsigned char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isReserved(unsigned char c) {
  return c != '\0' && std::string_view(":/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) !=
                          std::string_view::npos;
}
bool isTriplet(std::string_view s, size_t i) {
  return i + 2 < s.size() && s[i] == '%' && IsHex(s[i + 1]) && IsHex(s[i + 2]);
}
// ASCII a template may hold outside expressions, '%' aside.
bool isLiteralAscii(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("\"'<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

void appendEncoded(std::string& out, std::string_view value, bool allow_reserved) {
  for (size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (isUnreserved(c) || (allow_reserved && isReserved(c))) {
      out.push_back(static_cast<char>(c));
    } else if (allow_reserved && isTriplet(value, i)) {
      out.append(value.substr(i, 3));
      i += 2;
    } else {
      appendPercent(out, c);
    }
  }
}

base::Error parseError(std::string_view text, size_t offset, std::string reason) {
  return base::Error::Typed(ParseError{std::string(text), offset, std::move(reason)});
}

std::string quoteChar(char c) { return base::Quote(std::string_view(&c, 1)); }

bool isVarChar(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  return isAlnum(c) || c == '_' || c == '%';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  base::Result<std::vector<Part>> Parse() {
    std::vector<Part> parts;
    Literal literal;
    auto flush = [&] {
      if (literal.raw.empty()) return;
      parts.emplace_back(std::move(literal));
      literal = Literal{};
    };
    size_t i = 0;
    while (i < text_.size()) {
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '{') {
        flush();
        Expression expr;
        if (base::Error err = expression(i, expr)) return base::Fail(err);
        parts.emplace_back(std::move(expr));
      } else if (c == '}') {
        return base::Fail(parseError(text_, i, "unmatched '}'"));
      } else if (c == '%') {
        if (!isTriplet(text_, i))
          return base::Fail(parseError(text_, i, "invalid percent-encoding"));
        literal.raw.append(text_.substr(i, 3));
        literal.expanded.append(text_.substr(i, 3));
        i += 3;
      } else if (c < 0x80) {
        if (!isLiteralAscii(c))
          return base::Fail(
              parseError(text_, i, fmt::format("invalid character {} in literal", quoteChar(c))));
        literal.raw.push_back(static_cast<char>(c));
        literal.expanded.push_back(static_cast<char>(c));
        ++i;
      } else {
        auto [rune, len] = base::DecodeRune(text_, i);
        if (rune == 0xFFFD && len == 1) return base::Fail(parseError(text_, i, "invalid UTF-8"));
        for (size_t k = 0; k < len; ++k) {
          literal.raw.push_back(text_[i + k]);
          appendPercent(literal.expanded, static_cast<unsigned char>(text_[i + k]));
        }
        i += len;
      }
    }
    flush();
    return parts;
  }

 private:
  // Parses the expression whose '{' is at `i`; leaves `i` after its '}'.
  base::Error expression(size_t& i, Expression& expr) {
    const size_t open = i;
    auto unclosed = [&] { return parseError(text_, open, "unclosed expression"); };
    size_t j = open + 1;
    if (j == text_.size()) return unclosed();
    constexpr std::string_view kOperators = "+#./;?&";
    if (size_t k = kOperators.find(text_[j]); k != std::string_view::npos) {
      expr.op = static_cast<Operator>(k + 1);
      ++j;
    } else if (std::string_view("=,!@|$()").find(text_[j]) != std::string_view::npos) {
      return parseError(text_, j, fmt::format("reserved operator {}", quoteChar(text_[j])));
    }
    while (true) {
      VarSpec var;
      const size_t name_start = j;
      while (j < text_.size()) {
        if (text_[j] == '%') {
          if (!isTriplet(text_, j))
            return parseError(text_, j, "invalid percent-encoding in variable name");
          j += 3;
        } else if (isVarChar(text_, j)) {
          ++j;
        } else if (text_[j] == '.') {
          // A dot only between two name characters.
          if (j == name_start || j + 1 == text_.size() || !isVarChar(text_, j + 1))
            return parseError(text_, j, "misplaced '.' in variable name");
          ++j;
        } else {
          break;
        }
      }
      if (j == text_.size()) return unclosed();
      var.name = std::string(text_.substr(name_start, j - name_start));
      if (var.name.empty()) {
        char c = text_[j];
        if (c == '}' || c == ',' || c == ':' || c == '*')
          return parseError(text_, j, "missing variable name");
        return parseError(text_, j,
                          fmt::format("invalid character {} in variable name", quoteChar(c)));
      }
      bool modified = false;
      if (text_[j] == ':') {
        ++j;
        const size_t digits = j;
        uint32_t length = 0;
        while (j < text_.size() && text_[j] >= '0' && text_[j] <= '9' && j - digits < 5) {
          length = length * 10 + static_cast<uint32_t>(text_[j] - '0');
          ++j;
        }
        if (j == digits || text_[digits] == '0' || length > 9999)
          return parseError(text_, digits, "invalid prefix length (want 1 to 9999)");
        var.prefix = length;
        modified = true;
      } else if (text_[j] == '*') {
        var.explode = true;
        ++j;
        modified = true;
      }
      if (j == text_.size()) return unclosed();
      expr.vars.push_back(std::move(var));
      if (text_[j] == '}') {
        i = j + 1;
        return {};
      }
      if (text_[j] == ',') {
        ++j;
        continue;
      }
      const std::string c = quoteChar(text_[j]);
      return parseError(text_, j,
                        modified ? fmt::format("unexpected character {} after modifier", c)
                                 : fmt::format("invalid character {} in variable name", c));
    }
  }

  std::string_view text_;
};

// The expansion of one defined value of `var` (the separator before it already written).
void expandValue(std::string& out, const detail::OperatorInfo& info, const VarSpec& var,
                 const Value& value) {
  const bool reserved = info.allow_reserved;
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (info.named) {
      out += var.name;
      if (s->empty()) {
        out += info.if_empty;
        return;
      }
      out.push_back('=');
    }
    appendEncoded(out, var.prefix ? detail::FirstChars(*s, var.prefix) : std::string_view(*s),
                  reserved);
    return;
  }
  const auto* list = std::get_if<List>(&value);
  const auto* pairs = std::get_if<Pairs>(&value);
  if (var.explode) {
    const char sep = info.separator;
    bool first = true;
    auto member = [&](std::string_view name, bool encode_name, std::string_view v) {
      if (!first) out.push_back(sep);
      first = false;
      if (encode_name)
        appendEncoded(out, name, reserved);
      else
        out += name;
      if (info.named && v.empty()) {
        out += info.if_empty;
        return;
      }
      out.push_back('=');
      appendEncoded(out, v, reserved);
    };
    if (list) {
      for (const std::string& item : *list) {
        if (info.named) {
          member(var.name, false, item);
        } else {
          if (!first) out.push_back(sep);
          first = false;
          appendEncoded(out, item, reserved);
        }
      }
    } else {
      for (const auto& [k, v] : *pairs) member(k, true, v);
    }
    return;
  }
  // A composite value without explode: its items joined by ','.
  std::string joined;
  if (list) {
    for (size_t k = 0; k < list->size(); ++k) {
      if (k) joined.push_back(',');
      appendEncoded(joined, (*list)[k], reserved);
    }
  } else {
    for (size_t k = 0; k < pairs->size(); ++k) {
      if (k) joined.push_back(',');
      appendEncoded(joined, (*pairs)[k].first, reserved);
      joined.push_back(',');
      appendEncoded(joined, (*pairs)[k].second, reserved);
    }
  }
  if (info.named) {
    out += var.name;
    if (joined.empty()) {
      out += info.if_empty;
      return;
    }
    out.push_back('=');
  }
  out += joined;
}

bool defined(const Value& value) {
  if (const auto* list = std::get_if<List>(&value)) return !list->empty();
  if (const auto* pairs = std::get_if<Pairs>(&value)) return !pairs->empty();
  return true;
}

}  // namespace

std::string ParseError::Message() const {
  return fmt::format("invalid uri template {}: {} at offset {}", base::Quote(text), reason, offset);
}

Template::Template(std::shared_ptr<const detail::Compiled> compiled)
    : compiled_(std::move(compiled)) {}

base::Result<Template> Template::Parse(std::string_view text) {
  auto parts = Parser(text).Parse();
  if (!parts) return base::Fail(parts.error());
  auto compiled = std::make_shared<detail::Compiled>();
  compiled->text = std::string(text);
  compiled->parts = std::move(*parts);
  for (const Part& part : compiled->parts) {
    const auto* expr = std::get_if<Expression>(&part);
    if (!expr) continue;
    for (const VarSpec& var : expr->vars)
      compiled->slots.push_back({var.name, expr->op, var.prefix, var.explode});
  }
  compiled->nfa = detail::BuildNfa(compiled->parts);
  return Template(std::move(compiled));
}

const std::string& Template::Text() const { return compiled_->text; }

std::vector<std::string> Template::VariableNames() const {
  std::vector<std::string> names;
  for (const detail::Slot& slot : compiled_->slots)
    if (std::find(names.begin(), names.end(), slot.name) == names.end()) names.push_back(slot.name);
  return names;
}

std::string Template::Expand(const Values& values) const {
  std::string out;
  for (const Part& part : compiled_->parts) {
    if (const auto* literal = std::get_if<Literal>(&part)) {
      out += literal->expanded;
      continue;
    }
    const auto& expr = std::get<Expression>(part);
    const detail::OperatorInfo& info = Info(expr.op);
    bool first = true;
    for (const VarSpec& var : expr.vars) {
      auto it = values.find(var.name);
      if (it == values.end() || !defined(it->second)) continue;
      if (first)
        out += info.first;
      else
        out.push_back(info.separator);
      first = false;
      expandValue(out, info, var, it->second);
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> Template::Match(std::string_view uri) const {
  return detail::MatchUri(*compiled_, uri);
}

}  // namespace qov::uritemplate
