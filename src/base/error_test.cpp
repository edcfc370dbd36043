#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qov::base {
namespace {

const Error kErrSentinel = Error::New("sentinel");

struct ToolCallError {
  std::string alias;
  int code;
  std::string Message() const { return fmt::format("tool call to {} failed ({})", alias, code); }
};

TEST(ErrorTest, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(Wrap(Error{}, "ctx"));  // nothing to wrap
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(ErrorTest, WrapKeepsIdentityAndBuildsText) {
  Error e = Wrapf(Wrap(kErrSentinel, "inner"), "outer {}", 7);
  EXPECT_EQ(e.Message(), "outer 7: inner: sentinel");
  EXPECT_TRUE(Is(e, kErrSentinel));
  EXPECT_FALSE(Is(e, Error::New("sentinel")));  // same text, other identity
  EXPECT_FALSE(Is(Error{}, kErrSentinel));
}

TEST(ErrorTest, TypedPayloadFoundThroughWraps) {
  Error e = Wrap(Error::Typed(ToolCallError{"echo", 3}, kErrSentinel), "dispatch");
  EXPECT_EQ(e.Message(), "dispatch: tool call to echo failed (3)");
  const ToolCallError* tc = As<ToolCallError>(e);
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(tc->alias, "echo");
  EXPECT_TRUE(Is(e, kErrSentinel));
  EXPECT_EQ(As<ErrnoPayload>(e), nullptr);
}

TEST(ErrorTest, JoinMatchesEachAndPutsTextsOnLines) {
  Error other = Error::New("other");
  Error j = Join({kErrSentinel, Error{}, Wrap(other, "w")});
  EXPECT_EQ(j.Message(), "sentinel\nw: other");
  EXPECT_TRUE(Is(j, kErrSentinel));
  EXPECT_TRUE(Is(j, other));
  EXPECT_FALSE(Join({Error{}, Error{}}));
  EXPECT_TRUE(Join({kErrSentinel}).SameAs(kErrSentinel));
}

TEST(ErrorTest, ErrnoTexts) {
  Error e = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_EQ(Errno(Wrap(e, "loading")), ENOENT);
  EXPECT_EQ(Errno(kErrSentinel), 0);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Errorf("odd value {}", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace qov::base
