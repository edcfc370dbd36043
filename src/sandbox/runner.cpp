#include "sandbox/runner.h"

#include <js/CallAndConstruct.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "base/scope_exit.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "sandbox/args_export.h"
#include "sandbox/quiescence.h"
#include "sandbox/vm/engine.h"
#include "sandbox/vm/vm.h"

namespace qov::sandbox {

using base::Error;

Error contextFailure(const base::Context& ctx) {
  if (!ctx.Done()) return {};
  return base::Is(ctx.Err(), base::kErrDeadlineExceeded) ? kErrExecutionTimedOut
                                                         : kErrExecutionCancelled;
}

Error classifyError(const Error& err) {
  if (!err) return err;
  if (const auto* interruption = base::As<vm::Interruption>(err)) {
    const Error& value = interruption->value;
    if (value && base::Is(value, kErrExecutionTimedOut)) return kErrExecutionTimedOut;
    if (value && base::Is(value, vm::kErrMemoryLimitExceeded)) return value;
    return Error::WithCause(
        kErrExecutionInterrupted.Message() + ": " + (value ? value.Message() : err.Message()),
        kErrExecutionInterrupted);
  }
  if (base::Is(err, vm::kErrMemoryLimitExceeded)) return err;
  if (const auto* exception = base::As<vm::ScriptException>(err))
    return Error::WithCause(kErrUncaughtException.Message() + ": " + exception->text,
                            kErrUncaughtException);
  return base::Wrap(err, "execution error");
}

namespace {

// The error of a rejected script promise.
Error extractJSError(vm::Vm& vm, JS::HandleValue rejection) {
  auto uncaught = [](const std::string& text) {
    return Error::WithCause(kErrUncaughtException.Message() + ": " + text, kErrUncaughtException);
  };
  if (rejection.isNullOrUndefined()) return uncaught("undefined");
  if (rejection.isObject()) {
    JS::RootedObject obj(vm.cx(), &rejection.toObject());
    JS::RootedValue message(vm.cx());
    if (JS_GetProperty(vm.cx(), obj, "message", &message)) {
      if (!message.isUndefined()) return uncaught(vm.StringOf(message));
    } else if (!vm.Interrupted()) {
      JS_ClearPendingException(vm.cx());
    }
  }
  return uncaught(vm.StringOf(rejection));
}

struct RunState;

// What an installed native needs; addresses stay fixed for the run.
struct nativeEntry {
  RunState* run;
  asyncFunc async;
  syncFunc sync;
};

struct RunState {
  RunState(base::Context timeout, base::Context call)
      : timeout_ctx(std::move(timeout)), call_ctx(std::move(call)), calls(call_ctx) {}

  // The completion callback: only the first call counts. Loop thread only.
  void done(vm::Vm& vm, JS::HandleValue value, Error err) {
    if (done_called) return;
    done_called = true;
    if (vm.Interrupted()) err = classifyError(vm.InterruptionError());
    if (!err) {
      auto exported = vm.Export(value);
      if (exported)
        outcome = std::move(*exported);
      else
        err = classifyError(exported.error());
    }
    if (err) outcome = base::Fail(err);
    if (on_settle) on_settle();
    // Host calls still running serve nothing now: they are cancelled at once rather
    // than when Run next gets to it (it may be running one of them).
    cancel_call();
  }

  // After each job on the loop thread, once its promise jobs have run: a fixed outcome
  // is announced to Run. When nothing is queued and no host call is in flight, nothing
  // of the run can happen on the loop any more, so the gate closes and the loop ends
  // here, before Run hears of it: what Run would have asked of the loop is done.
  void afterJob() {
    std::function<void()> call = takeDeferred();
    // Made here, as the next job, unless the outcome is already fixed: then it goes
    // where calls went before, to be cancelled there.
    if (call && !done_called && loop->Post([call](vm::Vm&) mutable {
          call();
          call = nullptr;  // its guard leaves the gate before the settle job runs
        }))
      call = nullptr;
    if (call) startCall(std::move(call));
    if (!done_called || announced) return;
    announced = true;
    if (!loop->Queued() && gate.closeIfIdle()) loop->Finish();
    {
      std::lock_guard lock(mu);
      settled = true;
    }
    wake.notify_all();
  }

