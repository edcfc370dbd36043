/*
 * Drives runWith through whole runs with a fake component graph, and safeCleanup on its own, then
 * checks exit codes, process messages and log text. graphWith supplies a builder whose root is a
 * fakeRoot, so a test picks how serving ends and what the cleanup does. The fixture keeps
 * configuration, data and log in a temporary directory, and logText reads the log back after
 * runWith has returned. The pruner handed in always fails, so a run that exits 0 also shows that
 * this failure is not fatal.
 */
#include "app/run.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/signals.h"
#include "testing/base.h"

#include "base/writer.h"

namespace qov::app {
namespace {

using base::Error;
using namespace std::chrono_literals;

// A root that serves until the context ends, or fails at once when told to.
class fakeRoot final : public supervisor::Service {
 public:
  explicit fakeRoot(Error fail) : fail_(std::move(fail)) {}
  std::string String() const override { return "qov"; }
  Error Serve(const base::Context& ctx) override {
    // A default-constructed Error tests false, so passing {} to graphWith means "serve until
    // cancelled".
    if (fail_) return fail_;
    ctx.Wait();
    // Returns the context's error, not success. The tests expect exit code 0 for it, so runWith
    // has to tell a cancelled root from a failed one.
    return ctx.Err();
  }

 private:
  Error fail_;
};

class failingPruner final : public SavingsPruner {
 public:
  Error Prune(const std::string& dir) override {
    // Records the directory before failing, so a test can check both which store was pruned and
    // how the failure is reported.
    seen = dir;
    return Error::New("disk on fire");
  }
  std::string seen;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is shared by the whole process, so TearDown removes both variables before
    // another test can see them.
    setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }

  // Runs with the output captured and the log written to a file under the sandbox.
  int run(const base::Context& ctx, GraphBuilder builder, SavingsPruner& pruner) {
    // The value must have the key's exact type, shared_ptr<base::Writer>, hence the explicit
    // conversion from the StringWriter pointer. The fixture keeps its own reference to read the
    // text later.
    base::Context with_out = ctx.WithValue(kProcessOutputKey, std::shared_ptr<base::Writer>(out_))
                                 .WithValue(kSavingsDirKey, dir_ + "/savings");
    return runWith(
        with_out,
        {"--log-stderr=false", "--log-file", dir_ + "/q.log", "--working-directory", dir_}, builder,
        pruner);
  }
  std::string logText() {
    // A log that cannot be opened yields empty text, and the null handle is neither read nor
    // closed.
    FILE* f = fopen((dir_ + "/q.log").c_str(), "r");
    std::string s;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    if (f) fclose(f);
    return s;
  }

  base::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are constructed in
  // declaration order.
  const std::string dir_ = tmp_.Path();
  std::shared_ptr<base::StringWriter> out_ = std::make_shared<base::StringWriter>();
};

GraphBuilder graphWith(Error serve_error, std::function<Error()> cleanup, GraphInputs* seen) {
  // Captures by copy because the builder runs after graphWith has returned. Only the pointer
  // `seen` is copied, so the GraphInputs it points to must outlive the run; null means the inputs
  // are not wanted.
  return [=](const base::Context&, const GraphInputs& in) -> base::Result<AppGraph> {
    if (seen) *seen = in;
    return AppGraph{std::make_unique<fakeRoot>(serve_error), cleanup};
  };
}

TEST_F(RunTest, CancelledRunExitsZeroAndCleanupPanicIsLogged) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  failingPruner pruner;
  GraphInputs seen;
  // Cancels from a second thread, since run blocks this one until the root stops. The pause gives
  // start-up time to reach the waiting root. `c = cancel` copies the function out of the
  // structured binding.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  int code = run(ctx,
                 graphWith(
                     {}, []() -> Error { throw std::runtime_error("boom"); }, &seen),
                 pruner);
  stopper.join();
  // Neither the failed prune nor the exception thrown by the cleanup changes the exit code; both
  // show up only as the warnings checked below.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out_->Text(), "running\n");
  EXPECT_EQ(seen.working_dir, dir_);
  EXPECT_EQ(seen.savings_dir, dir_ + "/savings");
  EXPECT_EQ(pruner.seen, dir_ + "/savings");
  EXPECT_FALSE(seen.view_mode);
  std::string log = logText();
  EXPECT_NE(log.find("level=WARN msg=\"savings store retention failed; startup continues\" "
                     "component=savings error=\"disk on fire\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=WARN msg=\"shutdown cleanup error\" error=\"cleanup panic: boom\""),
            std::string::npos)
      << log;
  // Offsets in the log text stand for time here: the later record must be found further along.
  size_t initiated = log.find("msg=\"shutdown initiated\"");
  size_t complete = log.find("msg=\"shutdown complete\" duration=");
  ASSERT_NE(initiated, std::string::npos);
  EXPECT_GT(complete, initiated);
}

