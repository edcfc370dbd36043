#include "base/json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace qov::base::json {
namespace {

// How deeply Validate lets containers nest.
// The readers skip values of any depth.
constexpr size_t kAnyDepth = SIZE_MAX;

const char* const kTooDeep = "nesting too deep";

// The one-letter escapes and the characters they stand for, position for position.
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
constexpr std::string_view kEscaped = "\"\\/\b\f\n\r\t";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A strict scanner over one text. Every routine leaves `pos` after what it consumed and
// records the first fault in `err`. Containers are tracked on `open`, not by recursion.
struct Scanner {
  std::string_view s;
  size_t pos = 0;
  const char* err = nullptr;
  size_t err_pos = 0;
  std::vector<char> open{};  // the brackets of the containers `value` is inside of

  bool fail(const char* what) {
    if (!err) {
      err = what;
      err_pos = pos;
    }
    return false;
  }
  void ws() {
    while (pos < s.size() && isSpace(s[pos])) ++pos;
  }
  bool literal(std::string_view word) {
    if (s.substr(pos, word.size()) != word) return fail("invalid literal");
    pos += word.size();
    return true;
  }
  bool number() {
    size_t start = pos;
    if (pos < s.size() && s[pos] == '-') ++pos;
    if (pos >= s.size()) return fail("truncated number");
    if (s[pos] == '0') {
      ++pos;
    } else if (s[pos] >= '1' && s[pos] <= '9') {
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    } else {
      return fail("invalid number");
    }
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t digits = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      if (pos == digits) return fail("invalid number");
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
      ++pos;
      if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
      size_t digits = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      if (pos == digits) return fail("invalid number");
    }
    return pos > start;
  }
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t* out) {
    if (pos + 4 > s.size()) return fail("truncated escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(s[pos + i]);
      if (h < 0) return fail("invalid escape");
      v = v * 16 + static_cast<uint32_t>(h);
    }
    pos += 4;
    *out = v;
    return true;
  }
  // Scans a string starting at the opening quote. With `out`, decodes it.
  bool string(std::string* out) {
    ++pos;  // opening quote
    size_t run = pos;
    auto flush = [&] {
      if (out) out->append(s.data() + run, pos - run);
    };
    while (true) {
      if (pos >= s.size()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c == '"') {
        flush();
        ++pos;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        flush();
        ++pos;
        if (pos >= s.size()) return fail("unterminated string");
        char e = s[pos++];
        if (size_t k = kEscapeLetters.find(e); k != std::string_view::npos) {
          if (out) out->push_back(kEscaped[k]);
          run = pos;
          continue;
        }
        if (e != 'u') {
          --pos;
          return fail("invalid escape");
        }
        uint32_t cp;
        if (!hex4(&cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 1 < s.size() && s[pos] == '\\' &&
            s[pos + 1] == 'u') {
          size_t save = pos;
          pos += 2;
          uint32_t lo;
          if (!hex4(&lo)) return false;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            pos = save;  // a lone high surrogate; the next escape stands alone
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        if (out) appendUtf8(*out, cp);
        run = pos;
        continue;
      }
      if (c < 0x80) {
        ++pos;
        continue;
      }
      auto [rune, len] = base::DecodeRune(s, pos);
      if (rune == 0xFFFD && len == 1 && s.substr(pos, 3) != "\xEF\xBF\xBD")
        return fail("invalid UTF-8");
      pos += len;
    }
  }
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool scalar() {
    switch (s[pos]) {
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (s[pos] == '-' || (s[pos] >= '0' && s[pos] <= '9')) return number();
        return fail("unexpected character");
    }
  }
  // A member's key and its colon, after the '{' or ',' before them.
  bool key() {
    ws();
    if (pos >= s.size() || s[pos] != '"') return fail("expected object key");
    if (!string(nullptr)) return false;
    ws();
    if (pos >= s.size() || s[pos] != ':') return fail("expected ':'");
    ++pos;
    return true;
  }
  // One value with at most `max_depth` containers nested in it (itself included).
  bool value(size_t max_depth) {
    open.clear();
    while (true) {
      ws();
      if (pos >= s.size()) return fail("unexpected end of input");
      char c = s[pos];
      if (c == '{' || c == '[') {
        if (open.size() >= max_depth) return fail(kTooDeep);
        ++pos;
        ws();
        if (pos < s.size() && s[pos] == (c == '{' ? '}' : ']')) {
          ++pos;
        } else {
          open.push_back(c);
          if (c == '{' && !key()) return false;
          continue;  // the first element
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close what ends here, then go on with the next element.
      while (true) {
        if (open.empty()) return true;
        ws();
        if (pos >= s.size()) return fail("unexpected end of input");
        bool in_object = open.back() == '{';
        if (s[pos] == ',') {
          ++pos;
          if (in_object && !key()) return false;
          break;
        }
        if (s[pos] != (in_object ? '}' : ']'))
          return fail(in_object ? "expected ',' or '}'" : "expected ',' or ']'");
        ++pos;
        open.pop_back();
      }
    }
  }
  // The span of the value at `pos` (whitespace skipped before it).
  bool span(std::string_view* out) {
    ws();
    size_t start = pos;
    if (!value(kAnyDepth)) return false;
    *out = s.substr(start, pos - start);
    return true;
  }
};

base::Error validate(std::string_view text, size_t max_depth) {
  Scanner sc{text};
  if (sc.value(max_depth)) {
    sc.ws();
    if (sc.pos == text.size()) return {};
    sc.fail("unexpected data after the value");
  }
  if (sc.err == kTooDeep)
    return base::Errorf("invalid JSON: {} (more than {} levels) at offset {}", sc.err, max_depth,
                        sc.err_pos);
  return base::Errorf("invalid JSON: {} at offset {}", sc.err, sc.err_pos);
}

}  // namespace

base::Error Validate(std::string_view text) { return validate(text, kMaxDepth); }
base::Error ValidateAnyDepth(std::string_view text) { return validate(text, kAnyDepth); }

base::Error CheckDepth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote or backslash included
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth)
        return base::Errorf("JSON {} (more than {} levels) at offset {}", kTooDeep, max_depth, i);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return {};
}

