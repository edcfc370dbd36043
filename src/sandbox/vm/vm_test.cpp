#include "sandbox/vm/vm.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/signal.h"
#include "sandbox/vm/engine.h"
#include "testing/sandbox_vm.h"

namespace qov::sandbox::vm {
namespace {

using namespace std::chrono_literals;
using base::Error;
using testing::TestEngine;

// Bounds every wait of these tests, so a fault shows as a failure rather than a hang.
base::Context bounded() { return base::WithTimeout(base::Context(), 60s).ctx; }

std::unique_ptr<Loop> newLoop(LoopOptions options = {}) {
  auto loop = TestEngine().NewLoop(base::Context(), std::move(options));
  EXPECT_TRUE(loop) << loop.error().Message();
  return loop ? std::move(*loop) : nullptr;
}

// Runs `fn` on `loop` and waits until it has run.
template <class F>
void onLoop(Loop& loop, F fn) {
  base::Signal ran;
  ASSERT_TRUE(loop.Post([&](Vm& vm) {
    fn(vm);
    ran.Close();
  }));
  ASSERT_FALSE(ran.Wait(bounded()));
}

// The completion value of `source` as text, or the error's text after "error: ".
std::string eval(Vm& vm, std::string_view source) {
  JS::RootedValue value(vm.cx());
  if (Error err = vm.Evaluate(source, &value)) return "error: " + err.Message();
  return vm.Text(value);
}

TEST(LoopTest, RunsJobsInOrderOnOneThreadAndPromiseJobsInBetween) {
  auto loop = newLoop();
  std::thread::id first, second;
  std::string log;
  onLoop(*loop, [&](Vm& vm) {
    first = std::this_thread::get_id();
    eval(vm, "var log = []; Promise.resolve().then(() => log.push('promise job'));");
  });
  onLoop(*loop, [&](Vm& vm) {
    second = std::this_thread::get_id();
    log = eval(vm, "log.push('next job'); log.join()");
  });
  EXPECT_EQ(log, "promise job,next job");
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
}

TEST(LoopTest, RefusesJobsOnceTerminated) {
  auto loop = newLoop();
  loop->Terminate();
  bool ran = false;
  EXPECT_FALSE(loop->Post([&](Vm&) { ran = true; }));
  loop->Terminate();  // idempotent
  EXPECT_FALSE(ran);
}

TEST(LoopTest, InterruptStopsARunningScriptAndEveryLaterOne) {
  const Error kStop = Error::New("stop");
  auto loop = newLoop();
  base::Signal started;
  std::string first, later;
  Error err;
  std::thread interrupter([&] {
    (void)started.Wait(bounded());
    loop->Interrupt(kStop);
  });
  onLoop(*loop, [&](Vm& vm) {
    started.Close();
    JS::RootedValue value(vm.cx());
    err = vm.Evaluate("for (;;) {}", &value);
    later = eval(vm, "for (var i = 0; i < 10; i++) {} 'ran'");
  });
  interrupter.join();
  const auto* interruption = base::As<Interruption>(err);
  ASSERT_NE(interruption, nullptr) << err.Message();
  EXPECT_TRUE(base::Is(interruption->value, kStop));
  EXPECT_TRUE(loop->Interrupted());
  EXPECT_EQ(later, "error: stop");
}

TEST(LoopTest, InterruptStopsAnEndlessChainOfPromiseJobs) {
  auto loop = newLoop();
  // No loop head ever checks for an interrupt here: only the job queue can stop it.
  onLoop(*loop, [&](Vm& vm) { eval(vm, "(function f() { Promise.resolve().then(f); })()"); });
  base::Signal next_ran;
  ASSERT_TRUE(loop->Post([&](Vm&) { next_ran.Close(); }));
  loop->Interrupt(Error::New("stop"));
  EXPECT_FALSE(next_ran.Wait(bounded()));
}

TEST(VmTest, EveryLoopHasAFreshGlobal) {
  {
    auto loop = newLoop();
    onLoop(*loop, [](Vm& vm) {
      eval(vm, "Object.prototype.polluted = 1; Array.prototype.push = null; var leftover = 2;");
    });
  }
  for (int i = 0; i < 2; ++i) {  // both threads of the pool
    auto loop = newLoop();
    std::string seen;
    onLoop(*loop, [&](Vm& vm) {
      seen = eval(vm, "[typeof ({}).polluted, typeof leftover, [].push(1)].join()");
    });
    EXPECT_EQ(seen, "undefined,undefined,1");
  }
}

LoopOptions prepared(std::shared_ptr<const Preparation> prepare) {
  LoopOptions options;
  options.prepare = std::move(prepare);
  return options;
}

// A preparation that marks each global it readies with its call number (and queues a
// promise job that marks it too); `ready[n]`
// closes once the n-th call is over, and the calls named in `fail_on` fail. The engine
// may still be readying a global with it after a test ends: it owns what it uses.
struct countingPreparation {
  struct State {
    std::atomic<int> calls{0};
    std::array<base::Signal, 6> ready;
  };
  explicit countingPreparation(std::set<int> fail_on = {})
      : state(std::make_shared<State>()),
        prepare(std::make_shared<const Preparation>([s = state, fail_on](Vm& vm) -> Error {
          int n = ++s->calls;
          Error err;
          if (fail_on.count(n))
            err = Error::New("no scope for this run");
          else
            eval(vm, fmt::format("var prepared = {0}; Promise.resolve().then(() => {{ "
                                 "globalThis.preparedJobRan = {0}; }})",
                                 n));
          if (n < int(s->ready.size())) s->ready[n].Close();
          return err;
        })) {}
  int calls() const { return state->calls.load(); }
  const base::Signal& ready(int n) const { return state->ready[n]; }

