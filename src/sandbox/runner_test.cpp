/*
 * Drives Runner from the outside: each script goes in as text, host functions are C++ lambdas, and
 * what comes back is compared as JSON text or by an error's identity and message. `run` builds a
 * fresh Runner for a script that needs no host functions, `runIn` takes one the test has
 * configured, and both reduce the result to an Outcome. Host functions may run on threads other
 * than the test's, so what they record goes through atomics or a mutex and is checked once Run has
 * returned. The last two tests call classifyError and contextFailure directly, without running a
 * script.
 */
#include "sandbox/runner.h"

#include <gtest/gtest.h>

#include <js/Array.h>
#include <js/PropertyAndElement.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "sandbox/json_form.h"
#include "sandbox/testing.h"
#include "sandbox/vm/vm.h"
#include "testing/base.h"

namespace qov::sandbox {
namespace {

using namespace std::chrono_literals;
using base::Error;
using testing::Bounded;
using testing::TestEngine;

// A failure sets err and leaves json empty, undefined or null leaves both empty, and any other
// value sets json alone.
struct Outcome {
  Error err;
  std::optional<std::string> json;  // none when the value was undefined or null
};

// Flattens Run's result so that a test can compare plain strings. A value that cannot be written
// becomes the bare word "unwritable", which is not JSON and so matches no expected result.
Outcome runIn(Runner& runner, const std::string& program, const base::Context& ctx = Bounded(),
              std::function<void()> on_settle = {}) {
  auto value = runner.Run(ctx, program, std::move(on_settle));
  if (!value) return {value.error(), std::nullopt};
  // Checked before writing, so that a script returning nothing gives an empty json rather than
  // some text for it.
  if (value->Root().IsNone()) return {};
  auto text = WriteJson(value->Root(), {.lenient = true});
  return {{}, text ? *text : "unwritable"};
}

Outcome run(const std::string& program) {
  Runner runner(TestEngine());
  return runIn(runner, program);
}

// The text is captured by copy because the function is called after this factory has returned.
// Each call yields the same JSON with no extra properties.
asyncFunc returning(std::string json) {
  return [json](const base::Context&, const AsyncArgs&) {
    return base::Result<AsyncValue>(AsyncValue{json, {}});
  };
}

// Makes a host function whose every call fails with `err`, which the script sees as a rejected
// promise.
asyncFunc failingWith(Error err) {
  return [err](const base::Context&, const AsyncArgs&) {
    return base::Result<AsyncValue>(base::Fail(err));
  };
}

// Programs are function bodies, so a bare `return` is legal at their top level and an empty
// program resolves with undefined.
TEST(RunnerTest, ResolvesWithTheScriptsValue) {
  struct Case {
    const char* program;
    std::optional<std::string> want;
  } cases[] = {
      {"return 1", "1"},
      {"", std::nullopt},
      {"return", std::nullopt},
      {"return null", std::nullopt},
      {"return await Promise.resolve({a: [1, 'x']})", R"({"a":[1,"x"]})"},
      {"var x = 2; return x * 21", "42"},
      {"return this === undefined", "true"},  // strict code: no global object through this
  };
  for (const Case& c : cases) {
    Outcome out = run(c.program);
    EXPECT_FALSE(out.err) << c.program << ": " << out.err.Message();
    EXPECT_EQ(out.json, c.want) << c.program;
  }
}

TEST(RunnerTest, TheTimeLimitEndsEveryKindOfStuckScript) {
  // Each program gets stuck in a different place: in plain code, on a promise nobody settles, in a
  // job that keeps queueing itself so the queue never drains, and in a loop whose catch and
  // finally would swallow an ordinary exception. The fourth therefore ends only if the
  // interruption cannot be caught by the script.
  const char* programs[] = {
      "for (;;) {}",
      "await new Promise(() => {})",
      "(function f() { Promise.resolve().then(f); })(); await new Promise(() => {})",
      "for (;;) { try { for (;;) {} } catch (e) {} finally { continue; } }",
      "await f()",  // a host call still running when time is up
      // Settled with a value, but a continuation never lets the loop go.
      "Promise.resolve().then(() => { for (;;) {} }); return 1",
  };
  for (const char* program : programs) {
    Runner runner(TestEngine());
    runner.SetTimeout(100ms);
    // Waits on its context rather than sleeping, so the time limit releases it. Run waits for host
    // calls in flight, and a plain sleep would hold it for the full 60 seconds.
    runner.SetAsyncFunc("f", [](const base::Context& ctx, const AsyncArgs&) {
      ctx.WaitFor(60s);
      return base::Result<AsyncValue>(AsyncValue{});
    });
    Outcome out = runIn(runner, program);
    EXPECT_TRUE(out.err.SameAs(kErrExecutionTimedOut)) << program << ": " << out.err.Message();
    // The text is a constant, so it says 120 seconds even though this runner's limit is 100 ms.
    EXPECT_EQ(out.err.Message(), "execution timed out after 120 seconds");
  }
}

// The runner keeps its default time limit here, so the 100 ms deadline that ends the last case
// comes from the caller's context alone.
TEST(RunnerTest, TheCallersContextDecidesBetweenCancelledAndTimedOut) {
  struct Case {
    const char* name;
    bool cancel_before, expire_before, cancel_during, deadline_during;
    const Error& want;
  } cases[] = {
      {"cancelled before", true, false, false, false, kErrExecutionCancelled},
      {"expired before", false, true, false, false, kErrExecutionTimedOut},
      {"cancelled during", false, false, true, false, kErrExecutionCancelled},
      {"deadline during", false, false, false, true, kErrExecutionTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::CancelableContext parent = base::WithCancel(Bounded());
    // A deadline one second in the past makes the context already expired when Run is called.
    if (c.expire_before) parent = base::WithDeadline(Bounded(), base::Clock::now() - 1s);
    if (c.deadline_during) parent = base::WithTimeout(Bounded(), 100ms);
    if (c.cancel_before) parent.cancel();
    std::atomic<int> calls{0}, settles{0};
    Runner runner(TestEngine());
    runner.SetAsyncFunc("f", [&](const base::Context& ctx, const AsyncArgs&) {
      ++calls;
      // Cancelling from inside the host call guarantees that the run is under way, with the script
      // waiting on this very call, when the parent context ends.
      if (c.cancel_during) parent.cancel();
      ctx.WaitFor(60s);
      return base::Result<AsyncValue>(AsyncValue{});
    });
    Outcome out = runIn(runner, "await f(); return 1", parent.ctx, [&] { ++settles; });
    EXPECT_TRUE(out.err.SameAs(c.want)) << out.err.Message();
    // A context that has ended before Run begins must stop it before the program starts, so
    // neither the host function nor the settle action is called. In the other two cases each
    // happens exactly once.
    bool started = !c.cancel_before && !c.expire_before;
    EXPECT_EQ(calls.load(), started ? 1 : 0);
    EXPECT_EQ(settles.load(), started ? 1 : 0);
  }
}

TEST(RunnerTest, UncaughtExceptionsAndRejectionsNameWhatWasThrown) {
  struct Case {
    const char* program;
    const char* want;
  } cases[] = {
      {"throw new Error('boom')", "uncaught exception: boom"},
      {"throw 'plain text'", "uncaught exception: plain text"},
      {"throw undefined", "uncaught exception: undefined"},
      {"throw null", "uncaught exception: undefined"},
      {"throw {message: 42}", "uncaught exception: 42"},
      {"throw {}", "uncaught exception: [object Object]"},
      {"throw 7", "uncaught exception: 7"},
      {"await Promise.reject(new TypeError('t'))", "uncaught exception: t"},
      {"missing()", "uncaught exception: missing is not defined"},
      {"return (", "uncaught exception: SyntaxError: expected expression, got '}' (line 3)"},
  };
  for (const Case& c : cases) {
    Outcome out = run(c.program);
    // The error has a text of its own, so it is matched by Is, which finds the constant behind it,
    // and not by SameAs.
    EXPECT_TRUE(base::Is(out.err, kErrUncaughtException)) << c.program;
    EXPECT_EQ(out.err.Message(), c.want) << c.program;
  }
}

TEST(RunnerTest, AHostErrorRejectsWithAHostErrorTheScriptCanCatch) {
  Runner runner(TestEngine());
  runner.SetAsyncFunc("plain", failingWith(Error::New("boom")));
  runner.SetAsyncFunc(
      "tool",
      failingWith(NewToolCallError({.server = "srv", .tool = "srv__t", .err = Error::New("x")})));
  Outcome out = runIn(runner, R"(
    const seen = [];
    for (const fn of [plain, tool]) {
      try { await fn(); } catch (e) {
        seen.push([e instanceof HostError, e instanceof Error, e.message, e.value,
                   e.server, e.tool, Object.keys(e).join()]);
      }
    }
    return seen;)");
  ASSERT_FALSE(out.err) << out.err.Message();
  // The plain error has no server or tool, and undefined inside an array is written as null. Only
  // a tool error carries those two as properties of its own, as the joined keys show. Its message
  // is the tool name, a colon and the cause: "srv__t" and "x" give "srv__t: x".
  EXPECT_EQ(out.json, R"([[true,true,"boom","boom",null,null,"value"],)"
                      R"([true,true,"srv__t: x","srv__t: x","srv","srv__t","value,server,tool"]])");
  // Uncaught, it is the run's error.
  Outcome uncaught = runIn(runner, "await tool()");
  EXPECT_EQ(uncaught.err.Message(), "uncaught exception: srv__t: x");
}

TEST(RunnerTest, HostValuesAreParsedNotSpliced) {
  Runner runner(TestEngine());
  // In an object literal `__proto__` would set the prototype, while parsed as JSON it is an
  // ordinary own property. The script checks that it shows up among the keys, that the prototype
  // is still Object.prototype and that a new object has gained nothing.
  runner.SetAsyncFunc("f", returning(R"({"__proto__": {"polluted": 1}, "a": [1]})"));
  Outcome out = runIn(runner, R"(
    const v = await f();
    return [Object.keys(v), Object.getPrototypeOf(v) === Object.prototype,
            typeof ({}).polluted, v.a];)");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.json, R"([["__proto__","a"],true,"undefined",[1]])");
}

TEST(RunnerTest, PropertiesOfAHostValueCarryWhatJsonCannot) {
  struct Case {
    AsyncValue value;
    std::string json;   // the script's result
    std::string error;  // or the start of its error
  };
  // A JSON array cannot show a named property, so the first case writes the array as [] and proves
  // the property by reading it and listing the keys. In the second, Object.keys gives the order of
  // creation, a then the added __proto__ and b, though the written JSON puts __proto__ first. The
  // rest fail: properties need an object or array to sit on, and each property's text must itself
  // be JSON.
  const std::vector<Case> cases = {
      {{"[]", {{"structuredContent", R"({"k": 1})"}}}, R"([{"k":1},[],["structuredContent"]])", ""},
      {{R"({"a":1})", {{"__proto__", "2"}, {"b", "[3]"}}},
       R"([null,{"__proto__":2,"a":1,"b":[3]},["a","__proto__","b"]])",
       ""},
      {{"1", {{"x", "1"}}}, "", "execution error: host function returned properties for a value"},
      {{std::nullopt, {{"x", "1"}}}, "", "execution error: host function returned properties"},
      {{"[]", {{"x", "{"}}},
       "",
       "execution error: host function returned a value that is not JSON"},
  };
  for (const Case& c : cases) {
    Runner runner(TestEngine());
    runner.SetAsyncFunc("f", [&](const base::Context&, const AsyncArgs&) {
      return base::Result<AsyncValue>(c.value);
    });
    Outcome out = runIn(runner, R"(const r = await f();
      return [r.structuredContent ?? null, r, Object.keys(r)])");
    if (c.error.empty()) {
      ASSERT_FALSE(out.err) << out.err.Message();
      EXPECT_EQ(out.json, c.json);
    } else {
      ASSERT_TRUE(out.err) << c.value.json.value_or("undefined");
      // The prefix "execution error" also shows that such a result ends the run itself; a rejected
      // promise would have come out as an uncaught exception.
      EXPECT_TRUE(out.err.Message().starts_with(c.error)) << out.err.Message();
    }
  }
}

TEST(RunnerTest, AnUnawaitedHostCallIsAwaitedWithItsContextCancelled) {
  Runner runner(TestEngine());
  std::atomic<bool> saw_cancel{false}, finished{false};
  runner.SetAsyncFunc("f", [&](const base::Context& ctx, const AsyncArgs&) {
    // WaitFor returns true when the context ended before the 60 seconds were up, so the flag tells
    // cancellation from a plain timeout.
    saw_cancel = ctx.WaitFor(60s);
    finished = true;
    // Fails after the script has already returned 1, to show that a late error does not replace
    // the settled value.
    return base::Result<AsyncValue>(base::Fail(Error::New("late")));
  });
  Outcome out = runIn(runner, "f(); f(); return 1");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.json, "1");
  // Run must not return while a call is in flight: the lambda refers to locals of this test, which
  // would be gone once it ended.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(saw_cancel);
}

TEST(RunnerTest, AContinuationQueuedAtTheOutcomeMayStillCallTheHost) {
  Runner runner(TestEngine());
  std::mutex mu;
  std::vector<std::string> calls;
  runner.SetAsyncFunc("f", [&](const base::Context&, const AsyncArgs& args) {
    std::lock_guard lock(mu);
    calls.push_back(args.Text(0));
    return base::Result<AsyncValue>(AsyncValue{});
  });
  // The empty step in the chain delays the call to f by one more job, so it is made from the queue
  // after the program has returned.
  Outcome out = runIn(runner, "Promise.resolve().then(() => {}).then(() => f('late')); return 1");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(calls, std::vector<std::string>{"late"});
}

// A chain of host calls, each started by the previous one's continuation, goes on
// after the outcome is fixed until the gate closes: then the next call is refused and
// its body never runs. Whichever call that is, exactly the last attempt did not run
// (every call that returned settles its promise before the loop stops).
TEST(RunnerTest, ACallAfterTheGateClosedNeverRuns) {
  struct Case {
    const char* name;
    const char* end;  // how the script ends
    bool fails;
  } cases[] = {
      {"settled with a value", "return 1", false},
      {"settled with an error", "throw new Error('x')", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner(TestEngine());
    std::mutex mu;
    std::set<int> attempted, ran;
    // Called by the script just before f with the same number, so `attempted` holds every call
    // tried while `ran` holds those whose body was executed. The difference between the sets is
    // what the closed gate refused.
    runner.SetSyncFunc("attempt", [&](vm::Vm&, unsigned argc, JS::Value* vp) {
      JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
      std::lock_guard lock(mu);
      attempted.insert(args.get(0).toInt32());
      // The return slot is the same one that held the callee, so it is set explicitly before
      // reporting success.
      args.rval().setUndefined();
      return true;
    });
    runner.SetAsyncFunc("f", [&](const base::Context&, const AsyncArgs& args) {
      std::lock_guard lock(mu);
      ran.insert(std::stoi(args.Text(0)));
      return base::Result<AsyncValue>(AsyncValue{});
    });
    // The chain is not awaited; the program reaches `end` while the chain goes on by itself, each
    // link starting only once the previous call's promise has settled.
    Outcome out = runIn(runner, std::string(R"(
      function chain(i) { attempt(i); return f(i).then(() => chain(i + 1)); }
      chain(0);
      )") + c.end);
    EXPECT_EQ(bool(out.err), c.fails) << out.err.Message();
    std::lock_guard lock(mu);
    ASSERT_FALSE(attempted.empty());
    // The set is ordered, so its last element is the highest number tried. With attempts 0, 1, 2
    // and 3, `last` is 3, `ran` must be {0, 1, 2}, and a size of 4 proves that no number was
    // skipped.
    int last = *attempted.rbegin();
    EXPECT_EQ(ran.size(), attempted.size() - 1);
    EXPECT_FALSE(ran.count(last));
    EXPECT_EQ(attempted.size(), size_t(last + 1));
  }
}

TEST(RunnerTest, ManyHostCallsMayBeInFlightAtOnce) {
  Runner runner(TestEngine());
  std::atomic<int> calls{0};
  runner.SetAsyncFunc("f", [&](const base::Context&, const AsyncArgs& args) {
    ++calls;
    // Hands the argument's JSON straight back, so f(7) resolves with 7. The argument is
    // dereferenced unchecked, which requires the script to pass one on every call.
    return base::Result<AsyncValue>(AsyncValue{*args.Value(0), {}});
  });
  Outcome out = runIn(runner,
                      "const r = await Promise.all(Array.from({length: 50}, (_, i) => f(i)));"
                      "return r.reduce((a, b) => a + b, 0)");
  ASSERT_FALSE(out.err) << out.err.Message();
  // The sum of 0 to 49 is 50 * 49 / 2 = 1225, so a lost, repeated or mixed-up result would show.
  EXPECT_EQ(out.json, "1225");
  EXPECT_EQ(calls.load(), 50);
}

// Calls the script makes at once run at once: each of these returns only when all three
// have started, which calls run one after another never do.
TEST(RunnerTest, CallsMadeTogetherRunTogether) {
  Runner runner(TestEngine());
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // meet(n): true once n calls have started in all.
  runner.SetAsyncFunc("meet", [&](const base::Context& ctx, const AsyncArgs& args) {
    const int n = std::stoi(args.Text(0));
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // Waiting releases the mutex, which lets the other calls in to raise the count. The count is
    // tested again afterwards because the wait can also end on a finished context or after 10
    // seconds; calls made one by one would time out and answer "false".
    bool met = cv.wait_for(lock, 10s, [&] { return started >= n || ctx.Done(); }) && started >= n;
    return base::Result<AsyncValue>(AsyncValue{met ? "true" : "false", {}});
  });
  // One alone first: it may run on Run's own thread, which must not keep the rest from
  // starting.
  Outcome out = runIn(runner,
                      "const alone = await meet(1);"
                      "const r = await Promise.all([meet(4), meet(4), meet(4)]);"
                      "return [alone, r]");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.json, "[true,[true,true,true]]");
}

// A call the script makes alone and awaits is made by the loop thread itself; one it
// does not await while it computes still starts meanwhile (here the script waits for
// it to start, which a call held back until the script pauses never would).
TEST(RunnerTest, ALoneCallIsMadeOnTheLoopThreadYetNeverWaitsForTheScriptToPause) {
  Runner runner(TestEngine());
  // Atomic because the call may be made on another thread than the one that runs the script.
  std::atomic<std::thread::id> loop_thread, call_thread;
  std::atomic<bool> started{false};
  runner.SetSyncFunc("here", [&](vm::Vm&, unsigned argc, JS::Value* vp) {
    loop_thread = std::this_thread::get_id();
    JS::CallArgsFromVp(argc, vp).rval().setUndefined();
    return true;
  });
  runner.SetSyncFunc("started", [&](vm::Vm&, unsigned argc, JS::Value* vp) {
    JS::CallArgsFromVp(argc, vp).rval().setBoolean(started.load());
    return true;
  });
  runner.SetAsyncFunc("f", [&](const base::Context&, const AsyncArgs&) {
    call_thread = std::this_thread::get_id();
    started = true;
    return base::Result<AsyncValue>(AsyncValue{"1", {}});
  });
  Outcome out = runIn(runner, "here(); return (await f()) + (await f())");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.json, "2");
  // `call_thread` holds the later of the two awaited calls, and `here` ran on the loop thread
  // before them.
  EXPECT_EQ(call_thread.load(), loop_thread.load());

  // The first run left this true; without the reset the script's loop would end at once and prove
  // nothing.
  started = false;
  // The loop never yields to the job queue, so it can finish only if the body of f runs on another
  // thread meanwhile.
  out = runIn(runner, "here(); const p = f(); while (!started()) {} return await p");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.json, "1");
  EXPECT_NE(call_thread.load(), loop_thread.load());
}

TEST(RunnerTest, SyncFunctionsGetTheReceiverAndTheArguments) {
  Runner runner(TestEngine());
  runner.SetSyncFunc("g", [](vm::Vm& vm, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() == 0) {
      JS_ReportErrorASCII(vm.cx(), "g needs an argument");
      // Returning false with the error pending is what makes the call throw; the script then reads
      // the text as e.message.
      return false;
    }
    JS::RootedValue self(vm.cx(), args.thisv());
    // The last part is the number of arguments, not the second argument. For g.call('me', 'a', 2)
    // the receiver is "me", the first argument "a" and the count 2, hence "me/a/2".
    std::string text = vm.Text(self) + "/" + vm.Text(args[0]) + "/" + std::to_string(argc);
    args.rval().setString(vm.NewString(text));
    return true;
  });
  Outcome out = runIn(runner, R"(
    let thrown;
    try { g(); } catch (e) { thrown = e.message; }
    return [g.call('me', 'a', 2), thrown];)");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.json, R"(["me/a/2","g needs an argument"])");
}