std::string_view Trim(std::string_view value) {
  size_t b = 0, e = value.size();
  while (b < e && isSpace(value[b])) ++b;
  while (e > b && isSpace(value[e - 1])) --e;
  return value.substr(b, e - b);
}

Kind KindOf(std::string_view value) {
  value = Trim(value);
  if (value.empty()) return Kind::kInvalid;
  switch (value[0]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return (value[0] == '-' || (value[0] >= '0' && value[0] <= '9')) ? Kind::kNumber
                                                                       : Kind::kInvalid;
  }
}

bool ForEachMember(std::string_view object,
                   const std::function<bool(std::string_view, std::string_view)>& fn) {
  Scanner sc{object};
  sc.ws();
  if (sc.pos >= object.size() || object[sc.pos] != '{') return false;
  ++sc.pos;
  sc.ws();
  if (sc.pos < object.size() && object[sc.pos] == '}') return true;
  std::string key;
  while (true) {
    sc.ws();
    if (sc.pos >= object.size() || object[sc.pos] != '"') return false;
    key.clear();
    if (!sc.string(&key)) return false;
    sc.ws();
    if (sc.pos >= object.size() || object[sc.pos] != ':') return false;
    ++sc.pos;
    std::string_view value;
    if (!sc.span(&value)) return false;
    if (!fn(key, value)) return true;
    sc.ws();
    if (sc.pos >= object.size()) return false;
    if (object[sc.pos] == ',') {
      ++sc.pos;
      continue;
    }
    return object[sc.pos] == '}';
  }
}

bool ForEachElement(std::string_view array, const std::function<bool(std::string_view)>& fn) {
  Scanner sc{array};
  sc.ws();
  if (sc.pos >= array.size() || array[sc.pos] != '[') return false;
  ++sc.pos;
  sc.ws();
  if (sc.pos < array.size() && array[sc.pos] == ']') return true;
  while (true) {
    std::string_view value;
    if (!sc.span(&value)) return false;
    if (!fn(value)) return true;
    sc.ws();
    if (sc.pos >= array.size()) return false;
    if (array[sc.pos] == ',') {
      ++sc.pos;
      continue;
    }
    return array[sc.pos] == ']';
  }
}

