#include "sandbox/instance.h"

#include <js/PropertyAndElement.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/check.h"
#include "sandbox/fuzzy.h"
#include "sandbox/json_form.h"
#include "sandbox/vm/vm.h"

namespace qov::sandbox {

using base::Error;

namespace {

constexpr std::string_view kConsoleShim =
    "var console = {\n"
    "  log: function() {\n"
    "    var args = Array.prototype.slice.call(arguments);\n"
    "    __consoleLog.apply(null, args);\n"
    "  }\n"
    "};\n";

// The catalog is a global built by the interpreter's JSON parser; this line keeps the
// client's code on line 9 in explore mode.
constexpr std::string_view kCatalogLine = "// catalog: host data, a global of this run\n";

// Runs before any client code, so the natives it keeps (Reflect.apply, slice) are the
// real ones. Each constructor is replaced by a function that puts "use strict" in
// front of the body and calls the kept original; the prototypes' `constructor` point
// to the replacements, so `(async () => {}).constructor` is covered too.
constexpr std::string_view kStrictFunctionShim = R"((function () {
  'use strict';
  var apply = Reflect.apply;
  var slice = Array.prototype.slice;
  var defineProperty = Object.defineProperty;
  var getPrototypeOf = Object.getPrototypeOf;
  function harden(Original) {
    var StrictFunction = function () {
      var args = apply(slice, arguments, []);
      if (args.length > 0) {
        args[args.length - 1] = '"use strict";\n' + args[args.length - 1];
      } else {
        args = ['"use strict";'];
      }
      return apply(Original, this, args);
    };
    defineProperty(StrictFunction, 'name', { value: Original.name, configurable: true });
    StrictFunction.prototype = Original.prototype;
    defineProperty(Original.prototype, 'constructor', { value: StrictFunction });
    return StrictFunction;
  }
  Function = harden(Function);
  harden(getPrototypeOf(async function () {}).constructor);
  harden(getPrototypeOf(function* () {}).constructor);
  harden(getPrototypeOf(async function* () {}).constructor);
})();
)";

constexpr const char* kAlwaysAllowed[] = {
    // Constructors and namespaces
    "Object", "Function", "Array", "String", "Number", "Boolean", "Symbol", "BigInt", "RegExp",
    "Date", "Map", "Set", "WeakMap", "WeakSet", "Promise", "Proxy", "Reflect",
    // Errors
    "Error", "TypeError", "ReferenceError", "SyntaxError", "RangeError", "EvalError", "URIError",
    "AggregateError", "HostError",
    // Binary data
    "ArrayBuffer", "DataView", "Uint8Array", "Uint8ClampedArray", "Int8Array", "Uint16Array",
    "Int16Array", "Uint32Array", "Int32Array", "Float32Array", "Float64Array", "BigInt64Array",
    "BigUint64Array",
    // Utilities
    "Math", "JSON", "isNaN", "parseInt", "parseFloat", "isFinite", "decodeURI",
    "decodeURIComponent", "encodeURI", "encodeURIComponent", "escape", "unescape",
    // Values
    "NaN", "undefined", "Infinity"};

// A console.log argument as text: plain objects and arrays in the sandbox JSON form
// (or "[object: %v]" when JSON cannot hold them), anything else as the script would
// print it. At most about `max_bytes`.
base::Result<std::string> formatConsoleArg(vm::Vm& vm, JS::HandleValue value, size_t max_bytes) {
  if (value.isUndefined()) return std::string("undefined");
  if (value.isNull()) return std::string("null");
  if (value.isObject()) {
    auto exported = vm.Export(value);
    if (!exported) return base::Fail(exported.error());
    const vm::HostValue& root = exported->Root();
    if (root.kind == vm::HostKind::kMap || root.kind == vm::HostKind::kList) {
      std::string out;
      Error err = AppendJson(out, root, {.max_bytes = max_bytes});
      if (!err || base::Is(err, kErrJsonTooLarge)) return out;
      return "[object: " + RenderValue(root, max_bytes) + "]";
    }
  }
  std::string text = vm.StringOf(value, max_bytes);
  if (vm.Interrupted()) return base::Fail(vm.InterruptionError());
  return text;
}

}  // namespace