TEST(RunnerTest, AFailingSetUpEndsTheRunBeforeTheProgram) {
  // A plain host error is reported as an execution error, while an exception thrown by script
  // inside the set-up counts as uncaught. The latter's text comes from Evaluate, so it includes
  // the error's name and line, unlike one thrown by the program.
  struct Case {
    const char* name;
    std::function<Error(vm::Vm&)> setup;
    const char* want;
  } cases[] = {
      {"host error", [](vm::Vm&) { return Error::New("boom"); }, "execution error: boom"},
      {"script exception",
       [](vm::Vm& vm) {
         JS::RootedValue ignored(vm.cx());
         return vm.Evaluate("throw new Error('in set-up')", &ignored);
       },
       "uncaught exception: Error: in set-up (line 1)"},
  };
  for (const Case& c : cases) {
    Runner runner(TestEngine());
    std::atomic<bool> ran{false};
    // Lets the script report that it started, so an unset flag shows that the program was never
    // entered.
    runner.SetSyncFunc("mark", [&](vm::Vm&, unsigned argc, JS::Value* vp) {
      ran = true;
      JS::CallArgsFromVp(argc, vp).rval().setUndefined();
      return true;
    });
    runner.SetVmSetup(c.setup);
    Outcome out = runIn(runner, "mark(); return 1");
    EXPECT_EQ(out.err.Message(), c.want) << c.name;
    EXPECT_FALSE(ran) << c.name;
  }
}

