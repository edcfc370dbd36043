#include "sandbox/vm/vm.h"

#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/JSON.h>
#include <js/MapAndSet.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/Symbol.h>

#include <fmt/core.h>

#include "base/format.h"

namespace qov::sandbox::vm {

using base::Error;
using base::Result;
using base::Wrap;

namespace {

// The first of the global's application slots points back at its Vm.
constexpr uint32_t kVmSlot = 0;

const Vm* vmOf(JSObject* global) {
  const JS::Value& slot = JS::GetReservedSlot(global, kVmSlot);
  return slot.isUndefined() ? nullptr : static_cast<const Vm*>(slot.toPrivate());
}

// The standard classes are defined lazily, on first use, which makes a fresh global
// several times cheaper than defining them all. Once the Vm's globals are restricted,
// only the names it allows may still be defined that way: a name deleted from the
// scope, or never allowed, does not come back when a script asks for it.
bool resolveGlobal(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  const Vm* vm = vmOf(obj);
  if (vm && !vm->MayDefineGlobal(id)) return true;
  return JS_ResolveStandardClass(cx, obj, id, resolved);
}

bool mayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybe_obj) {
  return JS_MayResolveStandardClass(names, id, maybe_obj);
}

bool enumerateGlobal(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector properties,
                     bool enumerable_only) {
  JS::RootedIdVector names(cx);
  if (!JS_NewEnumerateStandardClasses(cx, obj, &names, enumerable_only)) return false;
  const Vm* vm = vmOf(obj);
  for (size_t i = 0; i < names.length(); ++i) {
    if (vm && !vm->MayDefineGlobal(names[i])) continue;
    if (!properties.append(names[i])) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
  }
  return true;
}

const JSClassOps kGlobalOps = {
    nullptr,          nullptr, nullptr, enumerateGlobal, resolveGlobal,
    mayResolveGlobal, nullptr, nullptr, nullptr,         JS_GlobalObjectTraceHook};
const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kGlobalOps, nullptr, nullptr,
                              nullptr};

// The constructor for errors raised by the host: `new HostError(text).message` is the
// text, and it is an Error like any other.
constexpr std::string_view kHostErrorSource = R"((function () {
  'use strict';
  class HostError extends Error {
    constructor(message) { super(message); }
  }
  Object.defineProperty(HostError.prototype, 'name',
                        { value: 'HostError', writable: true, configurable: true });
  return HostError;
})())";

constexpr size_t kFunctionDataSlot = 0;

}  // namespace

Vm::Vm(JSContext* cx) : cx_(cx), global_(cx) {}

Vm::~Vm() = default;

Result<std::unique_ptr<Vm>> Vm::Create(JSContext* cx) {
  std::unique_ptr<Vm> vm(new Vm(cx));
  JS::RealmOptions options;
  options.creationOptions()
      .setNewCompartmentAndZone()
      .setSharedMemoryAndAtomicsEnabled(false)
      .setWeakRefsEnabled(JS::WeakRefSpecifier::Disabled);
  vm->global_ = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
  if (!vm->global_) return base::Fail(Wrap(vm->TakeError(), "creating the sandbox global"));
  JS::SetReservedSlot(vm->global_, kVmSlot, JS::PrivateValue(vm.get()));
  JSAutoRealm realm(cx, vm->global_);
  JS::RootedValue host_error(cx);
  if (Error err = vm->EvaluateFixed(kHostErrorSource, &host_error))
    return base::Fail(Wrap(err, "defining HostError"));
  if (!JS_DefineProperty(cx, vm->global_, "HostError", host_error, 0))
    return base::Fail(Wrap(vm->TakeError(), "defining HostError"));
  // Every export keeps what it has seen in a Map; the global's Map class is made on its
  // first use, so it is made here, with the global, rather than in the run.
  if (!JS::NewMapObject(cx))
    return base::Fail(Wrap(vm->TakeError(), "creating the sandbox global"));
  return vm;
}

Error Vm::InterruptionError() const {
  base::Error value = loop_ ? loop_->InterruptValue() : base::Error();
  return Error::Typed(Interruption{value}, value);
}

Error Vm::TakeError() {
  if (Interrupted()) {
    JS_ClearPendingException(cx_);
    return InterruptionError();
  }
  if (!JS_IsExceptionPending(cx_)) return Error::Typed(Interruption{});
  JS::RootedValue thrown(cx_);
  if (!JS_GetPendingException(cx_, &thrown)) {
    JS_ClearPendingException(cx_);
    return Error::Typed(ScriptException{""});
  }
  JS_ClearPendingException(cx_);
  std::string text = StringOf(thrown);
  if (thrown.isObject()) {
    JS::RootedObject obj(cx_, &thrown.toObject());
    if (JSErrorReport* report = JS_ErrorFromException(cx_, obj); report && report->lineno > 0)
      text += fmt::format(" (line {})", report->lineno);
  }
  return Error::Typed(ScriptException{std::move(text)});
}

