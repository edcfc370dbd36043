#include "sandbox/args.h"

#include <gtest/gtest.h>

#include <mutex>

#include "sandbox/runner.h"
#include "sandbox/testing.h"

namespace qov::sandbox {
namespace {

using testing::Bounded;
using testing::TestEngine;

// The AsyncArgs that a host function `f` receives when the script runs `script`.
AsyncArgs argsOf(const std::string& script) {
  Runner runner(TestEngine());
  std::mutex mu;
  AsyncArgs seen;
  runner.SetAsyncFunc("f", [&](const base::Context&, const AsyncArgs& args) {
    std::lock_guard lock(mu);
    seen = args;
    return base::Result<AsyncValue>(AsyncValue{});
  });
  auto result = runner.Run(Bounded(), script);
  EXPECT_TRUE(result) << script << ": " << result.error().Message();
  std::lock_guard lock(mu);
  return seen;
}

std::string reasonOf(const std::string& script) {
  return argsOf(script).NotDispatchable(1, "args");
}

TEST(ArgsTest, FaultTextsNameEveryPartThatIsNotJsonData) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"await f(0, {a: NaN})", "args.a is NaN"},
      {"await f(0, {a: -Infinity})", "args.a is -Infinity"},
      {"await f(0, {f() {}})", "args.f is a function"},
      {"await f(0, {p: new Proxy({}, {})})", "args.p is a Proxy"},
      {"await f(0, {s: new Set()})", "args.s is a Set"},
      {"await f(0, {g: Symbol('x')})", "args.g is not JSON data"},
      {"await f(0, {get g() { throw 1; }})", "args.g is not JSON data"},
      {"await f(0, Symbol('x'))", "args is not JSON data"},
      {"var o = {}; o.self = o; await f(0, o)", "args.self references args"},
      {"var a = []; a[0] = a; await f(0, a)", "args[0] references args"},
      {"var o = {in: {}}; o.in.back = o; await f(0, {o})", "args.o.in.back references args.o"},
      {"var c = {x: 1}; await f(0, {a: c, b: c})", ""},
      {"var bad = {n: NaN}; await f(0, {x: bad, y: bad})", "args.x.n is NaN and args.y.n is NaN"},
      {"await f(0, {'a b': NaN})", R"(args["a b"] is NaN)"},
      {"await f(0, {'': NaN})", R"(args[""] is NaN)"},
      {"await f(0, {'1x': NaN})", R"(args["1x"] is NaN)"},
      {"await f(0, {'quo\"te\\n': NaN})", R"(args["quo\"te\n"] is NaN)"},
      {"await f(0, {$_x9: NaN})", "args.$_x9 is NaN"},
      {"await f(0, {b: NaN, a: Infinity})", "args.a is Infinity and args.b is NaN"},
      {"await f(0, {c: NaN, a: NaN, b: NaN})", "args.a is NaN, args.b is NaN and args.c is NaN"},
      {"await f(0, {m: new Map([['k', NaN]])})", "args.m[0][1] is NaN"},
      {"await f(0, {m: new Map([[NaN, 1]])})", "args.m[0][0] is NaN"},
      {"await f(0, {t: new Float32Array([1, 2, NaN])})", "args.t[2] is NaN"},
      {"await f(0, Array(101).fill(NaN))",
       "args holds more than 100 values that are not JSON data"},
      {"await f(0, {d: new Date(), b: 10n, i: new Int32Array(3), e: {}, l: [[]], n: null})", ""},
      {"await f(0, undefined)", ""},
      {"await f(0)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reasonOf(c.script), c.want) << c.script;
}

TEST(ArgsTest, OneHundredFaultsAreAllListed) {
  std::string reason = reasonOf("await f(0, Array(100).fill(NaN))");
  size_t clauses = 0;
  for (size_t pos = 0; (pos = reason.find(" is NaN", pos)) != std::string::npos; ++pos) ++clauses;
  EXPECT_EQ(clauses, 100u);
  EXPECT_EQ(reason.substr(0, 30), "args[0] is NaN, args[10] is Na");  // sorted by path text
}

TEST(ArgsTest, TextsAndCopiesOfEachArgument) {
  AsyncArgs args = argsOf("await f('name', {b: 2, a: [1, '<']}, undefined, null, 5, Symbol('s'))");
  ASSERT_EQ(args.Len(), 6u);
  EXPECT_EQ(args.Text(0), "name");
  EXPECT_EQ(args.Text(1), "[object Object]");
  EXPECT_EQ(args.Text(2), "undefined");
  EXPECT_EQ(args.Text(3), "null");
  EXPECT_EQ(args.Text(4), "5");
  EXPECT_EQ(args.Text(5), "");  // converting a Symbol to text throws
  EXPECT_EQ(args.Text(6), "undefined");
  EXPECT_EQ(args.Value(0), "\"name\"");
  EXPECT_EQ(args.Value(1), R"({"a":[1,"\u003c"],"b":2})");
  EXPECT_EQ(args.Value(2), std::nullopt);
  EXPECT_EQ(args.Value(3), std::nullopt);
  EXPECT_EQ(args.Value(4), "5");
  EXPECT_EQ(args.Value(6), std::nullopt);
  EXPECT_EQ(args.NotDispatchable(6, "args"), "");
}

TEST(ArgsTest, TheCopyIsTakenBeforeTheScriptGoesOn) {
  AsyncArgs args = argsOf("var o = {a: 1}; var p = f(0, o); o.a = 2; delete o.b; await p;");
  EXPECT_EQ(args.Value(1), R"({"a":1})");
}

TEST(ArgsTest, ACopyOfFaultyDataHoldsNullInPlaceOfTheFaults) {
  AsyncArgs args = argsOf("var o = {n: NaN, f() {}, ok: [1]}; o.self = o; await f(0, o)");
  EXPECT_EQ(args.Value(1), R"({"f":null,"n":null,"ok":[1],"self":null})");
  EXPECT_EQ(args.NotDispatchable(1, "args"),
            "args.f is a function, args.n is NaN and args.self references args");
}

TEST(JoinClausesTest, JoinsWithCommasAndAFinalAnd) {
  EXPECT_EQ(joinClauses({}), "");
  EXPECT_EQ(joinClauses({"x"}), "x");
  EXPECT_EQ(joinClauses({"x", "y"}), "x and y");
  EXPECT_EQ(joinClauses({"x", "y", "z"}), "x, y and z");
}

TEST(KeyStepTest, BracketsKeysThatAreNotIdentifiers) {
  EXPECT_EQ(keyStep("name"), ".name");
  EXPECT_EQ(keyStep("_a1$"), "._a1$");
  EXPECT_EQ(keyStep(""), R"([""])");
  EXPECT_EQ(keyStep("9lives"), R"(["9lives"])");
  EXPECT_EQ(keyStep("a-b"), R"(["a-b"])");
  EXPECT_EQ(keyStep("tab\there"), R"(["tab\there"])");
  EXPECT_EQ(keyStep("é"), R"(["é"])");
  EXPECT_EQ(keyStep("\x01"), R"(["\x01"])");
}

}  // namespace
}  // namespace qov::sandbox