TEST(RunnerTest, TheSettleActionRunsOnceOnTheLoopBeforeRunReturns) {
  Runner runner(TestEngine());
  runner.SetAsyncFunc("f", failingWith(Error::New("late")));
  std::vector<std::thread::id> threads;  // written on the loop thread, read after Run
  // Both calls are left unawaited and fail, yet their rejections neither change the outcome nor
  // fire the settle action again.
  Outcome out = runIn(runner, "f(); f(); return 1", Bounded(),
                      [&] { threads.push_back(std::this_thread::get_id()); });
  ASSERT_FALSE(out.err);
  // Must hold before threads[0] is read below.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(RunnerTest, ExceedingTheMemoryLimitEndsTheRunWithAClearError) {
  // Memory runs out through many small objects, through 1 MiB buffers, and through a single
  // argument. In the last, a[4e9] = 1 gives the array a length of 4,000,000,001 with one element
  // stored, so it is tiny for the script, but even one byte per slot would far exceed the limit
  // when copied. Its own toString keeps conversion to text cheap.
  struct Case {
    const char* program;
    bool host_called;
  } cases[] = {
      {"const a = []; for (;;) a.push({x: 1});", false},
      {"const a = []; for (;;) a.push(new Uint8Array(1 << 20).fill(7));", false},
      // Copying the argument for the host would take more than the limit.
      {"const a = []; a[4e9] = 1; a.toString = () => 'sparse'; await f(a);", false},
  };
  for (const Case& c : cases) {
    Runner runner(TestEngine());
    // 32 shifted left by 20 bits is 33,554,432 bytes, the "32 MiB" in the expected message.
    runner.SetHeapLimit(size_t(32) << 20);
    std::atomic<bool> called{false};
    runner.SetAsyncFunc("f", [&](const base::Context&, const AsyncArgs&) {
      called = true;
      return base::Result<AsyncValue>(AsyncValue{});
    });
    Outcome out = runIn(runner, c.program);
    EXPECT_TRUE(base::Is(out.err, vm::kErrMemoryLimitExceeded)) << c.program;
    EXPECT_EQ(out.err.Message(), "execution exceeded the memory limit of 32 MiB") << c.program;
    EXPECT_EQ(called.load(), c.host_called);
  }
}

