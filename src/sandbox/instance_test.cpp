/*
 * Runs short scripts through a real engine and compares the result text, error message and console
 * entries with expected values, which pins down the sandbox's visible behaviour. Most tests go
 * through one helper that builds a new Instance, runs the code in it and gathers the outcome. The
 * tests about what one run leaves behind keep a single Instance and call it repeatedly instead.
 * Hardening is also tried without a Runner, directly on a bare global.
 */
#include "sandbox/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "sandbox/testing.h"
#include "sandbox/vm/vm.h"

namespace qov::sandbox {
namespace {

using namespace std::chrono_literals;
using base::Error;
using testing::Bounded;
using testing::TestEngine;

// What a run left behind. After a success err is unset and result may still be empty, because a
// script without a value produces no text; tests therefore check err before they trust result.
struct Exec {
  std::string result;
  Error err;
  std::vector<std::string> console;
};

// Each call gets its own Instance, so console entries and limits cannot carry over between calls.
// With the default Invocation there is no tool hook, so callTool is absent from the script's
// scope, and the default timeout applies.
Exec exec(Mode mode, std::string_view code, Invocation invocation = {},
          InstanceLimits limits = {}) {
  Instance instance(TestEngine(), mode, limits);
  auto result = instance.Exec(Bounded(), code, invocation);
  Exec out;
  if (result)
    out.result = *result;
  else
    out.err = result.error();
  // Read on both paths: Exec clears the console buffer when it starts, not when it fails, so
  // entries written before an error are still there.
  out.console = instance.ConsoleOutput();
  return out;
}

// Covers the ways an argument becomes text. Plain objects and arrays use the JSON form; when JSON
// cannot hold them, as with NaN, the rendered form inside "[object: ...]" takes over. A Map, a
// function or a symbol is printed as a script would print it. A call without arguments still adds
// an empty entry.
TEST(InstanceTest, ConsoleLogWritesOneEntryPerCall) {
  Exec out = exec(kModeExecute, R"(
    console.log('a', 1, {b: 2});
    console.log();
    console.log({x: NaN, y: [1]});
    console.log(['<'], undefined, null, true);
    console.log(new Map([[1, 2]]), function f() {});
    console.log(Symbol('x'), Symbol(), Symbol.iterator, Symbol.for('k'), 'after');
  )");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.console, (std::vector<std::string>{
                             R"(a 1 {"b":2})",
                             "",
                             "[object: map[x:NaN y:[1]]]",
                             R"(["\u003c"] undefined null true)",
                             "[object Map] function f() {}",
                             "Symbol(x) Symbol() Symbol(Symbol.iterator) Symbol(k) after",
                         }));
  EXPECT_EQ(out.result, "");
}

TEST(InstanceTest, ConsoleOutputIsKeptAfterAFailure) {
  Exec out = exec(kModeExecute, "console.log('before'); throw new Error('x')");
  EXPECT_EQ(out.err.Message(), "uncaught exception: x");
  EXPECT_EQ(out.console, std::vector<std::string>{"before"});
}

TEST(InstanceTest, ConsoleOutputStopsAtItsLimitWithAMarker) {
  Exec out =
      exec(kModeExecute, "for (let i = 0; i < 1000; i++) console.log('line ' + i, {i}); return 1",
           {}, {.console_limit_bytes = 64});
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result, "1");
  ASSERT_GE(out.console.size(), 2u);
  EXPECT_EQ(out.console.back(), kConsoleTruncated);
  size_t bytes = 0;
  // Leaves out the last entry: the marker comes on top of the limit and is not counted in it.
  for (size_t i = 0; i + 1 < out.console.size(); ++i) bytes += out.console[i].size();
  EXPECT_EQ(bytes, 64u);
  EXPECT_EQ(out.console[0], R"(line 0 {"i":0})");
  // One huge entry is cut too, without reading the whole value into the host.
  Exec huge = exec(kModeExecute, "console.log('é'.repeat(1e7)); console.log('after')", {},
                   {.console_limit_bytes = 9});
  ASSERT_FALSE(huge.err) << huge.err.Message();
  // The limit of 9 falls inside the fifth two-byte character. The cut moves back over the
  // continuation byte to 8, so four whole characters remain and the entry stays valid UTF-8. The
  // later 'after' is dropped because the output is already marked as cut.
  EXPECT_EQ(huge.console, (std::vector<std::string>{"éééé", std::string(kConsoleTruncated)}));
}

