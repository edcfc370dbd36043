// Vm::Export: script values to host forms.

#include <js/Array.h>
#include <js/BigInt.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ForOfIterator.h>
#include <js/MapAndSet.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/experimental/TypedData.h>
#include <js/friend/StackLimits.h>

#include <cstring>
#include <vector>

#include "sandbox/vm/engine.h"
#include "sandbox/vm/vm.h"

namespace qov::sandbox::vm {

using base::Error;

namespace {

constexpr const char* kNotJsonData = "not JSON data";
// Rough host cost of a value slot, a text and a map entry, charged against the run's
// memory limit so that a copy cannot take more than the run itself may.
constexpr size_t kSlotBytes = sizeof(HostValue);
constexpr size_t kTextBytes = 32;

std::string withArticle(const std::string& name) {
  if (name.empty()) return kNotJsonData;
  bool vowel = std::strchr("AEIOUaeiou", name.front()) != nullptr;
  return (vowel ? "an " : "a ") + name;
}

class Exporter {
 public:
  Exporter(Vm& vm, Exported& out)
      : vm_(vm), cx_(vm.cx()), out_(out), memo_(vm.cx()), budget_(vm.HeapLimit()) {}

  Error Init() {
    memo_ = JS::NewMapObject(cx_);
    if (!memo_) return vm_.TakeError();
    return {};
  }

  Error Value(JS::HandleValue v, HostValue& slot, int depth) {
    if (v.isNullOrUndefined()) {
      slot = HostValue();
    } else if (v.isBoolean()) {
      slot = Exported::Bool(v.toBoolean());
    } else if (v.isInt32()) {
      slot = Exported::Int(v.toInt32());
    } else if (v.isDouble()) {
      slot = Exported::Float(v.toDouble());
    } else if (v.isString()) {
      std::string text = vm_.Utf8(v.toString());
      if (Error err = charge(kTextBytes + text.size())) return err;
      slot = out_.Text(std::move(text));
    } else if (v.isBigInt()) {
      JS::RootedBigInt big(cx_, v.toBigInt());
      JS::RootedString digits(cx_, JS::BigIntToString(cx_, big, 10));
      if (!digits) return unreadable(slot);
      std::string text = vm_.Utf8(digits);
      if (Error err = charge(kTextBytes + text.size())) return err;
      slot = out_.Text(std::move(text), HostKind::kBigInt);
    } else if (v.isObject()) {
      JS::RootedObject obj(cx_, &v.toObject());
      return object(obj, slot, depth);
    } else {
      slot = out_.Other(kNotJsonData);  // a Symbol
    }
    return {};
  }

  // What an object that has no host form is: "a function", "a Proxy", "an ArrayBuffer".
  std::string What(JS::HandleObject obj) {
    if (js::IsProxy(obj)) return "a Proxy";
    if (JS::IsCallable(obj)) return withArticle("function");
    std::string name;
    JS::RootedValue ctor(cx_);
    if (!JS_GetProperty(cx_, obj, "constructor", &ctor)) return failedWhat();
    if (ctor.isObject()) {
      JS::RootedObject ctor_obj(cx_, &ctor.toObject());
      JS::RootedValue ctor_name(cx_);
      if (!JS_GetProperty(cx_, ctor_obj, "name", &ctor_name)) return failedWhat();
      if (!ctor_name.isUndefined()) {
        JS::RootedString text(cx_, JS::ToString(cx_, ctor_name));
        if (!text) return failedWhat();
        name = vm_.Utf8(text);
      }
    }
    if (name.empty()) name = JS::GetClass(obj)->name;
    return withArticle(name);
  }

 private:
  Error charge(size_t bytes) {
    used_ += bytes;
    if (used_ > budget_) return MemoryLimitError(budget_);
    return {};
  }

  // An engine call failed while reading a part: an interruption ends the export,
  // anything the script threw makes the part "not JSON data".
  Error unreadable(HostValue& slot) {
    if (vm_.Interrupted() || !JS_IsExceptionPending(cx_)) return vm_.TakeError();
    JS_ClearPendingException(cx_);
    slot = out_.Other(kNotJsonData);
    return {};
  }

