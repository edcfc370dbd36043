/*
 * Drives `Do` with counting operations to pin down the attempt limit, the single run for unblocked
 * errors and the joined error of an ended context, then checks the error texts of ReadFile and
 * Rename.
 */
#include "fsretry/fsretry.h"

#include <gtest/gtest.h>

namespace qov::fsretry {
namespace {

using base::Error;
using namespace std::chrono_literals;

TEST(FsretryTest, RetriesOnlyBlockedErrorsUpToTheLimit) {
  int calls = 0;
  Error busy = Error::New("busy");
  Error err = Do(
      base::Context(),
      [&] {
        ++calls;
        return busy;
      },
      [](const Error&) { return true; });
  EXPECT_TRUE(err.SameAs(busy));
  EXPECT_EQ(calls, kAttempts);

  calls = 0;
  err = Do(
      base::Context(),
      [&] {
        ++calls;
        return busy;
      },
      Blocked);
  EXPECT_EQ(calls, 1);

  calls = 0;
  // Fails on calls one and two and succeeds on the third, so the loop must stop there.
  err = Do(
      base::Context(), [&] { return ++calls < 3 ? busy : Error{}; },
      [](const Error&) { return true; });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 3);
}

TEST(FsretryTest, ContextEndingDuringWaitJoinsErrors) {
  // Ten attempts would wait 9 × 20 = 180 ms, so a 30 ms deadline falls inside a wait, normally the
  // second.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30ms);
  Error busy = Error::New("busy");
  Error err = Do(
      ctx, [&] { return busy; }, [](const Error&) { return true; });
  EXPECT_TRUE(base::Is(err, busy));
  EXPECT_TRUE(base::Is(err, base::kErrDeadlineExceeded));
  EXPECT_EQ(err.Message(), "busy\ncontext deadline exceeded");
}

TEST(FsretryTest, ReadFileMissingFailsOnce) {
  auto r = ReadFile(base::Context(), "/nonexistent/qov-file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open /nonexistent/qov-file: no such file or directory");
  Error err = Rename(base::Context(), "/nonexistent/a", "/nonexistent/b");
  EXPECT_EQ(err.Message(), "rename /nonexistent/a /nonexistent/b: no such file or directory");
}

}  // namespace
}  // namespace qov::fsretry