std::string Vm::Text(JS::HandleValue value) { return Text(value, SIZE_MAX); }

std::string Vm::Text(JS::HandleValue value, size_t max_bytes) {
  JS::RootedString string(cx_, JS::ToString(cx_, value));
  if (!string) {
    if (!Interrupted()) JS_ClearPendingException(cx_);
    return "";
  }
  // Every character takes at least one byte: a prefix of max_bytes characters is
  // enough, so a huge string is not copied whole.
  if (max_bytes < JS_GetStringLength(string)) {
    string = JS_NewDependentString(cx_, string, 0, max_bytes);
    if (!string) {
      if (!Interrupted()) JS_ClearPendingException(cx_);
      return "";
    }
  }
  std::string text = Utf8(string);
  if (text.size() > max_bytes) {
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

std::string Vm::StringOf(JS::HandleValue value, size_t max_bytes) {
  if (!value.isSymbol()) return Text(value, max_bytes);
  JS::RootedSymbol symbol(cx_, value.toSymbol());
  JS::RootedValue description(cx_);
  if (JSString* text = JS::GetSymbolDescription(symbol)) description.setString(text);
  std::string text = "Symbol(" + (description.isString() ? Text(description, max_bytes) : "") + ")";
  return std::string(base::CutAtCharBoundary(text, max_bytes));
}

std::string Vm::Utf8(JSString* string) {
  JSLinearString* linear = JS_EnsureLinearString(cx_, string);
  if (!linear) {
    if (!Interrupted()) JS_ClearPendingException(cx_);
    return "";
  }
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  size_t n = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(n);
  return out;
}

JSString* Vm::NewString(std::string_view utf8) {
  return JS_NewStringCopyUTF8N(cx_, JS::UTF8Chars(utf8.data(), utf8.size()));
}

Error Vm::ParseJson(std::string_view json, JS::MutableHandleValue out) {
  JS::RootedString text(cx_, NewString(json));
  if (!text) return TakeError();
  if (!JS_ParseJSON(cx_, text, out)) return TakeError();
  return {};
}

Result<Exported> Vm::Export(JS::HandleValue value) { return Export(JS::HandleValueArray(value)); }

uint64_t Vm::Keep(JS::HandleValue value) {
  uint64_t id = next_id_++;
  kept_.emplace(id, std::make_unique<JS::PersistentRootedValue>(cx_, value));
  return id;
}

void Vm::Kept(uint64_t id, JS::MutableHandleValue out) const {
  auto it = kept_.find(id);
  if (it == kept_.end()) {
    out.setUndefined();
    return;
  }
  out.set(*it->second);
}

void Vm::Release(uint64_t id) { kept_.erase(id); }

JSFunction* Vm::NewFunction(const char* name, unsigned nargs, JSNative native, void* data) {
  JSFunction* fn = js::NewFunctionWithReserved(cx_, native, nargs, 0, name);
  if (fn)
    js::SetFunctionNativeReserved(JS_GetFunctionObject(fn), kFunctionDataSlot,
                                  JS::PrivateValue(data));
  return fn;
}

void* Vm::FunctionData(const JS::CallArgs& args) {
  return js::GetFunctionNativeReserved(&args.callee(), kFunctionDataSlot).toPrivate();
}

void Vm::RestrictGlobals(std::set<std::string> names) { restricted_ = std::move(names); }

bool Vm::MayDefineGlobal(jsid id) const {
  if (!restricted_) return true;
  if (!id.isString()) return false;
  JSLinearString* name = JS_ASSERT_STRING_IS_LINEAR(id.toString());
  char buf[64];
  size_t length = JS::GetLinearStringLength(name);
  if (length >= sizeof buf) return false;  // no standard name is that long
  for (size_t i = 0; i < length; ++i) {
    char16_t c = JS::GetLinearStringCharAt(name, i);
    if (c > 0x7F) return false;
    buf[i] = char(c);
  }
  return restricted_->count(std::string(buf, length)) > 0;
}

Error Vm::SetGlobal(const char* name, JS::HandleValue value) {
  if (!JS_DefineProperty(cx_, global_, name, value, JSPROP_ENUMERATE)) return TakeError();
  return {};
}

}  // namespace qov::sandbox::vm