  // A call the script makes while no other is in flight is left for the loop thread to
  // make itself once the current job and its promise jobs are over: until it settles
  // nothing of the script can run (the sandbox has no timers), so the loop thread may
  // as well wait for it, and neither the call nor its result changes threads. A second
  // call made before then starts both at once, on other threads, as calls made at once
  // do; the engine's sampler starts one still left after its next tick (a script that
  // computes for long before it awaits). Loop thread.
  void requestCall(std::function<void()> call) {
    std::function<void()> earlier;
    {
      std::lock_guard lock(mu);
      if (!deferred && !done_called && gate.inFlight() == 1) {
        deferred = std::move(call);
        return;
      }
      earlier = std::exchange(deferred, nullptr);
    }
    if (earlier) startCall(std::move(earlier));
    startCall(std::move(call));
  }

  // The sampler's tick: a call still left for the loop thread starts now.
  void onTick() {
    if (std::function<void()> call = takeDeferred()) startCall(std::move(call));
  }

  std::function<void()> takeDeferred() {
    std::lock_guard lock(mu);
    return std::exchange(deferred, nullptr);
  }

  // Runs `call` on the thread in Run when that thread is waiting with nothing queued,
  // saving a thread for the usual run with one call in flight at a time; otherwise on
  // a thread of its own, so calls the script makes at once run at once.
  void startCall(std::function<void()> call) {
    {
      std::lock_guard lock(mu);
      if (serving && !serving_busy && inline_calls.empty()) {
        inline_calls.push_back(std::move(call));
        call = nullptr;
      }
    }
    if (!call) {
      wake.notify_all();
      return;
    }
    calls.Go([call = std::move(call)](const base::Context&) -> Error {
      call();
      return {};
    });
  }

  // Run's thread: runs the calls handed to it until the outcome is fixed and none is
  // queued. The time-out watch guarantees that the outcome is fixed.
  void serveUntilSettled() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return settled || !inline_calls.empty(); });
      if (inline_calls.empty()) {
        serving = false;  // later calls (those quiescing admits) get threads
        return;
      }
      std::function<void()> call = std::move(inline_calls.front());
      inline_calls.pop_front();
      serving_busy = true;
      lock.unlock();
      call();
      call = nullptr;
      lock.lock();
      serving_busy = false;
    }
  }

  const base::Context timeout_ctx;
  const base::Context call_ctx;
  std::map<std::string, asyncFunc> async_funcs;
  std::map<std::string, syncFunc> sync_funcs;
  vmSetupFunc vm_setup;
  std::function<void()> on_settle;
  std::string program;

  std::function<void()> cancel_call;

  std::unique_ptr<vm::Loop> loop;
  quiescence gate;
  std::mutex mu;
  std::condition_variable wake;                    // with mu: settled, inline_calls
  bool settled = false;                            // guarded by mu: the outcome is fixed
  bool serving = true;                             // guarded by mu: Run's thread takes calls
  bool serving_busy = false;                       // guarded by mu: ... and is running one
  std::deque<std::function<void()>> inline_calls;  // guarded by mu
  std::function<void()> deferred;                  // guarded by mu: see requestCall
  // Written on the loop thread before `settled` closes, read by Run after.
  base::Result<vm::Exported> outcome;
  // Registered by the set-up job, withdrawn by Run once the loop has stopped.
  base::DoneCallback timeout_watch;
  bool done_called = false;         // loop thread only
  bool announced = false;           // loop thread only: settled was set
  uint64_t host_error = 0;          // kept HostError constructor; loop thread only
  std::deque<nativeEntry> entries;  // loop thread only
  base::TaskGroup calls;            // the host call bodies
};