// Object keys come out sorted, '<' is escaped, a BigInt is written as a plain number, and both
// null and undefined give empty text rather than "null".
TEST(InstanceTest, WritesTheResultInTheSandboxJsonForm) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"return {b: 1, a: '<'}", R"({"a":"\u003c","b":1})"},
      {"return undefined", ""},
      {"return null", ""},
      {"console.log(1)", ""},
      {"return [1, 'two', 3.5, 10n]", R"([1,"two",3.5,10])"},
      {"return 'x'", R"("x")"},
  };
  for (const Case& c : cases) {
    Exec out = exec(kModeExecute, c.code);
    EXPECT_FALSE(out.err) << c.code << ": " << out.err.Message();
    EXPECT_EQ(out.result, c.want) << c.code;
  }
  // Unlike console.log, a return value has no fallback rendering: what JSON cannot hold fails the
  // run, with the prefix that Exec adds.
  Exec nan = exec(kModeExecute, "return NaN");
  EXPECT_EQ(nan.err.Message(), "marshal return value: json: unsupported value: NaN");
  Exec fn = exec(kModeExecute, "return {f() {}}");
  EXPECT_EQ(fn.err.Message(), "marshal return value: json: unsupported value: a function");
}

// After hardening the global object holds exactly the allowlisted names the engine
// defines, whatever else it had.
TEST(InstanceTest, HardeningLeavesOnlyTheAllowlist) {
  std::set<std::string> allowlist = allowedGlobalsForType(kModeExecute);
  std::set<std::string> left;
  testing::OnFreshLoop([&](vm::Vm& vm) {
    hardenGlobalScope(vm, allowlist);
    JS::RootedIdVector ids(vm.cx());
    // An ASSERT inside the lambda leaves just the lambda. The set is then incomplete, so the
    // comparison after it fails as well.
    ASSERT_TRUE(js::GetPropertyKeys(vm.cx(), vm.Global(),
                                    JSITER_OWNONLY | JSITER_HIDDEN | JSITER_SYMBOLS, &ids));
    for (size_t i = 0; i < ids.length(); ++i) {
      // Hardening spares string names alone, so a symbol key found here means a property that
      // could not be deleted.
      ASSERT_TRUE(ids[i].isString());
      left.insert(vm.Utf8(ids[i].toString()));
    }
  });
  // HostError stays in the expected set, so it has to be on the bare global before a runner adds
  // anything.
  std::set<std::string> want = allowlist;
  want.erase("callTool");      // installed by the runner, not the engine
  want.erase("__consoleLog");  // likewise
  EXPECT_EQ(left, want);
  EXPECT_EQ(allowlist.size(), 56u);  // the 54 names, __consoleLog and callTool
}

TEST(InstanceTest, ScriptsSeeTheAllowlistAndNothingElse) {
  const char* absent[] = {"globalThis",     "eval",        "catalog",
                          "fuzzy",          "setTimeout",  "setInterval",
                          "queueMicrotask", "WebAssembly", "Intl",
                          "InternalError",  "uneval",      "SharedArrayBuffer",
                          "Atomics",        "WeakRef",     "FinalizationRegistry",
                          "print",          "load",        "Debugger",
                          "require",        "module",      "process"};
  // The probes use typeof because it yields 'undefined' for a name that does not exist, where a
  // plain reference would throw and end the script at the first absent name.
  std::string code = "const missing = [], present = [];\n";
  // undefined is allowed, but its typeof is 'undefined' too, so probing it would report it as
  // missing.
  for (const std::string& name : allowedGlobalsForType(kModeExecute))
    if (name != "undefined")
      code += "if (typeof " + name + " === 'undefined') missing.push('" + name + "');\n";
  for (const char* name : absent)
    code += "if (typeof " + std::string(name) + " !== 'undefined') present.push('" + name + "');\n";
  code += "return {missing, present, error: typeof console.error, warn: typeof console.warn};";
  Invocation invocation;
  // The hook's answer does not matter, but it must be set: without one Exec removes callTool, and
  // the script would list it as missing.
  invocation.call_tool = [](const base::Context&, const AsyncArgs&) {
    return base::Result<AsyncValue>(AsyncValue{});
  };
  Exec out = exec(kModeExecute, code, invocation);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result, R"({"error":"undefined","missing":[],"present":[],"warn":"undefined"})");

  // Explore mode has no callTool, and offers the catalog and fuzzy of its own.
  Exec explore = exec(kModeExplore, "return [typeof callTool, typeof catalog, typeof fuzzy]");
  ASSERT_FALSE(explore.err) << explore.err.Message();
  // No catalog was supplied, yet its type is "object", because Exec puts an empty object in its
  // place.
  EXPECT_EQ(explore.result, R"(["undefined","object","function"])");
}