  std::shared_ptr<State> state;
  std::shared_ptr<const Preparation> prepare;
};

TEST(VmTest, TheNextRunOfAKindStartsOnAGlobalReadiedWhenTheLastEnded) {
  countingPreparation kind;
  {
    auto loop = newLoop(prepared(kind.prepare));
    std::string seen;
    onLoop(*loop, [&](Vm& vm) { seen = eval(vm, "var leftover = 1; prepared"); });
    EXPECT_EQ(seen, "1");
  }
  // Readied with no run asking for it.
  ASSERT_FALSE(kind.ready(2).Wait(bounded()));
  auto loop = newLoop(prepared(kind.prepare));
  std::string seen;
  // Its promise jobs ran while it was readied, in its own global.
  onLoop(*loop, [&](Vm& vm) {
    seen = eval(vm, "[prepared, typeof leftover, preparedJobRan].join()");
  });
  EXPECT_EQ(seen, "2,undefined,2");
  loop.reset();
  ASSERT_FALSE(kind.ready(3).Wait(bounded()));
  EXPECT_EQ(kind.calls(), 3);  // one global per run, and the one readied next

  // A run of another kind, or of none, never starts on that global.
  countingPreparation other;
  loop = newLoop(prepared(other.prepare));
  onLoop(*loop, [&](Vm& vm) { seen = eval(vm, "prepared"); });
  EXPECT_EQ(seen, "1");
  loop.reset();
  loop = newLoop();
  onLoop(*loop, [&](Vm& vm) { seen = eval(vm, "typeof prepared"); });
  EXPECT_EQ(seen, "undefined");
}

TEST(VmTest, APreparationThatFailsFailsOnlyTheRunThatNeedsIt) {
  // The first run's preparation fails; the global readied after the second fails too,
  // and is not used: the third run's global is prepared again as it starts.
  countingPreparation kind({1, 3});
  auto failed = TestEngine().NewLoop(bounded(), prepared(kind.prepare));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no scope for this run");
  failed = {};
  auto loop = newLoop(prepared(kind.prepare));
  std::string seen;
  onLoop(*loop, [&](Vm& vm) { seen = eval(vm, "prepared"); });
  EXPECT_EQ(seen, "2");
  loop.reset();
  ASSERT_FALSE(kind.ready(3).Wait(bounded()));
  loop = newLoop(prepared(kind.prepare));
  onLoop(*loop, [&](Vm& vm) { seen = eval(vm, "prepared"); });
  EXPECT_EQ(seen, "4");
}

TEST(LoopTest, FinishFromTheLoopEndsTheRunOnceTheQueuedJobsHaveRun) {
  Loop* self = nullptr;
  std::atomic<bool> finish{false};
  std::vector<std::string> log;  // loop thread only until the last job has run
  base::Signal last_ran;
  LoopOptions options;
  options.after_job = [&] {
    if (!finish.exchange(false)) return;
    log.push_back(self->Queued() ? "finish with a job queued" : "finish with none");
    self->Finish();
  };
  auto loop = newLoop(std::move(options));
  self = loop.get();
  ASSERT_TRUE(loop->Post([&](Vm&) {
    log.push_back("first");
    EXPECT_TRUE(self->Post([&](Vm&) {
      log.push_back("queued before the end");
      last_ran.Close();
    }));
    finish = true;
  }));
  ASSERT_FALSE(last_ran.Wait(bounded()));
  EXPECT_FALSE(loop->Post([&](Vm&) { log.push_back("after the end"); }));
  loop->Terminate();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "finish with a job queued",
                                           "queued before the end"}));
}

