#include "sandbox/json_form.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "base/format.h"
#include "base/json.h"
#include "sandbox/vm/memory_limit.h"

namespace qov::sandbox {

using base::Error;
using vm::HostKind;
using vm::HostValue;

const Error kErrJsonTooLarge = Error::New("json: output too large");

namespace {

// ECMAScript's Number::toString from the shortest digits and the decimal exponent of
// the first digit (value = 0.d1d2... * 10^n).
std::string formatDigits(bool negative, std::string_view digits, int n) {
  std::string out = negative ? "-" : "";
  int k = int(digits.size());
  if (k <= n && n <= 21) {
    out += digits;
    out.append(size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, size_t(n));
    out += '.';
    out += digits.substr(size_t(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(size_t(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    int e = n - 1;
    out += e >= 0 ? "e+" : "e-";
    out += std::to_string(e >= 0 ? e : -e);
  }
  return out;
}

template <class Float>
std::string formatShortest(Float value) {
  if (value == 0) return "0";
  bool negative = value < 0;
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, negative ? -value : value,
                              std::chars_format::scientific);
  std::string_view text(buf, size_t(result.ptr - buf));  // d.ddde+XX
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  return formatDigits(negative, digits, exponent + 1);
}

// Cuts `out` back to at most `max` bytes without splitting a UTF-8 sequence.
void cutTo(std::string& out, size_t max) {
  if (out.size() <= max) return;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
}

// The sandbox form's string literal; stops early once `out` passes `max`.
void appendString(std::string& out, std::string_view text, size_t max) {
  base::json::AppendString(out, text, base::json::Escapes::kHtml, max);
}

std::chrono::system_clock::time_point timePoint(double ms) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(int64_t(ms))));
}

// The local calendar year of a Date, for the range RFC 3339 can write.
int localYear(double ms) {
  std::time_t secs = std::time_t(std::floor(ms / 1000));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_year + 1900;
}

class JsonWriter {
 public:
  JsonWriter(std::string& out, const JsonOptions& options) : out_(out), options_(options) {}

  Error Write(const HostValue& v) {
    if (out_.size() > options_.max_bytes) return tooLarge();
    switch (v.kind) {
      case HostKind::kNone:
        out_ += "null";
        break;
      case HostKind::kBool:
        out_ += v.boolean ? "true" : "false";
        break;
      case HostKind::kInt:
        out_ += std::to_string(v.integer);
        break;
      case HostKind::kFloat:
        if (!std::isfinite(v.number)) return unsupported(base::FormatFloat(v.number));
        out_ += FormatNumber(v.number);
        break;
      case HostKind::kText:
        appendString(out_, *v.text, options_.max_bytes);
        break;
      case HostKind::kTime: {
        int year = localYear(v.number);
        if (year < 0 || year > 9999) {
          if (!options_.lenient) return Error::New("json: Date year outside of range [0,9999]");
          out_ += "null";
          break;
        }
        appendString(out_, base::Rfc3339(timePoint(v.number), 9, true), options_.max_bytes);
        break;
      }
      case HostKind::kBigInt:
        out_ += *v.text;
        break;
      case HostKind::kOther:
        return unsupported(*v.text);
      case HostKind::kMap:
      case HostKind::kList:
      case HostKind::kPairs:
      case HostKind::kTypedArray:
        return container(v);
    }
    if (out_.size() > options_.max_bytes) return tooLarge();
    return {};
  }

 private:
  Error unsupported(const std::string& what) {
    if (!options_.lenient) return Error::New("json: unsupported value: " + what);
    out_ += "null";
    return {};
  }

  Error tooLarge() {
    cutTo(out_, options_.max_bytes);
    return Error::WithCause("json: output larger than " + vm::FormatBytes(options_.max_bytes),
                            kErrJsonTooLarge);
  }

  Error container(const HostValue& v) {
    const void* id = v.kind == HostKind::kMap          ? static_cast<const void*>(v.map)
                     : v.kind == HostKind::kTypedArray ? static_cast<const void*>(v.typed)
                                                       : static_cast<const void*>(v.list);
    if (!active_.insert(id).second) return unsupported("encountered a cycle");
    Error err = contents(v);
    active_.erase(id);
    return err;
  }

  Error contents(const HostValue& v) {
    switch (v.kind) {
      case HostKind::kMap: {
        const auto& entries = v.map->entries;
        std::vector<size_t> order(entries.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return entries[a].first < entries[b].first; });
        out_ += '{';
        for (size_t i = 0; i < order.size(); ++i) {
          if (i) out_ += ',';
          appendString(out_, entries[order[i]].first, options_.max_bytes);
          out_ += ':';
          if (Error err = Write(entries[order[i]].second)) return err;
        }
        out_ += '}';
        break;
      }
      case HostKind::kList: {
        out_ += '[';
        for (size_t i = 0; i < v.list->items.size(); ++i) {
          if (i) out_ += ',';
          if (Error err = Write(v.list->items[i])) return err;
        }
        out_ += ']';
        break;
      }
      case HostKind::kPairs: {
        const auto& items = v.list->items;
        out_ += '[';
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
          if (i) out_ += ',';
          out_ += '[';
          if (Error err = Write(items[i])) return err;
          out_ += ',';
          if (Error err = Write(items[i + 1])) return err;
          out_ += ']';
        }
        out_ += ']';
        break;
      }
      case HostKind::kTypedArray: {
        const vm::HostTypedArray& t = *v.typed;
        out_ += '[';
        for (size_t i = 0; i < t.Length(); ++i) {
          if (i) out_ += ',';
          if (Error err = element(t, i)) return err;
          if (out_.size() > options_.max_bytes) return tooLarge();
        }
        out_ += ']';
        break;
      }
      default:
        break;
    }
    if (out_.size() > options_.max_bytes) return tooLarge();
    return {};
  }