TEST(ClassifyErrorTest, SortsFailuresIntoTheRunsErrors) {
  const Error kOther = Error::New("other");
  // An interruption carrying the time-limit error gives back that very error with nothing wrapped
  // around it, so callers can compare it by identity.
  EXPECT_TRUE(classifyError(Error::Typed(vm::Interruption{kErrExecutionTimedOut}))
                  .SameAs(kErrExecutionTimedOut));
  Error interrupted = classifyError(Error::Typed(vm::Interruption{kOther}));
  EXPECT_TRUE(base::Is(interrupted, kErrExecutionInterrupted));
  EXPECT_EQ(interrupted.Message(), "execution interrupted: other");
  // An interruption without a cause still needs some text after the colon and gets "interrupted".
  EXPECT_EQ(classifyError(Error::Typed(vm::Interruption{})).Message(),
            "execution interrupted: interrupted");
  // The script exception is found beneath the added "ctx" wrapping, and that prefix is left out of
  // the final message.
  Error uncaught = classifyError(base::Wrap(Error::Typed(vm::ScriptException{"E: x"}), "ctx"));
  EXPECT_TRUE(base::Is(uncaught, kErrUncaughtException));
  EXPECT_EQ(uncaught.Message(), "uncaught exception: E: x");
  EXPECT_EQ(classifyError(kOther).Message(), "execution error: other");
}

TEST(ContextFailureTest, NamesHowTheContextEnded) {
  // An empty error tests as false, which is how a live context is reported.
  EXPECT_FALSE(contextFailure(Bounded()));
  for (const auto& c : base::testing::EndedContextCases()) {
    // The past deadline has expired as soon as the context is made, whereas the other kind ends
    // only through the cancel call below.
    auto ended = c.deadline ? base::WithDeadline(base::Context(), base::Clock::now() - 1s)
                            : base::WithCancel(base::Context());
    if (!c.deadline) ended.cancel();
    EXPECT_TRUE(contextFailure(ended.ctx).SameAs(c.deadline ? kErrExecutionTimedOut
                                                            : kErrExecutionCancelled))
        << c.name;
  }
}

}  // namespace
}  // namespace qov::sandbox