TEST(VmTest, HostErrorIsAnErrorConstructor) {
  auto loop = newLoop();
  std::string seen;
  onLoop(*loop, [&](Vm& vm) {
    seen = eval(vm,
                "var e = new HostError('boom');"
                "[e.message, e instanceof Error, e instanceof HostError, String(e)].join('|')");
  });
  EXPECT_EQ(seen, "boom|true|true|HostError: boom");
}

TEST(VmTest, TakeErrorCarriesTheThrownValueAsText) {
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"throw 'plain'", "plain"},
      {"throw new TypeError('bad')", "TypeError: bad (line 1)"},
      {"\nlet x = ;", "SyntaxError: expected expression, got ';' (line 2)"},
      {"throw {toString() { throw 1; }}", ""},
  };
  auto loop = newLoop();
  for (const Case& c : cases) {
    Error err;
    onLoop(*loop, [&](Vm& vm) {
      JS::RootedValue value(vm.cx());
      err = vm.Evaluate(c.source, &value);
    });
    const auto* exception = base::As<ScriptException>(err);
    ASSERT_NE(exception, nullptr) << c.source;
    EXPECT_EQ(exception->text, c.want) << c.source;
  }
}

// The compiled form is kept per context; each run executes it in its own global, so a
// fixed text that leaves state behind (a variable, a mark on a standard object) finds
// none of it in the next run.
TEST(VmTest, AFixedTextIsCompiledOncePerContextAndRunsInEachFreshGlobal) {
  const std::string_view text =
      "var runs = (typeof runs === 'number' ? runs : 0) + 1;"
      "Function.marked = (Function.marked || 0) + 1;"
      "(function inner() { return [runs, Function.marked].join(); })()";
  size_t compiled = 0;
  for (int i = 0; i < 4; ++i) {  // on two threads at most: some runs reuse a compilation
    auto loop = newLoop();
    std::string first, again;
    size_t before = 0, after_first = 0, after_again = 0;
    onLoop(*loop, [&](Vm& vm) {
      before = vm.FixedCompilations();
      JS::RootedValue value(vm.cx());
      Error err = vm.EvaluateFixed(text, &value);
      first = err ? "error: " + err.Message() : vm.Text(value);
      after_first = vm.FixedCompilations();
      err = vm.EvaluateFixed(text, &value);
      again = err ? "error: " + err.Message() : vm.Text(value);
      after_again = vm.FixedCompilations();
    });
    EXPECT_EQ(first, "1,1") << "run " << i;
    EXPECT_EQ(again, "2,2") << "run " << i;  // the same global: its own state stays
    EXPECT_LE(after_first - before, 1u);
    EXPECT_EQ(after_again, after_first);
    compiled += after_first - before;
  }
  EXPECT_GE(compiled, 1u);
  EXPECT_LE(compiled, 2u);
}

// A run's script is compiled once per context while it is among the last eight, and
// each run executes a copy of its own in its own global.
TEST(VmTest, ARunsScriptRunAgainIsNotCompiledAgain) {
  const std::string text =
      "var runs = (typeof runs === 'number' ? runs : 0) + 1;"
      "Function.marked = (Function.marked || 0) + 1;"
      "[runs, Function.marked].join()";
  size_t compiled = 0;
  for (int i = 0; i < 4; ++i) {  // on two threads at most
    auto loop = newLoop();
    std::string first, again;
    size_t before = 0, after_first = 0, after_again = 0;
    onLoop(*loop, [&](Vm& vm) {
      before = vm.RunCompilations();
      first = eval(vm, text);
      after_first = vm.RunCompilations();
      again = eval(vm, text);
      after_again = vm.RunCompilations();
    });
    EXPECT_EQ(first, "1,1") << "run " << i;
    EXPECT_EQ(again, "2,2") << "run " << i;
    EXPECT_EQ(after_again, after_first);
    compiled += after_first - before;
  }
  EXPECT_GE(compiled, 1u);
  EXPECT_LE(compiled, 2u);

  // Only the last eight are kept; a text that does not compile, or a long one, never.
  auto loop = newLoop();
  std::vector<std::string> seen;
  std::vector<size_t> counts;
  onLoop(*loop, [&](Vm& vm) {
    auto run = [&](const std::string& source) {
      size_t before = vm.RunCompilations();
      seen.push_back(eval(vm, source));
      counts.push_back(vm.RunCompilations() - before);
    };
    for (int i = 0; i <= 8; ++i) run(fmt::format("{} + 1000", i));
    run("0 + 1000");  // pushed out by the eight after it
    run("8 + 1000");
    run("\nlet x = ;");
    run("\nlet x = ;");
    const std::string long_text = "/*" + std::string(20000, ' ') + "*/ 7";
    run(long_text);
    run(long_text);
  });
  EXPECT_EQ(seen[9], "1000");
  EXPECT_EQ(seen[11], "error: SyntaxError: expected expression, got ';' (line 2)");
  EXPECT_EQ(seen[13], "7");
  EXPECT_EQ(counts, (std::vector<size_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1}));
}