TEST(InstanceTest, NoWayBackToTheGlobalObjectOrToSloppyCode) {
  // Most attempts reach a function constructor by some route; Function()() takes the shim's branch
  // for no arguments. The last two build nothing from text and rest on the client's own code being
  // strict.
  const char* attempts[] = {
      "Function('return this')()",
      "new Function('a', 'return this')(1)",
      "Function()()",
      "[].constructor.constructor('return this')()",
      "(() => 0).constructor('return this')()",
      "Object.getPrototypeOf(function () {}).constructor('return this')()",
      "Reflect.construct(Function, ['return this'])()",
      "Function.prototype.constructor('return this')()",
      "Function.call(null, 'return this')()",
      "Function.bind(null, 'return this')()()",
      "Object.getPrototypeOf(function* () {}).constructor('yield this')().next().value",
      "await Object.getPrototypeOf(async function () {}).constructor('return this')()",
      "(await Object.getPrototypeOf(async function* () {}).constructor('yield this')().next())"
      ".value",
      "(function () { return this; })()",
      "(function () { try { return arguments.callee.caller; } catch (e) { return undefined; } })()",
  };
  for (const char* attempt : attempts) {
    // A leaked global object would show up as "object". The attempts may use await because client
    // code runs inside an async wrapper.
    Exec out = exec(kModeExecute, std::string("return typeof (") + attempt + ")");
    EXPECT_FALSE(out.err) << attempt << ": " << out.err.Message();
    EXPECT_EQ(out.result, R"("undefined")") << attempt;
  }
  // Tampering with what the shim uses changes nothing: it kept the originals.
  Exec tampered = exec(kModeExecute, R"(
    Function.prototype.apply = Function.prototype.call = () => () => 'leak';
    Reflect.apply = () => () => 'leak';
    Array.prototype.slice = () => ['return 7'];
    return typeof Function('return this')();)");
  EXPECT_FALSE(tampered.err) << tampered.err.Message();
  // Had the shim used the patched slice, the body would have become 'return 7' and the type
  // "number"; the patched Reflect.apply would have given "string".
  EXPECT_EQ(tampered.result, R"("undefined")");
  // Refused outright: a body that cannot be strict, and names that are gone.
  struct Refused {
    const char* code;
    const char* want;
  } refused[] = {
      {"Function('a = 1', 'return a')",
       "uncaught exception: \"use strict\" not allowed in function with default parameter"},
      {"eval('1')", "uncaught exception: eval is not defined"},
      {"Function('a){ return this }; (function(', '')",
       "uncaught exception: unexpected end of function parameter list"},
      {"with ({}) {}",
       "uncaught exception: SyntaxError: strict mode code may not contain 'with' "
       "statements (line 8)"},
      {"await import('fs')",
       "uncaught exception: Dynamic module import is disabled or not supported in this context"},
      {"new SharedArrayBuffer(8)", "uncaught exception: SharedArrayBuffer is not defined"},
      {"new WebAssembly.Module(new Uint8Array(8))",
       "uncaught exception: WebAssembly is not defined"},
  };
  // The default-parameter case is a cost of the shim: it puts "use strict" into the body, which
  // the language forbids next to such parameters, so even a harmless function of that shape is
  // refused.
  for (const Refused& r : refused) {
    Exec out = exec(kModeExecute, r.code);
    EXPECT_EQ(out.err.Message(), r.want) << r.code;
  }
}

TEST(InstanceTest, NothingOneRunChangesReachesTheNext) {
  // One Instance serves all the runs, so a clean result must come from the fresh global of each
  // run and not from a new Instance.
  Instance instance(TestEngine(), kModeExecute);
  auto first = instance.Exec(Bounded(), R"(
    Object.prototype.polluted = 1;
    Array.prototype.push = null;
    JSON.stringify = () => 'hijacked';
    HostError = null;
    Function.prototype.constructor = function () { return () => 'leak'; };)",
                             {});
  // Client code is strict, where a refused assignment throws. Success here therefore shows that
  // the tampering really took hold in the first run.
  ASSERT_TRUE(first) << first.error().Message();
  for (int i = 0; i < 3; ++i) {  // whichever loop thread serves the run
    auto next = instance.Exec(Bounded(), R"(
      const a = []; a.push(1);
      return [typeof ({}).polluted, a.length, JSON.stringify({}), typeof HostError,
              typeof Function('return this')()];)",
                              {});
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(*next, R"(["undefined",1,"{}","function","undefined"])");
  }
}

// The shims are compiled once and reused; what a run does to the globals and natives
// they use stays in that run.
TEST(InstanceTest, ARunThatReplacesWhatTheShimsUseLeavesTheNextRunHardened) {
  Instance instance(TestEngine(), kModeExecute);
  auto first = instance.Exec(Bounded(), R"(
    Function = null;
    Reflect.apply = null;
    Array.prototype.slice = null;
    Object.defineProperty = null;
    Object.getPrototypeOf = null;
    HostError.prototype.name = 'Hijacked';
    Math.leftover = 1;)",
                             {});
  ASSERT_TRUE(first) << first.error().Message();
  for (int i = 0; i < 3; ++i) {  // whichever loop thread serves the run
    // The async function's result is awaited before typeof sees it; otherwise the promise itself
    // would report "object" and hide what this was.
    auto next = instance.Exec(Bounded(), R"(
      return [typeof Function, typeof Math.leftover, typeof Reflect.apply,
              new HostError('x').name, typeof Function('return this')(),
              typeof (await (async () => 0).constructor('return this')())];)",
                              {});
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(*next, R"(["function","undefined","function","HostError","undefined","undefined"])");
  }
}