  Error element(const vm::HostTypedArray& t, size_t i) {
    switch (t.type) {
      case vm::ElementType::kFloat32: {
        float f = float(t.AsDouble(i));
        if (!std::isfinite(f)) return unsupported(base::FormatFloat(f));
        out_ += formatShortest(f);
        return {};
      }
      case vm::ElementType::kFloat64: {
        double d = t.AsDouble(i);
        if (!std::isfinite(d)) return unsupported(base::FormatFloat(d));
        out_ += FormatNumber(d);
        return {};
      }
      case vm::ElementType::kBigInt64:
        out_ += std::to_string(t.AsInt64(i));
        return {};
      case vm::ElementType::kBigUint64:
        out_ += std::to_string(t.AsUint64(i));
        return {};
      default:
        out_ += std::to_string(int64_t(t.AsDouble(i)));
        return {};
    }
  }

  std::string& out_;
  const JsonOptions& options_;
  std::unordered_set<const void*> active_;
};

class Renderer {
 public:
  Renderer(std::string& out, size_t max) : out_(out), max_(max) {}

  void Render(const HostValue& v) {
    if (out_.size() > max_) return;
    switch (v.kind) {
      case HostKind::kNone:
        out_ += "<nil>";
        return;
      case HostKind::kBool:
        out_ += v.boolean ? "true" : "false";
        return;
      case HostKind::kInt:
        out_ += std::to_string(v.integer);
        return;
      case HostKind::kFloat:
        out_ += base::FormatFloat(v.number);
        return;
      case HostKind::kText:
      case HostKind::kBigInt:
        out_ += *v.text;
        return;
      case HostKind::kTime:
        out_ += base::Rfc3339(timePoint(v.number), 9, true);
        return;
      case HostKind::kOther:
        out_ += '<' + *v.text + '>';
        return;
      default:
        break;
    }
    const void* id = v.kind == HostKind::kMap          ? static_cast<const void*>(v.map)
                     : v.kind == HostKind::kTypedArray ? static_cast<const void*>(v.typed)
                                                       : static_cast<const void*>(v.list);
    if (!active_.insert(id).second) {
      out_ += "<cycle>";
      return;
    }
    if (v.kind == HostKind::kMap) {
      const auto& entries = v.map->entries;
      std::vector<size_t> order(entries.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(),
                [&](size_t a, size_t b) { return entries[a].first < entries[b].first; });
      out_ += "map[";
      for (size_t i = 0; i < order.size() && out_.size() <= max_; ++i) {
        if (i) out_ += ' ';
        out_ += entries[order[i]].first;
        out_ += ':';
        Render(entries[order[i]].second);
      }
      out_ += ']';
    } else if (v.kind == HostKind::kTypedArray) {
      out_ += '[';
      for (size_t i = 0; i < v.typed->Length() && out_.size() <= max_; ++i) {
        if (i) out_ += ' ';
        out_ += base::FormatFloat(v.typed->AsDouble(i));
      }
      out_ += ']';
    } else {
      const auto& items = v.list->items;
      bool pairs = v.kind == HostKind::kPairs;
      out_ += '[';
      for (size_t i = 0; i < items.size() && out_.size() <= max_; i += pairs ? 2 : 1) {
        if (i) out_ += ' ';
        if (pairs) {
          out_ += '[';
          Render(items[i]);
          out_ += ' ';
          if (i + 1 < items.size()) Render(items[i + 1]);
          out_ += ']';
        } else {
          Render(items[i]);
        }
      }
      out_ += ']';
    }
    active_.erase(id);
  }

 private:
  std::string& out_;
  const size_t max_;
  std::unordered_set<const void*> active_;
};

}  // namespace

std::string FormatNumber(double value) { return formatShortest(value); }

void AppendJsonString(std::string& out, std::string_view text) {
  appendString(out, text, SIZE_MAX);
}

Error AppendJson(std::string& out, const HostValue& value, const JsonOptions& options) {
  JsonWriter writer(out, options);
  return writer.Write(value);
}

base::Result<std::string> WriteJson(const HostValue& value, const JsonOptions& options) {
  std::string out;
  if (Error err = AppendJson(out, value, options)) return base::Fail(err);
  return out;
}

std::string RenderValue(const HostValue& value, size_t max_bytes) {
  std::string out;
  Renderer renderer(out, max_bytes);
  renderer.Render(value);
  cutTo(out, max_bytes);
  return out;
}

}  // namespace qov::sandbox