TEST(VmTest, AFixedTextThatFailsToCompileFailsInEveryRun) {
  for (int i = 0; i < 3; ++i) {
    auto loop = newLoop();
    Error err;
    size_t before = 0, after = 0;
    onLoop(*loop, [&](Vm& vm) {
      before = vm.FixedCompilations();
      JS::RootedValue value(vm.cx());
      err = vm.EvaluateFixed("\nlet x = ;", &value);
      after = vm.FixedCompilations();
    });
    const auto* exception = base::As<ScriptException>(err);
    ASSERT_NE(exception, nullptr) << "run " << i << ": " << err.Message();
    EXPECT_EQ(exception->text, "SyntaxError: expected expression, got ';' (line 2)");
    EXPECT_EQ(after, before);
  }
}

TEST(VmTest, ParseJsonKeepsProtoKeysAsOwnProperties) {
  auto loop = newLoop();
  std::string seen;
  onLoop(*loop, [&](Vm& vm) {
    JS::RootedValue value(vm.cx());
    ASSERT_FALSE(vm.ParseJson(R"({"__proto__": {"polluted": 1}})", &value));
    ASSERT_FALSE(vm.SetGlobal("data", value));
    seen = eval(vm,
                "[Object.keys(data).join(), Object.getPrototypeOf(data) === Object.prototype,"
                " typeof ({}).polluted].join('|')");
  });
  EXPECT_EQ(seen, "__proto__|true|undefined");
}

// Exports the completion value of `source`.
Exported exportOf(Loop& loop, std::string_view source) {
  Exported out;
  onLoop(loop, [&](Vm& vm) {
    JS::RootedValue value(vm.cx());
    ASSERT_FALSE(vm.Evaluate(source, &value)) << source;
    auto exported = vm.Export(value);
    ASSERT_TRUE(exported) << exported.error().Message();
    out = std::move(*exported);
  });
  return out;
}

TEST(ExportTest, KeepsSharingAndCycles) {
  auto loop = newLoop();
  Exported out = exportOf(*loop, "var o = {}; var a = {x: o, y: o, self: null}; a.self = a; a");
  const HostValue& root = out.Root();
  ASSERT_EQ(root.kind, HostKind::kMap);
  const auto& entries = root.map->entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "x");
  EXPECT_EQ(entries[0].second.map, entries[1].second.map);
  EXPECT_EQ(entries[2].second.map, root.map);
}

TEST(ExportTest, NamesWhatHasNoHostForm) {
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"(function () {})", "a function"},
      {"new Proxy({}, {})", "a Proxy"},
      {"new Proxy(function () {}, {})", "a Proxy"},
      {"new Set([1])", "a Set"},
      {"new ArrayBuffer(8)", "an ArrayBuffer"},
      {"new WeakMap()", "a WeakMap"},
      {"Promise.resolve(1)", "a Promise"},
      {"new (class Bag extends Set {})()", "a Bag"},
      {"Object.setPrototypeOf(new Set(), null)", "a Set"},
      {"Symbol('s')", "not JSON data"},
      {"[({get x() { throw new Error('no'); }})][0]", "not JSON data"},
  };
  auto loop = newLoop();
  for (const Case& c : cases) {
    Exported out = exportOf(*loop, c.source);
    const HostValue* v = &out.Root();
    // A getter that throws makes its property, not the object, the unreadable part.
    if (v->kind == HostKind::kMap) v = &v->map->entries.at(0).second;
    ASSERT_EQ(v->kind, HostKind::kOther) << c.source;
    EXPECT_EQ(*v->text, c.want) << c.source;
  }
}

TEST(ExportTest, StopsDescendingAtTheDepthLimit) {
  auto loop = newLoop();
  Exported out = exportOf(*loop, "var o = {}; for (var i = 0; i < 5000; i++) o = {o: o}; o");
  const HostValue* v = &out.Root();
  int depth = 0;
  while (v->kind == HostKind::kMap) {
    v = &v->map->entries[0].second;
    ++depth;
  }
  EXPECT_EQ(depth, kMaxExportDepth);
  ASSERT_EQ(v->kind, HostKind::kOther);
  EXPECT_EQ(*v->text, "a value nested more than 1000 levels deep");
}