std::optional<std::string_view> Member(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  ForEachMember(object, [&](std::string_view k, std::string_view v) {
    if (k == key) found = v;
    return true;
  });
  return found;
}

std::optional<std::string> AsString(std::string_view value) {
  value = Trim(value);
  if (value.empty() || value[0] != '"') return std::nullopt;
  Scanner sc{value};
  std::string out;
  if (!sc.string(&out) || sc.pos != value.size()) return std::nullopt;
  return out;
}

std::optional<int64_t> AsInt(std::string_view value) {
  value = Trim(value);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec == std::errc() && end == value.data() + value.size()) return out;
  // Integral values written with a fraction or exponent ("3.0", "1e3") still count.
  auto d = AsDouble(value);
  if (d && std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9.2e18)
    return static_cast<int64_t>(*d);
  return std::nullopt;
}

std::optional<double> AsDouble(std::string_view value) {
  value = Trim(value);
  Scanner sc{value};
  if (value.empty() || !sc.number() || sc.pos != value.size()) return std::nullopt;
  std::string copy(value);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return d;
}

std::optional<bool> AsBool(std::string_view value) {
  value = Trim(value);
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

bool IsNull(std::string_view value) { return Trim(value) == "null"; }

void AppendString(std::string& out, std::string_view text, Escapes escapes, size_t stop_after) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool script = escapes != Escapes::kMinimal;
  const bool html = escapes == Escapes::kHtml;
  out.push_back('"');
  size_t i = 0, run = 0;
  while (i < text.size()) {
    if (out.size() + (i - run) > stop_after) {
      out.append(text.data() + run, i - run);
      return;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      auto [rune, len] = base::DecodeRune(text, i);
      bool invalid = rune == 0xFFFD && len == 1;
      bool separator = script && (rune == 0x2028 || rune == 0x2029);
      if (!invalid && !separator) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      if (separator)
        out.append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      else
        out.append(script ? "\\ufffd" : "\xEF\xBF\xBD");
      run = i += len;
      continue;
    }
    bool special =
        c < 0x20 || c == '"' || c == '\\' || (html && (c == '<' || c == '>' || c == '&'));
    if (!special) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    // The script form writes \b and \f in full, as it does every other control character
    // without a letter of its own there.
    size_t k = kEscaped.find(char(c));
    if (k != std::string_view::npos && !(script && (c == '\b' || c == '\f'))) {
      out.push_back('\\');
      out.push_back(kEscapeLetters[k]);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string String(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendString(out, text);
  return out;
}

std::string HtmlSafe(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json_text.size() && json_text[i + 1] == '\x80' &&
               (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
      out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!nonempty_.empty()) {
    if (nonempty_.back()) out_.push_back(',');
    nonempty_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  separate();
  out_.push_back('{');
  nonempty_.push_back(false);
  return *this;
}
Writer& Writer::EndObject() {
  out_.push_back('}');
  nonempty_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  separate();
  out_.push_back('[');
  nonempty_.push_back(false);
  return *this;
}
Writer& Writer::EndArray() {
  out_.push_back(']');
  nonempty_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view key) {
  separate();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::String(std::string_view value) {
  separate();
  AppendString(out_, value);
  return *this;
}
Writer& Writer::Int(int64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}
Writer& Writer::Double(double value) {
  separate();
  if (!std::isfinite(value)) {
    out_.append("null");
    return *this;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}
Writer& Writer::Bool(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  return *this;
}
Writer& Writer::Null() {
  separate();
  out_.append("null");
  return *this;
}
Writer& Writer::Raw(std::string_view value) {
  separate();
  value = Trim(value);
  out_.append(value.empty() ? std::string_view("null") : value);
  return *this;
}

RawJson WithMember(std::string_view object, std::string_view key, std::string_view value) {
  Writer w;
  w.BeginObject();
  bool replaced = false;
  ForEachMember(object, [&](std::string_view k, std::string_view v) {
    if (k == key) {
      if (!replaced && !value.empty()) w.RawMember(k, value);
      replaced = true;
    } else {
      w.RawMember(k, v);
    }
    return true;
  });
  if (!replaced && !value.empty()) w.RawMember(key, value);
  w.EndObject();
  return w.Take();
}

}  // namespace qov::base::json