std::set<std::string> allowedGlobalsForType(Mode mode) {
  std::set<std::string> names(std::begin(kAlwaysAllowed), std::end(kAlwaysAllowed));
  names.insert("__consoleLog");
  switch (mode) {
    case kModeExecute:
      names.insert("callTool");
      break;
    case kModeExplore:
      names.insert("catalog");
      names.insert("fuzzy");
      break;
    default:
      QOV_UNREACHABLE(fmt::format("unknown Mode: {}", int(mode)));
  }
  return names;
}

void hardenGlobalScope(vm::Vm& vm, const std::set<std::string>& allowlist) {
  JSContext* cx = vm.cx();
  // The engine defines standard classes lazily; none outside the allowlist may appear
  // later. The listing below includes the ones not defined yet.
  vm.RestrictGlobals(allowlist);
  JS::RootedIdVector ids(cx);
  if (!js::GetPropertyKeys(cx, vm.Global(), JSITER_OWNONLY | JSITER_HIDDEN | JSITER_SYMBOLS,
                           &ids)) {
    if (!vm.Interrupted()) JS_ClearPendingException(cx);
    return;
  }
  JS::RootedId id(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    id = ids[i];
    if (id.isString() && allowlist.count(vm.Utf8(id.toString()))) continue;
    JS::ObjectOpResult result;  // a property that cannot be deleted stays
    if (!JS_DeletePropertyById(cx, vm.Global(), id, result) && !vm.Interrupted())
      JS_ClearPendingException(cx);
  }
}

Error hardenFunctionConstructor(vm::Vm& vm) {
  JS::RootedValue ignored(vm.cx());
  return base::Wrap(vm.EvaluateFixed(kStrictFunctionShim, &ignored),
                    "install strict-mode Function shim");
}

namespace {

// Runs last when a global is readied: an async function that awaits, so the engine has
// made what the first await of a run needs (the promise machinery, the functions it
// clones into each fresh global) before the run.
constexpr std::string_view kWarmUp = "(async function () { await undefined; })();";

// The hardened scope every run of a mode starts from. One per mode for the process, so
// the engine can ready the next run's global while no run waits for it.
std::shared_ptr<const vmPreparation> preparationFor(Mode mode) {
  auto make = [](Mode m) {
    return std::make_shared<const vmPreparation>(
        [allowlist = allowedGlobalsForType(m)](vm::Vm& vm) -> Error {
          hardenGlobalScope(vm, allowlist);
          if (Error err = hardenFunctionConstructor(vm)) return err;
          JS::RootedValue ignored(vm.cx());
          return vm.EvaluateFixed(kWarmUp, &ignored);
        });
  };
  static const auto* const execute = new std::shared_ptr<const vmPreparation>(make(kModeExecute));
  static const auto* const explore = new std::shared_ptr<const vmPreparation>(make(kModeExplore));
  switch (mode) {
    case kModeExecute:
      return *execute;
    case kModeExplore:
      return *explore;
    default:
      QOV_UNREACHABLE(fmt::format("unknown Mode: {}", int(mode)));
  }
}

}  // namespace

Instance::Instance(vm::Engine& engine, Mode mode, InstanceLimits limits)
    : runner_(engine), mode_(mode), limits_(limits) {
  runner_.SetHeapLimit(limits.heap_limit_bytes);
  runner_.SetTimeout(kDefaultTimeout);
  runner_.SetPreparation(preparationFor(mode));
}