// An error from the root that is not a cancellation gives exit code 1 and a "fatal: " line after
// "running". The context is never cancelled, so the end of the root alone has to set off the
// shutdown.
TEST_F(RunTest, SupervisionErrorIsFatal) {
  failingPruner pruner;
  int code = run(base::Context(),
                 graphWith(
                     Error::New("tree broke"), [] { return Error{}; }, nullptr),
                 pruner);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out_->Text(), "running\nfatal: tree broke\n");
  std::string log = logText();
  // Shutdown still runs: initiated here, as no signal came.
  EXPECT_NE(log.find("msg=\"shutdown initiated\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"shutdown complete\""), std::string::npos);
}

// When the builder fails there is no root to serve and no cleanup to call, so the output has the
// "startup: " line without "running", and the log never mentions a shutdown.
TEST_F(RunTest, GraphFailureEndsStartupWithoutShutdown) {
  failingPruner pruner;
  GraphBuilder failing = [](const base::Context&, const GraphInputs&) -> base::Result<AppGraph> {
    return base::Fail(Error::New("opening listener: address in use"));
  };
  EXPECT_EQ(run(base::Context(), failing, pruner), 1);
  EXPECT_EQ(out_->Text(), "startup: opening listener: address in use\n");
  EXPECT_EQ(logText().find("shutdown"), std::string::npos);
}

// Runs twice with the same ended context and the same arguments apart from the place of "view". As
// the last argument it is accepted, with exit code 0, but leaves view_mode false; the second run
// overwrites `seen`.
TEST_F(RunTest, ViewModeOnlyAsFirstArgument) {
  failingPruner pruner;
  GraphInputs seen;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();  // serve returns at once
  base::Context c = ctx.WithValue(kProcessOutputKey, std::shared_ptr<base::Writer>(out_));
  EXPECT_EQ(runWith(c, {"view", "--log-stderr=false", "--working-directory", dir_},
                    graphWith(
                        {}, [] { return Error{}; }, &seen),
                    pruner),
            0);
  EXPECT_TRUE(seen.view_mode);
  EXPECT_EQ(runWith(c, {"--log-stderr=false", "--working-directory", dir_, "view"},
                    graphWith(
                        {}, [] { return Error{}; }, &seen),
                    pruner),
            0);
  EXPECT_FALSE(seen.view_mode);
}

TEST_F(RunTest, AParentThatCannotBeWatchedIsNotedAtDebugLevel) {
  failingPruner pruner;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // Puts the error into the context under the key SignalContext uses, so no real pidfd_open has to
  // fail.
  base::Context c =
      ctx.WithValue(kProcessOutputKey, std::shared_ptr<base::Writer>(out_))
          .WithValue(kParentWatchErrorKey, Error::New("pidfd_open of parent 7: not implemented"));
  // The record is written at debug level, so the run must ask for that level to find it in the
  // file.
  EXPECT_EQ(runWith(c,
                    {"--log-stderr=false", "--log-level", "debug", "--log-file", dir_ + "/q.log",
                     "--working-directory", dir_},
                    graphWith(
                        {}, [] { return Error{}; }, nullptr),
                    pruner),
            0);
  EXPECT_NE(logText().find("level=DEBUG msg=\"parent process not watched\" "
                           "error=\"pidfd_open of parent 7: not implemented\""),
            std::string::npos)
      << logText();
}

TEST(SafeCleanupTest, PassesErrorsAndCatchesPanics) {
  EXPECT_FALSE(safeCleanup([] { return Error{}; }));
  Error closed = Error::New("closing listener");
  // SameAs checks that the cleanup's own error comes back, not one wrapped or rebuilt from its
  // text.
  EXPECT_TRUE(safeCleanup([&] { return closed; }).SameAs(closed));
  // Throws an int, which is no std::exception and has no what(), so catching std::exception alone
  // would let it escape.
  Error panic = safeCleanup([]() -> Error { throw 42; });
  EXPECT_TRUE(base::Is(panic, kErrCleanupPanic));
}

}  // namespace
}  // namespace qov::app
