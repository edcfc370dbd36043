// The interpreter module's entry point (qov-js.so; js_module.h).
#include "sandbox/js_module.h"
#include "sandbox/js_engine.h"

namespace qov::sandbox {
namespace {

base::Result<std::unique_ptr<ScriptEngine>> newEngine(const ScriptEngineOptions& options) {
  return NewJsScriptEngine(options);
}

constexpr JsModuleApi kApi{JsModuleApi::kAbi, &newEngine};

}  // namespace
}  // namespace qov::sandbox

extern "C" __attribute__((visibility("default"))) const void* qov_js_module() {
  return &qov::sandbox::kApi;
}