// Settles one host call's promise; on the loop thread.
void settleJob(RunState& run, vm::Vm& vm, uint64_t id, const base::Result<AsyncValue>& result) {
  JSContext* cx = vm.cx();
  JS::RootedValue promise_value(cx);
  vm.Kept(id, &promise_value);
  vm.Release(id);
  if (run.timeout_ctx.Done() || vm.Interrupted() || !promise_value.isObject()) return;
  JS::RootedObject promise(cx, &promise_value.toObject());
  auto fail = [&](const Error& err) { run.done(vm, JS::UndefinedHandleValue, classifyError(err)); };

  if (!result) {
    const Error& err = result.error();
    JS::RootedValue ctor(cx);
    vm.Kept(run.host_error, &ctor);
    JS::RootedValue message(cx);
    JSString* text = vm.NewString(err.Message());
    if (!text) return fail(vm.TakeError());
    message.setString(text);
    JS::RootedObject rejection(cx);
    if (!JS::Construct(cx, ctor, JS::HandleValueArray(message), &rejection))
      return fail(vm.TakeError());
    bool defined = JS_DefineProperty(cx, rejection, "value", message, JSPROP_ENUMERATE);
    if (defined) {
      if (const auto* call = base::As<ToolCallError>(err)) {
        JS::RootedValue server(cx), tool(cx);
        JSString* server_text = vm.NewString(call->server);
        JSString* tool_text = server_text ? vm.NewString(call->tool) : nullptr;
        defined = tool_text != nullptr;
        if (defined) {
          server.setString(server_text);
          tool.setString(tool_text);
          defined = JS_DefineProperty(cx, rejection, "server", server, JSPROP_ENUMERATE) &&
                    JS_DefineProperty(cx, rejection, "tool", tool, JSPROP_ENUMERATE);
        }
      }
    }
    if (!defined) return fail(vm.TakeError());
    JS::RootedValue rejection_value(cx, JS::ObjectValue(*rejection));
    if (!JS::RejectPromise(cx, promise, rejection_value)) fail(vm.TakeError());
    return;
  }

  JS::RootedValue value(cx);
  auto notJson = [&](const Error& err) {
    if (vm.Interrupted()) return fail(err);
    fail(Error::New("host function returned a value that is not JSON: " + err.Message()));
  };
  if (result->json) {
    if (Error err = vm.ParseJson(*result->json, &value)) return notJson(err);
  }
  if (!result->properties.empty()) {
    if (!value.isObject())
      return fail(
          Error::New("host function returned properties for a value that is not an object"));
    JS::RootedObject object(cx, &value.toObject());
    JS::RootedValue member(cx);
    for (const auto& [name, json] : result->properties) {
      if (Error err = vm.ParseJson(json, &member)) return notJson(err);
      if (!JS_DefineProperty(cx, object, name.c_str(), member, JSPROP_ENUMERATE))
        return fail(vm.TakeError());
    }
  }
  if (!JS::ResolvePromise(cx, promise, value)) fail(vm.TakeError());
}

// Owned by one host call's task: leaves the gate on every way out, after posting the
// settle job (also when the task could not start, so the promise still settles).
struct callGuard {
  callGuard(RunState* r, uint64_t promise_id) : run(r), id(promise_id) {}
  ~callGuard() {
    if (!settled) Settle(base::Fail(Error::New("host call could not start")));
    run->gate.leave();
  }
  void Settle(base::Result<AsyncValue> result) {
    settled = true;
    RunState* r = run;
    uint64_t promise_id = id;
    // A refused post (the loop has stopped) drops the result: the outcome is fixed.
    (void)r->loop->Post([r, promise_id, result = std::move(result)](vm::Vm& vm) {
      settleJob(*r, vm, promise_id, result);
    });
  }

  RunState* const run;
  const uint64_t id;
  bool settled = false;
};

