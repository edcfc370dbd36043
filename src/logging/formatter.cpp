#include "logging/formatter.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/json.h"

namespace qov::logging {

Formatter::~Formatter() = default;

namespace {

using TimePoint = std::chrono::system_clock::time_point;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// JSON lines are read by scripts and pasted into JavaScript tooling: U+2028 and U+2029 are
// escaped there, and a broken byte shows as \ufffd rather than as the replacement character.
void appendJsonString(std::string& out, std::string_view text) {
  base::json::AppendString(out, text, base::json::Escapes::kScript);
}

// A text key or value is written bare unless that would make the line ambiguous or
// unreadable.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s, i);
    // A literal U+FFFD is quoted too: bare, it could not be told from a decoding error.
    if (r == 0xFFFD || base::IsSpaceRune(r) || !base::IsPrintRune(r)) return true;
    i += n;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s))
    base::AppendQuoted(out, s);
  else
    out += s;
}

void appendInt(std::string& out, auto v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The number form JSON encoders in the Go tradition use: shortest round-trip digits,
// plain notation except for very small or very large magnitudes.
void appendJsonFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  double abs = std::fabs(v);
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = size_t(res.ptr - buf);
  // "1e-07" -> "1e-7"
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

bool isEmptyGroup(const Value& v) {
  const auto* g = v.If<Value::Group>();
  return g != nullptr && g->empty();
}

// ---- text ----

class TextFormatter final : public Formatter {
 public:
  void Append(std::string& out, const Record& r) const override {
    if (r.time != TimePoint{}) {
      out += "time=";
      out += base::Rfc3339(r.time, 3, false);
      out += ' ';
    }
    out += "level=";
    out += LevelName(r.level);
    out += " msg=";
    appendTextString(out, r.msg);
    out += pre_;
    for (const Attr& a : r.attrs) appendAttr(out, prefix_, a);
    out += '\n';
  }

  std::shared_ptr<const Formatter> WithAttrs(const std::vector<Attr>& attrs) const override {
    auto f = std::make_shared<TextFormatter>(*this);
    for (const Attr& a : attrs) appendAttr(f->pre_, prefix_, a);
    return f;
  }

  std::shared_ptr<const Formatter> WithGroup(std::string_view name) const override {
    auto f = std::make_shared<TextFormatter>(*this);
    if (!name.empty()) {
      f->prefix_ += name;
      f->prefix_ += '.';
    }
    return f;
  }

 private:
  static void appendAttr(std::string& out, const std::string& prefix, const Attr& a) {
    if (const auto* group = a.value.If<Value::Group>()) {
      if (group->empty()) return;
      std::string inner = prefix;
      if (!a.key.empty()) {
        inner += a.key;
        inner += '.';
      }
      for (const Attr& g : *group) appendAttr(out, inner, g);
      return;
    }
    out += ' ';
    if (prefix.empty())
      appendTextString(out, a.key);
    else
      appendTextString(out, prefix + a.key);
    out += '=';
    std::visit(Overloaded{
                   [&](const std::string& s) { appendTextString(out, s); },
                   [&](int64_t v) { appendInt(out, v); },
                   [&](uint64_t v) { appendInt(out, v); },
                   [&](double v) { out += base::FormatFloat(v); },
                   [&](bool v) { out += v ? "true" : "false"; },
                   [&](std::chrono::nanoseconds v) { out += base::FormatDuration(v); },
                   [&](TimePoint v) { out += base::Rfc3339(v, 3, false); },
                   [&](const base::Error& e) {
                     if (e)
                       appendTextString(out, e.Message());
                     else
                       out += "<nil>";
                   },
                   [&](const Value::Group&) {},
               },
               a.value.Get());
  }

  std::string pre_;     // " k=v" for each attribute added by WithAttrs
  std::string prefix_;  // "g1.g2." for the groups opened by WithGroup
};

// ---- JSON ----

// Writes members, putting the comma between them and none after an opening brace.
struct JsonWriter {
  std::string& out;
  bool need_sep;

  void key(std::string_view k) {
    if (need_sep) out += ',';
    appendJsonString(out, k);
    out += ':';
    need_sep = true;
  }
  void open(std::string_view k) {
    key(k);
    out += '{';
    need_sep = false;
  }
  void close() {
    out += '}';
    need_sep = true;
  }

  void attr(const Attr& a) {
    if (const auto* group = a.value.If<Value::Group>()) {
      if (group->empty()) return;
      if (a.key.empty()) {
        for (const Attr& g : *group) attr(g);
        return;
      }
      open(a.key);
      for (const Attr& g : *group) attr(g);
      close();
      return;
    }
    key(a.key);
    std::visit(Overloaded{
                   [&](const std::string& s) { appendJsonString(out, s); },
                   [&](int64_t v) { appendInt(out, v); },
                   [&](uint64_t v) { appendInt(out, v); },
                   [&](double v) { appendJsonFloat(out, v); },
                   [&](bool v) { out += v ? "true" : "false"; },
                   [&](std::chrono::nanoseconds v) { appendInt(out, int64_t(v.count())); },
                   [&](TimePoint v) { appendJsonString(out, base::Rfc3339(v, 9, true)); },
                   [&](const base::Error& e) {
                     if (e)
                       appendJsonString(out, e.Message());
                     else
                       out += "null";
                   },
                   [&](const Value::Group&) {},
               },
               a.value.Get());
  }
};

class JsonFormatter final : public Formatter {
 public:
  void Append(std::string& out, const Record& r) const override {
    out += '{';
    JsonWriter w{out, false};
    if (r.time != TimePoint{}) {
      w.key("time");
      appendJsonString(out, base::Rfc3339(r.time, 9, true));
    }
    w.key("level");
    appendJsonString(out, LevelName(r.level));
    w.key("msg");
    appendJsonString(out, r.msg);
    out += pre_;
    w.need_sep = pre_need_sep_;
    size_t open = open_;
    // Groups no attribute has entered yet appear only when this record fills them.
    if (hasOutput(r.attrs)) {
      for (; open < groups_.size(); ++open) w.open(groups_[open]);
      for (const Attr& a : r.attrs) w.attr(a);
    }
    for (size_t i = 0; i < open; ++i) w.close();
    out += "}\n";
  }

  std::shared_ptr<const Formatter> WithAttrs(const std::vector<Attr>& attrs) const override {
    if (!hasOutput(attrs)) return std::make_shared<JsonFormatter>(*this);
    auto f = std::make_shared<JsonFormatter>(*this);
    JsonWriter w{f->pre_, pre_need_sep_};
    for (; f->open_ < groups_.size(); ++f->open_) w.open(groups_[f->open_]);
    for (const Attr& a : attrs) w.attr(a);
    f->pre_need_sep_ = w.need_sep;
    return f;
  }

  std::shared_ptr<const Formatter> WithGroup(std::string_view name) const override {
    auto f = std::make_shared<JsonFormatter>(*this);
    if (!name.empty()) f->groups_.emplace_back(name);
    return f;
  }

 private:
  static bool hasOutput(const std::vector<Attr>& attrs) {
    for (const Attr& a : attrs)
      if (!isEmptyGroup(a.value)) return true;
    return false;
  }

  std::string pre_;                  // members added by WithAttrs, groups opened as needed
  bool pre_need_sep_ = true;         // whether the next member after pre_ needs a comma
  std::vector<std::string> groups_;  // every group opened by WithGroup
  size_t open_ = 0;                  // how many of groups_ pre_ has opened
};

}  // namespace

std::shared_ptr<const Formatter> NewTextFormatter() { return std::make_shared<TextFormatter>(); }
std::shared_ptr<const Formatter> NewJsonFormatter() { return std::make_shared<JsonFormatter>(); }

}  // namespace qov::logging