base::Result<std::string> Instance::Exec(const base::Context& ctx, std::string_view code,
                                         const Invocation& invocation) {
  QOV_CHECK(mode_ == kModeExecute || mode_ == kModeExplore,
            fmt::format("unknown Mode: {}", int(mode_)));
  {
    std::lock_guard lock(console_mu_);
    console_buf_.clear();
    console_bytes_ = 0;
    console_truncated_ = false;
  }
  runner_.SetTimeout(invocation.timeout > std::chrono::nanoseconds::zero() ? invocation.timeout
                                                                           : kDefaultTimeout);

  std::string prelude;
  std::string catalog_json;
  if (mode_ == kModeExplore) {
    // Normalised here, so a catalog that is not JSON fails before anything runs.
    try {
      catalog_json = invocation.catalog ? nlohmann::json::parse(*invocation.catalog).dump() : "{}";
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(base::Wrap(Error::New(e.what()), "marshal catalog for injection"));
    }
    prelude = kCatalogLine;
  }

  // The scope was hardened when the global was prepared; what is set here is allowed.
  runner_.SetVmSetup([this, catalog_json](vm::Vm& vm) -> Error {
    if (mode_ != kModeExplore) return {};
    JS::RootedValue catalog(vm.cx());
    if (Error err = vm.ParseJson(catalog_json, &catalog))
      return base::Wrap(err, "marshal catalog for injection");
    return vm.SetGlobal("catalog", catalog);
  });

  if (mode_ == kModeExecute) {
    if (invocation.call_tool)
      runner_.SetAsyncFunc("callTool", invocation.call_tool);
    else
      runner_.RemoveAsyncFunc("callTool");
  } else {
    runner_.SetSyncFunc("fuzzy", NewFuzzyFunc());
  }
  runner_.SetSyncFunc("__consoleLog", [this](vm::Vm& vm, unsigned argc, JS::Value* vp) {
    return consoleLog(vm, argc, vp);
  });

  std::string program = std::string(kConsoleShim) + prelude + std::string(code);
  auto value = runner_.Run(ctx, program, invocation.on_settle);
  if (!value) return base::Fail(value.error());
  const vm::HostValue& root = value->Root();
  if (root.IsNone()) return std::string();
  auto text = WriteJson(root, {.max_bytes = limits_.heap_limit_bytes});
  if (!text) return base::Fail(base::Wrap(text.error(), "marshal return value"));
  return text;
}

std::vector<std::string> Instance::ConsoleOutput() const {
  std::lock_guard lock(console_mu_);
  return console_buf_;
}

bool Instance::consoleLog(vm::Vm& vm, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  size_t room = 0;
  {
    std::lock_guard lock(console_mu_);
    if (console_truncated_) return true;
    room = limits_.console_limit_bytes - console_bytes_;
  }
  std::string entry;
  for (unsigned i = 0; i < args.length(); ++i) {
    if (i) entry += ' ';
    if (entry.size() > room) break;
    // One byte past the room shows that the entry does not fit.
    auto text = formatConsoleArg(vm, args[i], room - entry.size() + 1);
    if (!text) {
      if (!vm.Interrupted()) vm.LimitExceeded(text.error());
      return false;
    }
    entry += *text;
  }
  appendConsole(std::move(entry));
  return true;
}

void Instance::appendConsole(std::string entry) {
  std::lock_guard lock(console_mu_);
  if (console_truncated_) return;
  size_t room = limits_.console_limit_bytes - console_bytes_;
  if (entry.size() <= room) {
    console_bytes_ += entry.size();
    console_buf_.push_back(std::move(entry));
    return;
  }
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(entry[cut]) & 0xC0) == 0x80) --cut;
  entry.resize(cut);
  if (!entry.empty()) console_buf_.push_back(std::move(entry));
  console_buf_.push_back(std::string(kConsoleTruncated));
  console_bytes_ = limits_.console_limit_bytes;
  console_truncated_ = true;
}

}  // namespace qov::sandbox
