// What the interpreter module (qov-js.so: the engine binding in vm/ with the runner,
// the instance and the host functions that touch script values) offers the program:
// the engine's constructor, through one C entry point. SpiderMonkey, its headers and
// the NSPR/ICU stack it brings live in the module alone, loaded by the first script run.
#pragma once

#include <memory>

#include "base/error.h"
#include "sandbox/script_engine.h"

namespace qov::sandbox {

inline constexpr char kJsModuleName[] = "qov-js.so";
inline constexpr char kJsModuleEntry[] = "qov_js_module";

struct JsModuleApi {
  // Raised whenever this table or a type it passes changes shape.
  static constexpr int kAbi = 1;
  int abi;
  // The process's one interpreter with its loop threads; a second call fails.
  base::Result<std::unique_ptr<ScriptEngine>> (*new_engine)(const ScriptEngineOptions& options);
};

}  // namespace qov::sandbox