  std::string failedWhat() {
    if (!vm_.Interrupted()) JS_ClearPendingException(cx_);
    return kNotJsonData;
  }

  // Records the container exported for `obj`, so later references reach the same node.
  Error remember(JS::HandleObject obj, const HostValue& container) {
    JS::RootedValue key(cx_, JS::ObjectValue(*obj));
    JS::RootedValue index(cx_, JS::NumberValue(double(memo_values_.size())));
    memo_values_.push_back(container);
    if (!JS::MapSet(cx_, memo_, key, index)) return vm_.TakeError();
    return {};
  }

  Error object(JS::HandleObject obj, HostValue& slot, int depth) {
    js::AutoCheckRecursionLimit recursion(cx_);
    if (depth >= kMaxExportDepth || !recursion.checkDontReport(cx_)) {
      slot = out_.Other(fmt::format("a value nested more than {} levels deep", kMaxExportDepth));
      return {};
    }
    {
      JS::RootedValue key(cx_, JS::ObjectValue(*obj));
      bool seen = false;
      if (!JS::MapHas(cx_, memo_, key, &seen)) return vm_.TakeError();
      if (seen) {
        JS::RootedValue index(cx_);
        if (!JS::MapGet(cx_, memo_, key, &index)) return vm_.TakeError();
        slot = memo_values_[size_t(index.toNumber())];
        return {};
      }
    }
    if (js::IsProxy(obj) || JS::IsCallable(obj)) {
      slot = out_.Other(What(obj));
      return {};
    }
    js::ESClass cls;
    if (!JS::GetBuiltinClass(cx_, obj, &cls)) return unreadable(slot);
    switch (cls) {
      case js::ESClass::Array:
        return array(obj, slot, depth);
      case js::ESClass::Object:
      case js::ESClass::Arguments:
      case js::ESClass::Error:
      case js::ESClass::RegExp:
        return map(obj, slot, depth);
      case js::ESClass::Date: {
        bool valid = false;
        double ms = 0;
        if (!js::DateIsValid(cx_, obj, &valid)) return unreadable(slot);
        if (!valid) {
          slot = HostValue();
          return {};
        }
        if (!js::DateGetMsecSinceEpoch(cx_, obj, &ms)) return unreadable(slot);
        slot = Exported::Time(ms);
        return {};
      }
      case js::ESClass::Map:
        return pairs(obj, slot, depth);
      case js::ESClass::Number:
      case js::ESClass::String:
      case js::ESClass::Boolean:
      case js::ESClass::BigInt: {
        JS::RootedValue primitive(cx_);
        if (!JS::ToPrimitive(cx_, obj, JSTYPE_UNDEFINED, &primitive)) return unreadable(slot);
        if (primitive.isObject()) {
          slot = out_.Other(kNotJsonData);
          return {};
        }
        return Value(primitive, slot, depth + 1);
      }
      default:
        if (JS_IsTypedArrayObject(obj)) return typedArray(obj, slot);
        slot = out_.Other(What(obj));
        if (vm_.Interrupted()) return vm_.TakeError();
        return {};
    }
  }

