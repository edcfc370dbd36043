#include "sandbox/js_engine.h"

#include "sandbox/instance.h"
#include "sandbox/vm/engine.h"

namespace qov::sandbox {
namespace {

class jsScriptEngine final : public ScriptEngine {
 public:
  jsScriptEngine(vm::Engine& engine, std::unique_ptr<vm::Engine> owned)
      : owned_(std::move(owned)), engine_(engine) {}

  ScriptRun Run(const base::Context& ctx, Mode mode, std::string_view code,
                const Invocation& invocation) override {
    Instance instance(engine_, mode);
    ScriptRun run{instance.Exec(ctx, code, invocation), {}};
    run.console = instance.ConsoleOutput();
    return run;
  }

 private:
  const std::unique_ptr<vm::Engine> owned_;  // null when the engine is borrowed
  vm::Engine& engine_;
};

}  // namespace

base::Result<std::unique_ptr<ScriptEngine>> NewJsScriptEngine(const ScriptEngineOptions& options) {
  auto engine = vm::Engine::Create({.loop_threads = options.loop_threads});
  if (!engine) return base::Fail(engine.error());
  vm::Engine& ref = **engine;
  return std::make_unique<jsScriptEngine>(ref, std::move(*engine));
}

std::unique_ptr<ScriptEngine> NewJsScriptEngine(vm::Engine& engine) {
  return std::make_unique<jsScriptEngine>(engine, nullptr);
}

}  // namespace qov::sandbox
