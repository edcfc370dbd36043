#include "sandbox/json_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "sandbox/testing.h"

namespace qov::sandbox {
namespace {

using testing::ExportScript;

// Dates are written in local time; the tests fix the zone.
class JsonFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  static std::string json(std::string_view source, JsonOptions options = {}) {
    vm::Exported value = ExportScript(source);
    auto text = WriteJson(value.Root(), options);
    return text ? *text : "error: " + text.error().Message();
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST(FormatNumberTest, WritesNumbersAsECMAScriptDoes) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNumber(c.value), c.want) << c.want;
}

TEST(AppendJsonStringTest, EscapesWhatTheSandboxFormEscapes) {
  struct Case {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tline\nreturn\r", R"("tab\tline\nreturn\r")"},
      {std::string_view("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"back\\slash", R"("back\\slash")"},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"é ✓ 😀", "\"é ✓ 😀\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(JsonFormTest, WritesScriptValuesInTheSandboxForm) {
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"({b: 1, a: '<', B: [true, null, undefined]})",
       R"({"B":[true,null,null],"a":"\u003c","b":1})"},
      {"({'\u00e9': 1, z: 2, '10': 3, '9': 4})", "{\"10\":3,\"9\":4,\"z\":2,\"é\":1}"},
      {"[1, 2.5, -0, 1e21, 2 ** 40]", "[1,2.5,0,1e+21,1099511627776]"},
      {"new Date(1500)", R"("1970-01-01T00:00:01.5Z")"},
      {"new Date(Date.UTC(2024, 1, 29, 12, 30))", R"("2024-02-29T12:30:00Z")"},
      {"2n ** 70n", "1180591620717411303424"},
      {"-5n", "-5"},
      {"new Map([['k', 1], [2, {x: 'y'}]])", R"([["k",1],[2,{"x":"y"}]])"},
      {"new Float32Array([0.1, 1.5])", "[0.1,1.5]"},
      {"new Int8Array([-1, 2])", "[-1,2]"},
      {"new BigInt64Array([-(2n ** 63n)])", "[-9223372036854775808]"},
      {"new Uint8Array(0)", "[]"},
      {"var o = {v: 1}; ({a: o, b: o})", R"({"a":{"v":1},"b":{"v":1}})"},
      {"new Number(4)", "4"},
      {"Object.create(null)", "{}"},
      {"new Error('x')", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.source), c.want) << c.source;
}

TEST_F(JsonFormTest, StrictWritingRefusesWhatJsonCannotHold) {
  struct Case {
    const char* source;
    const char* strict;
    const char* lenient;
  } cases[] = {
      {"({n: NaN})", "error: json: unsupported value: NaN", R"({"n":null})"},
      {"[Infinity, -Infinity]", "error: json: unsupported value: +Inf", "[null,null]"},
      {"new Float64Array([1, NaN])", "error: json: unsupported value: NaN", "[1,null]"},
      {"({f() {}})", "error: json: unsupported value: a function", R"({"f":null})"},
      {"[new Proxy({}, {})]", "error: json: unsupported value: a Proxy", "[null]"},
      {"var a = {x: 1}; a.self = a; a", "error: json: unsupported value: encountered a cycle",
       R"({"self":null,"x":1})"},
      {"new Date(Date.UTC(-1, 0, 1))", "error: json: Date year outside of range [0,9999]", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json(c.source), c.strict) << c.source;
    EXPECT_EQ(json(c.source, {.lenient = true}), c.lenient) << c.source;
  }
}

TEST_F(JsonFormTest, StopsAtTheSizeLimitWithAPrefix) {
  vm::Exported value = ExportScript("['abcdef', 'ghijkl', 'é'.repeat(100)]");
  std::string out;
  base::Error err = AppendJson(out, value.Root(), {.max_bytes = 12});
  EXPECT_TRUE(base::Is(err, kErrJsonTooLarge));
  EXPECT_EQ(err.Message(), "json: output larger than 12 bytes");
  EXPECT_EQ(out, R"(["abcdef","g)");
  // A cut never splits a character.
  out.clear();
  (void)AppendJson(out, value.Root(), {.max_bytes = 23});
  EXPECT_EQ(out, "[\"abcdef\",\"ghijkl\",\"é");
}

TEST_F(JsonFormTest, RenderValueShowsWhatJsonCannot) {
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"({b: NaN, a: [1, 'x', null]})", "map[a:[1 x <nil>] b:NaN]"},
      {"({f() {}, inf: -Infinity})", "map[f:<a function> inf:-Inf]"},
      {"var a = [1]; a.push(a); a", "[1 <cycle>]"},
      {"new Map([[1, 2]])", "[[1 2]]"},
  };
  for (const Case& c : cases) {
    vm::Exported value = ExportScript(c.source);
    EXPECT_EQ(RenderValue(value.Root()), c.want) << c.source;
  }
}

}  // namespace
}  // namespace qov::sandbox
