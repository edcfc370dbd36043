#include "base/panic.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace qov::base {
namespace {

struct Opaque {};

TEST(PanicTest, CurrentExceptionTextNamesWhatWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string want;
  };
  const Case cases[] = {
      {"std exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"string", [] { throw std::string("a string"); }, "a string"},
      {"c string", [] { throw "a literal"; }, "a literal"},
      {"int", [] { throw 42; }, "exception of type int"},
      {"own type", [] { throw Opaque{}; },
       "exception of type qov::base::(anonymous namespace)::Opaque"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      c.thrower();
    } catch (...) {
      got = CurrentExceptionText();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(CurrentExceptionText(), "no exception");
}

TEST(PanicTest, StackTraceKeepsWholeFramesWithinTheLimit) {
  std::string full = StackTrace();
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(full.rfind("#0 ", 0), 0u) << full;
  EXPECT_EQ(full.back(), '\n');
  // The outermost frames are the C library's start-up.
  EXPECT_NE(full.find("libc.so"), std::string::npos) << full;

  std::string cut = StackTrace(120);
  EXPECT_LE(cut.size(), 120u);
  EXPECT_TRUE(cut.empty() || cut.back() == '\n') << cut;
  EXPECT_EQ(StackTrace(0), "");
}

// Not inlined, and not exported: a test binary exports none of its functions.
[[gnu::noinline]] std::string stackOfANamedFunction() {
  std::string s = StackTrace();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return s;
}

TEST(PanicTest, StackTraceNamesTheProgramsOwnFunctions) {
  const std::string stack = stackOfANamedFunction();
  // Named and demangled from the symbol table, with the offset into the function.
  EXPECT_NE(stack.find("(qov::base::(anonymous namespace)::stackOfANamedFunction()+0x"),
            std::string::npos)
      << stack;
  EXPECT_NE(stack.find("PanicTest_StackTraceNamesTheProgramsOwnFunctions_Test::TestBody()+0x"),
            std::string::npos)
      << stack;
}

}  // namespace
}  // namespace qov::base