TEST(ExportTest, ACopyLargerThanTheMemoryLimitFails) {
  LoopOptions options;
  options.heap_limit_bytes = size_t(1) << 20;
  auto loop = newLoop(std::move(options));
  Error err;
  onLoop(*loop, [&](Vm& vm) {
    JS::RootedValue value(vm.cx());
    ASSERT_FALSE(vm.Evaluate("var a = []; a[4e9] = 1; a", &value));
    auto exported = vm.Export(value);
    ASSERT_FALSE(exported);
    err = exported.error();
  });
  EXPECT_TRUE(base::Is(err, kErrMemoryLimitExceeded));
  EXPECT_EQ(err.Message(), "execution exceeded the memory limit of 1 MiB");
}

// A script that uses more memory than its run may is interrupted with the limit's
// error, however it grows: objects on the interpreter's heap, or buffers it allocates
// on the side (array elements, typed arrays, strings, hash tables).
TEST(MemoryTest, ARunAboveItsLimitIsInterrupted) {
  struct Case {
    const char* name;
    const char* source;
  } cases[] = {
      {"objects", "var a = []; for (;;) a.push({x: 1});"},
      {"array elements", "var a = []; for (var i = 0;; i++) a.push(i);"},
      {"typed arrays in use", "var a = []; for (;;) a.push(new Uint8Array(1 << 20).fill(1));"},
      {"strings", "var a = []; for (var i = 0;; i++) a.push(String(i).padStart(1 << 16, 'x'));"},
      {"map entries", "var m = new Map(); for (var i = 0;; i++) m.set(i, i);"},
      {"caught out-of-memory",
       "var a = []; for (;;) { try { a.push(new Array(1e6).fill(1)); }"
       " catch (e) {} }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> reported{0};
    Error reported_err;
    LoopOptions options;
    options.heap_limit_bytes = size_t(32) << 20;
    options.on_limit = [&](Error e) {
      reported_err = e;
      ++reported;
    };
    auto loop = newLoop(std::move(options));
    Error err;
    onLoop(*loop, [&](Vm& vm) {
      JS::RootedValue value(vm.cx());
      err = vm.Evaluate(c.source, &value);
    });
    loop->Terminate();
    EXPECT_TRUE(base::Is(err, kErrMemoryLimitExceeded)) << err.Message();
    EXPECT_EQ(reported.load(), 1);
    EXPECT_EQ(reported_err.Message(), "execution exceeded the memory limit of 32 MiB");
  }
  // The thread serves the next run as if nothing had happened.
  auto loop = newLoop();
  std::string seen;
  onLoop(*loop, [&](Vm& vm) { seen = eval(vm, "[1, 2].map(x => x * 2).join()"); });
  EXPECT_EQ(seen, "2,4");
}

TEST(EngineTest, IsCreatedOncePerProcess) {
  auto second = Engine::Create();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), kErrEngineExists));
}

TEST(EngineTest, NewLoopWaitsForAFreeThreadUntilTheContextEnds) {
  auto a = newLoop();
  auto b = newLoop();  // the test engine has two threads
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
  auto none = TestEngine().NewLoop(ctx, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::kErrDeadlineExceeded));
  a->Terminate();
  auto c = TestEngine().NewLoop(bounded(), {});
  EXPECT_TRUE(c) << c.error().Message();
}

// The interpreter's background work (collections, freeing, off-thread parsing) runs on
// the engine's small pool: the interpreter starts none of its helper threads, one per
// core, of its own.
TEST(EngineTest, StartsNoHelperThreadsOfTheInterpreter) {
  auto loop = newLoop();
  std::string seen;
  onLoop(*loop, [&](Vm& vm) {
    seen = eval(vm,
                "var a = []; for (let i = 0; i < 200000; i++) a.push({x: i, s: String(i)});"
                " a = null; for (let i = 0; i < 200000; i++) ({y: [i]}); 'ran'");
  });
  loop->Terminate();
  EXPECT_EQ(seen, "ran");
  int helpers = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    helpers += name.starts_with("JS Helper");
  }
  EXPECT_EQ(helpers, 0);
}

TEST(FormatBytesTest, UsesTheLargestExactUnit) {
  EXPECT_EQ(FormatBytes(size_t(256) << 20), "256 MiB");
  EXPECT_EQ(FormatBytes(size_t(2) << 30), "2 GiB");
  EXPECT_EQ(FormatBytes(1536), "1536 bytes");
  EXPECT_EQ(FormatBytes(3072), "3 KiB");
}

}  // namespace
}  // namespace qov::sandbox::vm