bool asyncNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto& entry = *static_cast<nativeEntry*>(vm::Vm::FunctionData(args));
  RunState& run = *entry.run;
  vm::Vm& vm = vm::Vm::From(cx);
  if (vm.Interrupted()) return false;
  auto call_args = exportAsyncArgs(vm, args);
  if (!call_args) {
    // Interrupted, or copies beyond the memory limit; an interruption reports itself.
    if (!vm.Interrupted()) vm.LimitExceeded(call_args.error());
    return false;
  }
  JS::RootedObject promise(cx, JS::NewPromiseObject(cx, nullptr));
  if (!promise) return false;
  if (run.gate.enter()) {
    JS::RootedValue promise_value(cx, JS::ObjectValue(*promise));
    auto guard = std::make_shared<callGuard>(&run, vm.Keep(promise_value));
    auto shared_args = std::make_shared<const AsyncArgs>(std::move(*call_args));
    const asyncFunc* fn = &entry.async;
    run.requestCall([guard, shared_args, fn] {
      base::Result<AsyncValue> result;
      try {
        result = (*fn)(guard->run->call_ctx, *shared_args);
      } catch (const std::exception& e) {
        result = base::Fail(base::Errorf("host function failed: {}", e.what()));
      } catch (...) {
        result = base::Fail(Error::New("host function failed"));
      }
      guard->Settle(std::move(result));
    });
  }
  args.rval().setObject(*promise);
  return true;
}

bool syncNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto& entry = *static_cast<nativeEntry*>(vm::Vm::FunctionData(args));
  vm::Vm& vm = vm::Vm::From(cx);
  if (vm.Interrupted()) return false;
  return entry.sync(vm, argc, vp);
}

bool fulfilledNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto& run = *static_cast<RunState*>(vm::Vm::FunctionData(args));
  run.done(vm::Vm::From(cx), args.get(0), {});
  args.rval().setUndefined();
  return true;
}

bool rejectedNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto& run = *static_cast<RunState*>(vm::Vm::FunctionData(args));
  vm::Vm& vm = vm::Vm::From(cx);
  run.done(vm, JS::UndefinedHandleValue, extractJSError(vm, args.get(0)));
  args.rval().setUndefined();
  return true;
}

Error installFunction(vm::Vm& vm, const std::string& name, JSNative native, void* data) {
  JSFunction* fn = vm.NewFunction(name.c_str(), 0, native, data);
  if (!fn) return vm.TakeError();
  JS::RootedValue value(vm.cx(), JS::ObjectValue(*JS_GetFunctionObject(fn)));
  return vm.SetGlobal(name.c_str(), value);
}

void setupJob(RunState& run, vm::Vm& vm) {
  JSContext* cx = vm.cx();
  auto fail = [&](const Error& err) { run.done(vm, JS::UndefinedHandleValue, err); };

  run.timeout_watch = run.timeout_ctx.OnDone([r = &run] {
    r->loop->Interrupt(kErrExecutionTimedOut);
    (void)r->loop->Post(
        [r](vm::Vm& vm) { r->done(vm, JS::UndefinedHandleValue, kErrExecutionTimedOut); });
  });

  JS::RootedValue ctor(cx);
  if (!JS_GetProperty(cx, vm.Global(), "HostError", &ctor)) {
    if (vm.Interrupted()) return fail(classifyError(vm.TakeError()));
    JS_ClearPendingException(cx);
  }
  if (!ctor.isObject() || !JS::IsConstructor(&ctor.toObject())) return fail(kErrNoErrorConstructor);
  run.host_error = vm.Keep(ctor);

  for (auto& [name, fn] : run.async_funcs) {
    nativeEntry& entry = run.entries.emplace_back(nativeEntry{&run, fn, {}});
    if (Error err = installFunction(vm, name, &asyncNative, &entry))
      return fail(classifyError(err));
  }
  for (auto& [name, fn] : run.sync_funcs) {
    nativeEntry& entry = run.entries.emplace_back(nativeEntry{&run, {}, fn});
    if (Error err = installFunction(vm, name, &syncNative, &entry)) return fail(classifyError(err));
  }

  if (run.vm_setup)
    if (Error err = run.vm_setup(vm)) return fail(classifyError(err));

  if (run.timeout_ctx.Done()) return fail(kErrExecutionTimedOut);

  std::string text = "(async function() { 'use strict';\n" + run.program + "\n})()";
  JS::RootedValue completion(cx);
  if (Error err = vm.Evaluate(text, &completion)) return fail(classifyError(err));

  if (completion.isObject()) {
    JS::RootedObject promise(cx, &completion.toObject());
    if (JS::IsPromiseObject(promise)) {
      // The engine's own reaction rather than a lookup of `then`, which the script may
      // already have replaced by the time its first await returns here.
      JSFunction* on_fulfilled = vm.NewFunction("", 1, &fulfilledNative, &run);
      JSFunction* on_rejected =
          on_fulfilled ? vm.NewFunction("", 1, &rejectedNative, &run) : nullptr;
      if (!on_rejected) return fail(classifyError(vm.TakeError()));
      JS::RootedObject fulfilled(cx, JS_GetFunctionObject(on_fulfilled));
      JS::RootedObject rejected(cx, JS_GetFunctionObject(on_rejected));
      if (!JS::AddPromiseReactions(cx, promise, fulfilled, rejected))
        return fail(classifyError(vm.TakeError()));
      return;
    }
  }
  run.done(vm, completion, {});
}

}  // namespace

