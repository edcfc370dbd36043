// Vm: the interpreter of one sandbox run, as host code on the run's loop thread sees it.
//
// This header includes the SpiderMonkey API and is meant only for the sandbox's own
// sources (and for host functions that build script values themselves); everything
// other modules use is in headers without it.
//
// A Vm is a fresh global object (its own realm and heap zone, the standard classes,
// defined on first use, and the `HostError` constructor) on the context of a loop
// thread. It exists only on that thread and serves one run: it may be made, and
// prepared, before its run begins (the loop thread readies the next run's global while
// no run waits), and is attached to the run's loop as the run starts; the realm is
// entered for the whole run. Values that must outlive the job that made them are kept
// by id (`Keep`), which roots them until they are released or the run ends.
//
// Failures of engine calls follow the engine's convention (false, or null, with a
// pending exception or none); `TakeError` turns the failure into an error value: a
// `ScriptException` carrying the thrown value's text, or an `Interruption` when the run
// was interrupted (which wins over any pending exception).
#pragma once

#include <jsapi.h>
#include <jsfriendapi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "sandbox/vm/host_value.h"
#include "sandbox/vm/loop.h"

namespace qov::sandbox::vm {

// A value thrown by a script and not caught. `text` is the value converted to text,
// with the line for errors that carry one ("SyntaxError: ... (line 9)").
struct ScriptException {
  std::string text;
  std::string Message() const { return text; }
};

// A script stopped by Loop::Interrupt; `value` is the interrupt value (may be empty).
struct Interruption {
  base::Error value;
  std::string Message() const { return value ? value.Message() : "interrupted"; }
};

// Values nested deeper than this export as a `kOther` node (the host walks them
// recursively).
inline constexpr int kMaxExportDepth = 1000;

class Vm {
 public:
  // A fresh global on `cx`, on its loop thread, not yet attached to a run.
  static base::Result<std::unique_ptr<Vm>> Create(JSContext* cx);
  // The run this global serves; once, before the run's first job.
  void Attach(Loop& loop) { loop_ = &loop; }
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // The Vm of the run `cx` is serving (inside a job or a native called by a script).
  static Vm& From(JSContext* cx);

  JSContext* cx() const { return cx_; }
  JS::HandleObject Global() const { return global_; }
  // The run's loop; only once attached.
  Loop& loop() const { return *loop_; }
  size_t HeapLimit() const { return loop_->Options().heap_limit_bytes; }

  // The run was interrupted: no script of it may run any more (never before the run).
  bool Interrupted() const { return loop_ && loop_->Interrupted(); }
  // The Interruption error of an interrupted run.
  base::Error InterruptionError() const;
  // Ends the run for exceeding its memory limit: interrupts it with `err` and tells
  // the loop's owner (LoopOptions::on_limit), once.
  void LimitExceeded(const base::Error& err);

  // The error of the engine call that just failed (see above); clears the exception.
  base::Error TakeError();

  // Runs `text` as a script without a file name; its completion value goes to `out`.
  // The loop thread's context keeps the compiled form of its last few texts, so a text
  // run again is not compiled again; each run executes a copy of its own in its own
  // global, as EvaluateFixed does.
  base::Error Evaluate(std::string_view text, JS::MutableHandleValue out);
  // As Evaluate, for a text that every run evaluates unchanged (the host's own shims):
  // the loop thread's context compiles it once, fully, and keeps the compiled form;
  // each run executes a copy of its own in its own global, so nothing a run does to
  // that copy reaches another run. A text that fails to compile is not kept: every run
  // that asks for it gets the failure.
  base::Error EvaluateFixed(std::string_view text, JS::MutableHandleValue out);
  // How many texts EvaluateFixed has compiled on this run's context so far.
  size_t FixedCompilations() const;
  // How many texts Evaluate has compiled on this run's context so far.
  size_t RunCompilations() const;

  // The value converted to text by the interpreter; "" when the conversion throws.
  std::string Text(JS::HandleValue value);
  // At most about `max_bytes` of the text (cut at a character boundary).
  std::string Text(JS::HandleValue value, size_t max_bytes);
  // As Text, but a symbol gives what String(symbol) gives ("Symbol(description)")
  // where the conversion throws: for text shown to the script's author (its console
  // output, its uncaught exceptions).
  std::string StringOf(JS::HandleValue value, size_t max_bytes = SIZE_MAX);
  // A string's UTF-8 form (lone surrogates become U+FFFD).
  std::string Utf8(JSString* string);
  JSString* NewString(std::string_view utf8);

  // A script value from a JSON text (the interpreter's JSON.parse, so "__proto__"
  // stays an own property).
  base::Error ParseJson(std::string_view json, JS::MutableHandleValue out);

  // Copies values out of the interpreter. Getters run; one that throws makes its value
  // an "other" value ("not JSON data"). Fails only when the run is interrupted or when
  // the copy would take more than the run's memory limit. One export shares one memo:
  // a container reached twice is exported once.
  base::Result<Exported> Export(const JS::HandleValueArray& values);
  base::Result<Exported> Export(JS::HandleValue value);

  // Keeps `value` rooted until Release or the end of the run.
  uint64_t Keep(JS::HandleValue value);
  // The kept value (undefined once released).
  void Kept(uint64_t id, JS::MutableHandleValue out) const;
  void Release(uint64_t id);

  // A function whose native finds `data` again through FunctionData.
  JSFunction* NewFunction(const char* name, unsigned nargs, JSNative native, void* data);
  static void* FunctionData(const JS::CallArgs& args);

  // From now on the engine defines no global of its own (standard classes are made
  // lazily, on first use) except those named here. Properties that exist already are
  // not touched: deleting them is the caller's part.
  void RestrictGlobals(std::set<std::string> names);
  // Whether the engine may still define the global `id` lazily.
  bool MayDefineGlobal(jsid id) const;

  // Defines a writable, enumerable, configurable own property of the global.
  base::Error SetGlobal(const char* name, JS::HandleValue value);

 private:
  explicit Vm(JSContext* cx);

  JSContext* const cx_;
  Loop* loop_ = nullptr;
  JS::PersistentRootedObject global_;
  std::unordered_map<uint64_t, std::unique_ptr<JS::PersistentRootedValue>> kept_;
  std::optional<std::set<std::string>> restricted_;
  uint64_t next_id_ = 1;
};

}  // namespace qov::sandbox::vm
