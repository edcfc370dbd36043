// The program's side of the script engine: the errors both sides compare by identity,
// and the engine that opens the interpreter module on its first run.
#include "sandbox/script_engine.h"

#include <mutex>

#include "base/module.h"
#include "sandbox/js_module.h"

namespace qov::sandbox {

using base::Error;

const Error kErrExecutionTimedOut = Error::New("execution timed out after 120 seconds");
const Error kErrExecutionCancelled = Error::New("execution cancelled");
const Error kErrUncaughtException = Error::New("uncaught exception");
const Error kErrExecutionInterrupted = Error::New("execution interrupted");
const Error kErrNoErrorConstructor = Error::New("sandbox runtime has no error constructor");
const Error kErrEngineUnavailable = Error::New("sandbox engine");

std::string ToolCallError::Message() const {
  return tool.empty() ? err.Message() : tool + ": " + err.Message();
}

Error NewToolCallError(ToolCallError e) {
  Error cause = e.err;
  return Error::Typed(std::move(e), std::move(cause));
}

namespace {

// Along the usual search path the module is opened once per process, whichever engine
// asks first.
base::Result<const JsModuleApi*> jsModule(const std::optional<std::vector<std::string>>& dirs) {
  if (dirs) return base::LoadModuleApi<JsModuleApi>(kJsModuleName, kJsModuleEntry, *dirs);
  static const base::Result<const JsModuleApi*> api =
      base::LoadModuleApi<JsModuleApi>(kJsModuleName, kJsModuleEntry);
  return api;
}

class moduleEngine final : public ScriptEngine {
 public:
  moduleEngine(ScriptEngineOptions options, std::optional<std::vector<std::string>> dirs)
      : options_(options), dirs_(std::move(dirs)) {}

  ScriptRun Run(const base::Context& ctx, Mode mode, std::string_view code,
                const Invocation& invocation) override {
    // The first run waits here while the module is opened and the interpreter made;
    // runs that come meanwhile have nothing else to run on.
    std::call_once(made_, [this] {
      base::Result<const JsModuleApi*> api = jsModule(dirs_);
      base::Result<std::unique_ptr<ScriptEngine>> engine =
          api ? (*api)->new_engine(options_) : base::Fail(api.error());
      if (engine)
        engine_ = std::move(*engine);
      else
        error_ =
            Error::WithCauses(kErrEngineUnavailable.Message() + ": " + engine.error().Message(),
                              {kErrEngineUnavailable, engine.error()});
    });
    if (!engine_) return {base::Fail(error_), {}};
    return engine_->Run(ctx, mode, code, invocation);
  }

 private:
  const ScriptEngineOptions options_;
  const std::optional<std::vector<std::string>> dirs_;
  std::once_flag made_;
  // Both written once under made_, read only after it.
  std::unique_ptr<ScriptEngine> engine_;
  Error error_;
};

}  // namespace

std::shared_ptr<ScriptEngine> NewScriptEngine(ScriptEngineOptions options) {
  return std::make_shared<moduleEngine>(options, std::nullopt);
}

std::shared_ptr<ScriptEngine> NewScriptEngine(ScriptEngineOptions options,
                                              std::vector<std::string> module_dirs) {
  return std::make_shared<moduleEngine>(options, std::move(module_dirs));
}

}  // namespace qov::sandbox