Runner::Runner(vm::Engine& engine) : engine_(engine) {}

void Runner::SetAsyncFunc(const std::string& name, asyncFunc fn) {
  async_funcs_[name] = std::move(fn);
}
void Runner::RemoveAsyncFunc(const std::string& name) { async_funcs_.erase(name); }
void Runner::SetSyncFunc(const std::string& name, syncFunc fn) {
  sync_funcs_[name] = std::move(fn);
}
void Runner::RemoveSyncFunc(const std::string& name) { sync_funcs_.erase(name); }
void Runner::SetVmSetup(vmSetupFunc fn) { vm_setup_ = std::move(fn); }
void Runner::SetPreparation(std::shared_ptr<const vmPreparation> prepare) {
  prepare_ = std::move(prepare);
}
void Runner::SetTimeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }
void Runner::SetHeapLimit(size_t bytes) { heap_limit_ = bytes; }

base::Result<vm::Exported> Runner::Run(const base::Context& ctx, std::string_view program,
                                       std::function<void()> on_settle) {
  if (Error err = contextFailure(ctx)) return base::Fail(err);
  auto [timeout_ctx, cancel_timeout] = base::WithTimeout(ctx, timeout_);
  auto [call_ctx, cancel_call] = base::WithCancel(timeout_ctx);
  base::ScopeExit cancel_contexts([&] {
    cancel_call();
    cancel_timeout();
  });

  auto run = std::make_shared<RunState>(timeout_ctx, call_ctx);
  run->async_funcs = async_funcs_;
  run->sync_funcs = sync_funcs_;
  run->vm_setup = vm_setup_;
  run->on_settle = std::move(on_settle);
  run->cancel_call = cancel_call;
  run->program = std::string(program);

  vm::LoopOptions options;
  options.heap_limit_bytes = heap_limit_;
  options.on_limit = [r = run.get()](Error err) {
    (void)r->loop->Post([r, err](vm::Vm& vm) { r->done(vm, JS::UndefinedHandleValue, err); });
  };
  options.prepare = prepare_;
  options.after_job = [r = run.get()] { r->afterJob(); };
  options.on_tick = [r = run.get()] { r->onTick(); };
  auto loop = engine_.NewLoop(timeout_ctx, std::move(options));
  if (!loop) {
    if (Error err = contextFailure(timeout_ctx)) return base::Fail(err);
    return base::Fail(base::Wrap(loop.error(), "execution error"));
  }
  run->loop = std::move(*loop);
  run->gate.SetLoop(run->loop.get());

  // The loop was just made: it accepts the job.
  (void)run->loop->Post([run](vm::Vm& vm) { setupJob(*run, vm); });
  run->serveUntilSettled();
  cancel_call();
  if (run->outcome)
    run->gate.quiesceViaLoop(base::Context());
  else
    run->gate.quiesceNow(base::Context());
  run->loop->Terminate();
  run->timeout_watch.Stop();
  (void)run->calls.Wait();

  if (Error err = contextFailure(timeout_ctx)) return base::Fail(err);
  return std::move(run->outcome);
}

}  // namespace qov::sandbox