  Error array(JS::HandleObject obj, HostValue& slot, int depth) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx_, obj, &length)) return unreadable(slot);
    if (Error err = charge(size_t(length) * kSlotBytes)) return err;
    auto [value, list] = out_.NewList();
    if (Error err = remember(obj, value)) return err;
    slot = value;
    list->items.resize(length);
    JS::RootedValue element(cx_);
    for (uint32_t i = 0; i < length; ++i) {
      if (!JS_GetElement(cx_, obj, i, &element)) {
        if (Error err = unreadable(list->items[i])) return err;
        continue;
      }
      if (Error err = Value(element, list->items[i], depth + 1)) return err;
    }
    return {};
  }

  Error map(JS::HandleObject obj, HostValue& slot, int depth) {
    JS::Rooted<JS::IdVector> ids(cx_, JS::IdVector(cx_));
    if (!JS_Enumerate(cx_, obj, &ids)) return unreadable(slot);
    auto [value, map] = out_.NewMap();
    if (Error err = remember(obj, value)) return err;
    slot = value;
    if (Error err = charge(ids.length() * (kTextBytes + kSlotBytes))) return err;
    map->entries.resize(ids.length());
    JS::RootedValue property(cx_);
    for (size_t i = 0; i < ids.length(); ++i) {
      JS::RootedId id(cx_, ids[i]);
      auto& [key, entry] = map->entries[i];
      if (id.isInt()) {
        key = std::to_string(id.toInt());
      } else if (id.isString()) {
        key = vm_.Utf8(id.toString());
      }
      if (Error err = charge(key.size())) return err;
      if (!JS_GetPropertyById(cx_, obj, id, &property)) {
        if (Error err = unreadable(entry)) return err;
        continue;
      }
      if (Error err = Value(property, entry, depth + 1)) return err;
    }
    return {};
  }

  Error pairs(JS::HandleObject obj, HostValue& slot, int depth) {
    size_t size = JS::MapSize(cx_, obj);
    if (Error err = charge(2 * size * kSlotBytes)) return err;
    auto [value, list] = out_.NewList(HostKind::kPairs);
    if (Error err = remember(obj, value)) return err;
    slot = value;
    // Sized once: the slots are filled while children are exported, so the vector
    // must not move.
    list->items.resize(2 * size);
    JS::RootedValue entries(cx_);
    if (!JS::MapEntries(cx_, obj, &entries)) return unreadable(slot);
    JS::ForOfIterator it(cx_);
    if (!it.init(entries)) return unreadable(slot);
    JS::RootedValue entry(cx_), part(cx_);
    size_t n = 0;
    while (n < size) {
      bool done = false;
      if (!it.next(&entry, &done)) return unreadable(slot);
      if (done) break;
      JS::RootedObject pair(cx_, entry.isObject() ? &entry.toObject() : nullptr);
      for (uint32_t k = 0; k < 2; ++k) {
        HostValue& target = list->items[2 * n + k];
        if (!pair || !JS_GetElement(cx_, pair, k, &part)) {
          if (pair) {
            if (Error err = unreadable(target)) return err;
          }
          continue;
        }
        if (Error err = Value(part, target, depth + 1)) return err;
      }
      ++n;
    }
    list->items.resize(2 * n);
    return {};
  }

  Error typedArray(JS::HandleObject obj, HostValue& slot) {
    JS::Scalar::Type type = JS_GetArrayBufferViewType(obj);
    if (type > JS::Scalar::BigUint64) {
      slot = out_.Other(What(obj));
      return {};
    }
    size_t bytes = JS_GetArrayBufferViewByteLength(obj);
    if (Error err = charge(bytes)) return err;
    auto [value, typed] = out_.NewTypedArray();
    if (Error err = remember(obj, value)) return err;
    slot = value;
    typed->type = ElementType(type);
    typed->bytes.resize(bytes);
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    const void* data = JS_GetArrayBufferViewData(obj, &shared, nogc);
    if (data && bytes) std::memcpy(typed->bytes.data(), data, bytes);
    return {};
  }

  Vm& vm_;
  JSContext* const cx_;
  Exported& out_;
  JS::RootedObject memo_;  // JS Map: object -> index into memo_values_
  std::vector<HostValue> memo_values_;
  const size_t budget_;
  size_t used_ = 0;
};

}  // namespace

base::Result<Exported> Vm::Export(const JS::HandleValueArray& values) {
  Exported out;
  Exporter exporter(*this, out);
  if (Error err = exporter.Init()) return base::Fail(err);
  for (size_t i = 0; i < values.length(); ++i) {
    HostValue root;
    if (Error err = exporter.Value(values[i], root, 0)) return base::Fail(err);
    out.AddRoot(root);
  }
  return out;
}

}  // namespace qov::sandbox::vm