TEST(InstanceTest, TheCatalogIsDataParsedByTheInterpreter) {
  Invocation invocation;
  invocation.catalog = R"({"__proto__": {"polluted": true}, "srv": {"tools": ["t"]}})";
  Exec out = exec(kModeExplore, R"(
    return [Object.keys(catalog), Object.getPrototypeOf(catalog) === Object.prototype,
            typeof ({}).polluted, catalog.srv.tools];)",
                  invocation);
  ASSERT_FALSE(out.err) << out.err.Message();
  // JSON parsing makes "__proto__" an ordinary own key, so it is listed and the prototype is
  // untouched. The same text evaluated as an object literal would have set the prototype instead.
  EXPECT_EQ(out.result, R"([["__proto__","srv"],true,"undefined",["t"]])");

  Exec absent = exec(kModeExplore, "return Object.keys(catalog).length");
  EXPECT_EQ(absent.result, "0");

  Invocation broken;
  broken.catalog = "{not json";
  Exec bad = exec(kModeExplore, "console.log('ran')", broken);
  // Compares the prefix alone, since the rest is the JSON parser's own wording. The catalog is
  // parsed before the runner starts, which is why the script's console.log leaves nothing.
  EXPECT_EQ(bad.err.Message().rfind("marshal catalog for injection: ", 0), 0u) << bad.err.Message();
  EXPECT_TRUE(bad.console.empty());
}

TEST(InstanceTest, ErrorLinesCountFromTheWrapper) {
  Exec execute = exec(kModeExecute, "let x = ;");
  EXPECT_EQ(execute.err.Message(),
            "uncaught exception: SyntaxError: expected expression, got ';' (line 8)");
  Exec explore = exec(kModeExplore, "let x = ;");
  EXPECT_EQ(explore.err.Message(),
            "uncaught exception: SyntaxError: expected expression, got ';' (line 9)");
}

TEST(InstanceTest, TheInvocationSuppliesTheHostFunctionsAndTheLimit) {
  std::atomic<int> settles{0};
  Invocation invocation;
  invocation.call_tool = [](const base::Context&, const AsyncArgs& args) {
    // Value(0) is the argument's JSON text, quotes included, so it can be spliced in as it is:
    // 'srv__t' gives {"name":"srv__t"}, which the script receives as an object.
    return base::Result<AsyncValue>(AsyncValue{"{\"name\":" + *args.Value(0) + "}", {}});
  };
  invocation.on_settle = [&] { ++settles; };
  Exec out = exec(kModeExecute, "return (await callTool('srv__t')).name", invocation);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result, R"("srv__t")");
  EXPECT_EQ(settles.load(), 1);

  Invocation quick;
  // Needed to end the endless loop soon: a timeout of zero or less would fall back to the default.
  quick.timeout = 50ms;
  Exec slow = exec(kModeExecute, "for (;;) {}", quick);
  EXPECT_TRUE(slow.err.SameAs(kErrExecutionTimedOut));

  // Explore mode brings its own host function: the fuzzy matcher over script values.
  Exec fuzzy = exec(kModeExplore, "return fuzzy('ab', ['xyz', 'a_b', 'ab']).map(m => m.item)");
  ASSERT_FALSE(fuzzy.err) << fuzzy.err.Message();
  // 'xyz' does not match and is dropped, and the exact match comes ahead of 'a_b' although it was
  // listed after it.
  EXPECT_EQ(fuzzy.result, R"(["ab","a_b"])");
}

TEST(InstanceTest, ARunAboveItsHeapLimitEndsWithTheLimitsError) {
  Exec out = exec(kModeExecute, "const a = []; for (;;) a.push('x' + a.length);", {},
                  {.heap_limit_bytes = size_t(32) << 20});
  EXPECT_TRUE(base::Is(out.err, vm::kErrMemoryLimitExceeded));
  // The message carries the limit set for this run: 32 shifted left by 20 bits is 32 MiB.
  EXPECT_EQ(out.err.Message(), "execution exceeded the memory limit of 32 MiB");
}

TEST(InstanceDeathTest, AnUnknownModeIsAProgrammingFault) {
  // The threadsafe style starts the test program anew for the child instead of continuing from a
  // bare fork, which matters when engine threads from earlier tests may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)allowedGlobalsForType(Mode(7)), "unknown Mode: 7");
}

}  // namespace
}  // namespace qov::sandbox
