#include "sandbox/args.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "sandbox/json_form.h"
#include "sandbox/vm/memory_limit.h"

namespace qov::sandbox {

using vm::HostKind;
using vm::HostValue;

namespace {

// The identity of a container during one check.
struct containerRef {
  const void* ptr;
  int kind;  // 0 map, 1 list, 2 list of pairs, 3 32-bit float list, 4 64-bit float list
  size_t size;
  bool operator==(const containerRef&) const = default;
};

struct containerRefHash {
  size_t operator()(const containerRef& r) const {
    return std::hash<const void*>()(r.ptr) ^ (size_t(r.kind) << 1) ^ (r.size << 4);
  }
};

class scanner {
 public:
  argFaults Scan(const HostValue& value) {
    walk(value, "");
    return std::move(out_);
  }

 private:
  // True when the value is clean.
  bool walk(const HostValue& v, const std::string& path) {
    if (out_.overflow) return false;
    switch (v.kind) {
      case HostKind::kNone:
      case HostKind::kBool:
      case HostKind::kInt:
      case HostKind::kText:
      case HostKind::kTime:
      case HostKind::kBigInt:
        return true;
      case HostKind::kFloat:
        return finite(v.number, path);
      case HostKind::kOther:
        record(path, *v.text, "");
        return false;
      case HostKind::kMap: {
        const auto& entries = v.map->entries;
        if (entries.empty()) return true;
        return container({v.map, 0, entries.size()}, path, [&] {
          bool clean = true;
          for (const auto& [key, value] : entries) {
            clean &= walk(value, path + keyStep(key));
            if (out_.overflow) return false;
          }
          return clean;
        });
      }
      case HostKind::kList: {
        const auto& items = v.list->items;
        if (items.empty()) return true;
        return container({v.list, 1, items.size()}, path, [&] {
          bool clean = true;
          for (size_t i = 0; i < items.size(); ++i) {
            clean &= walk(items[i], path + "[" + std::to_string(i) + "]");
            if (out_.overflow) return false;
          }
          return clean;
        });
      }
      case HostKind::kPairs: {
        const auto& items = v.list->items;
        if (items.empty()) return true;
        return container({v.list, 2, items.size() / 2}, path, [&] {
          bool clean = true;
          for (size_t i = 0; i + 1 < items.size(); i += 2) {
            std::string pair = path + "[" + std::to_string(i / 2) + "]";
            clean &= walk(items[i], pair + "[0]");
            if (out_.overflow) return false;
            clean &= walk(items[i + 1], pair + "[1]");
            if (out_.overflow) return false;
          }
          return clean;
        });
      }
      case HostKind::kTypedArray: {
        const vm::HostTypedArray& t = *v.typed;
        if (!vm::IsFloatElement(t.type) || t.Length() == 0) return true;
        int kind = t.type == vm::ElementType::kFloat32 ? 3 : 4;
        return container({v.typed, kind, t.Length()}, path, [&] {
          bool clean = true;
          for (size_t i = 0; i < t.Length(); ++i) {
            clean &= finite(t.AsDouble(i), path + "[" + std::to_string(i) + "]");
            if (out_.overflow) return false;
          }
          return clean;
        });
      }
    }
    return true;
  }

  template <class Body>
  bool container(const containerRef& ref, const std::string& path, Body body) {
    if (clean_.count(ref)) return true;
    if (auto it = active_.find(ref); it != active_.end()) {
      record(path, "", it->second);
      return false;
    }
    active_.emplace(ref, path);
    bool clean = body();
    active_.erase(ref);
    if (clean) clean_.insert(ref);
    return clean;
  }

  bool finite(double d, const std::string& path) {
    if (std::isnan(d)) {
      record(path, "NaN", "");
    } else if (std::isinf(d)) {
      record(path, d > 0 ? "Infinity" : "-Infinity", "");
    } else {
      return true;
    }
    return false;
  }

  void record(const std::string& path, std::string what, std::string target) {
    if (out_.overflow) return;
    if (out_.list.size() < kMaxArgFaults) {
      out_.list.push_back({path, std::move(what), std::move(target)});
      return;
    }
    out_.list.clear();
    out_.overflow = true;
  }

  argFaults out_;
  std::unordered_map<containerRef, std::string, containerRefHash> active_;
  std::unordered_set<containerRef, containerRefHash> clean_;
};

bool identifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

}  // namespace

std::string argFaults::reason(std::string_view name) const {
  if (overflow)
    return std::string(name) + " holds more than " + std::to_string(kMaxArgFaults) +
           " values that are not JSON data";
  if (list.empty()) return "";
  std::vector<argFault> sorted = list;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const argFault& a, const argFault& b) { return a.path < b.path; });
  std::vector<std::string> clauses;
  for (const argFault& f : sorted) {
    if (!f.what.empty())
      clauses.push_back(std::string(name) + f.path + " is " + f.what);
    else
      clauses.push_back(std::string(name) + f.path + " references " + std::string(name) + f.target);
  }
  return joinClauses(clauses);
}

AsyncArgs::AsyncArgs(std::vector<std::optional<std::string>> values, std::vector<std::string> texts,
                     std::vector<argFaults> faults)
    : values_(std::move(values)), texts_(std::move(texts)), faults_(std::move(faults)) {}

const std::optional<std::string>& AsyncArgs::Value(size_t index) const {
  static const std::optional<std::string> kNone;
  return index < values_.size() ? values_[index] : kNone;
}

std::string AsyncArgs::Text(size_t index) const {
  return index < texts_.size() ? texts_[index] : "undefined";
}

std::string AsyncArgs::NotDispatchable(size_t index, std::string_view name) const {
  if (index >= faults_.size()) return "";
  return faults_[index].reason(name);
}

argFaults scanArg(const HostValue& value) { return scanner().Scan(value); }

base::Result<std::optional<std::string>> plainCopy(const HostValue& value, size_t max_bytes) {
  if (value.IsNone()) return std::optional<std::string>();
  auto text = WriteJson(value, {.lenient = true, .max_bytes = max_bytes});
  if (!text) {
    if (base::Is(text.error(), kErrJsonTooLarge))
      return base::Fail(vm::MemoryLimitError(max_bytes));
    return base::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

std::string joinClauses(const std::vector<std::string>& clauses) {
  if (clauses.empty()) return "";
  if (clauses.size() == 1) return clauses[0];
  std::string out;
  for (size_t i = 0; i + 1 < clauses.size(); ++i) {
    if (i) out += ", ";
    out += clauses[i];
  }
  return out + " and " + clauses.back();
}

std::string keyStep(std::string_view key) {
  bool identifier = !key.empty() && identifierStart(key[0]);
  for (size_t i = 1; identifier && i < key.size(); ++i)
    identifier = identifierStart(key[i]) || (key[i] >= '0' && key[i] <= '9');
  if (identifier) return "." + std::string(key);
  return "[" + base::Quote(key) + "]";
}

}  // namespace qov::sandbox
