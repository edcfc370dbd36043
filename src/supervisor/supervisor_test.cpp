#include "supervisor/supervisor.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "supervisor/hooks.h"
#include "supervisor/testing.h"
#include "testing/base.h"

namespace qov::supervisor {
namespace {

using namespace std::chrono_literals;
using base::Error;
using testing::CapturedLog;
using testing::ScriptedService;
using testing::Serving;
using testing::Timeline;
using testing::UntilDone;
using Strings = std::vector<std::string>;

// Services started together run concurrently: their starts come in any order.
Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

Strings names(const Supervisor& sup) {
  Strings out;
  for (const auto& s : sup.Services()) out.push_back(s->String());
  return out;
}

// Short intervals so that a pause or a stop time-out passes within the test.
Policy shortPolicy() {
  Policy p;
  p.failure_backoff = 100ms;
  p.stop_timeout = 100ms;
  return p;
}

TEST(SupervisorTest, StartsInOrderTakesLateAddsAndStopsEverythingWithTheContext) {
  Timeline tl;
  Supervisor sup("qov", shortPolicy(), tl.Hook());
  for (const char* name : {"a", "b", "c"})
    sup.Add(
        std::make_shared<ScriptedService>(name, tl, [](auto& ctx, int) { return UntilDone(ctx); }));
  Serving serving(sup);
  ASSERT_TRUE(tl.WaitFor("start a 1") && tl.WaitFor("start b 1") && tl.WaitFor("start c 1"));
  sup.Add(
      std::make_shared<ScriptedService>("late", tl, [](auto& ctx, int) { return UntilDone(ctx); }));
  ASSERT_TRUE(tl.WaitFor("start late 1"));
  EXPECT_EQ(names(sup), (Strings{"a", "b", "c", "late"}));
  auto [ended, end] = base::WithCancel(base::Context());
  end();
  Error second = sup.Serve(ended);
  EXPECT_TRUE(second && !base::Is(second, base::kErrCanceled)) << "a second Serve refuses to run";

  Error served = serving.Stop();
  EXPECT_TRUE(base::Is(served, base::kErrCanceled)) << served.Message();
  // Ending with the supervisor's own context is no failure: nothing is reported.
  EXPECT_EQ(sorted(tl.Entries()), (Strings{"start a 1", "start b 1", "start c 1", "start late 1"}));
  EXPECT_TRUE(sup.Services().empty());
}

TEST(SupervisorTest, SixFailuresInABurstPauseRestartsUntilTheBackoffEnds) {
  Timeline tl;
  CapturedLog log;
  Supervisor sup("qov", shortPolicy(), tl.Hook(SupervisorEventHook(log.logger)));
  sup.Add(std::make_shared<ScriptedService>("flaky", tl, [](auto& ctx, int run) -> Error {
    if (run <= 6) return base::Errorf("boom {}", run);
    return UntilDone(ctx);
  }));
  Serving serving(sup);
  ASSERT_TRUE(tl.WaitFor("start flaky 7"));
  (void)serving.Stop();
  Strings want;
  for (int run = 1; run <= 5; ++run) {
    want.push_back(fmt::format("start flaky {}", run));
    want.push_back(fmt::format("terminated flaky: boom {}", run));
  }
  // The sixth failure takes the count above 5: the pause is raised before the failure
  // is reported, and the next start waits for its end.
  Strings tail{"start flaky 6", "backoff", "terminated flaky: boom 6", "resume", "start flaky 7"};
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(tl.Entries(), want);
  EXPECT_TRUE(log.Contains("level=DEBUG msg=\"supervisor backoff\"\n")) << log.Text();
  EXPECT_TRUE(
      log.Contains("level=WARN msg=\"service terminated\" service=flaky error=\"boom 6\"\n"))
      << log.Text();
}

TEST(SupervisorTest, FailuresOneHalfLifeApartNeverBackOff) {
  Timeline tl;
  Policy p = shortPolicy();
  p.failure_decay = 20ms;
  Supervisor sup("qov", p, tl.Hook());
  sup.Add(std::make_shared<ScriptedService>("slow", tl, [](auto& ctx, int run) -> Error {
    if (run > 10) return UntilDone(ctx);
    if (Error err = base::Sleep(ctx, 20ms)) return err;
    return base::Errorf("boom {}", run);
  }));
  Serving serving(sup);
  ASSERT_TRUE(tl.WaitFor("start slow 11"));
  (void)serving.Stop();
  // Each failure finds the count halved at least once: it stays below 2.
  EXPECT_FALSE(tl.Has("backoff"));
  EXPECT_TRUE(tl.Has("terminated slow: boom 10"));
}

TEST(SupervisorTest, APanicIsReportedWithItsStackAndTheServiceRestarted) {
  Timeline tl;
  CapturedLog log;
  std::string stack;
  Supervisor sup("qov", shortPolicy(), tl.Hook([&](const Event& ev) {
    if (ev.kind == Event::Kind::kPanicked) stack = ev.stack;
    SupervisorEventHook(log.logger)(ev);
  }));
  sup.Add(std::make_shared<ScriptedService>("fragile", tl, [](auto& ctx, int run) -> Error {
    if (run == 1) throw std::runtime_error("kaboom");
    return UntilDone(ctx);
  }));
  Serving serving(sup);
  ASSERT_TRUE(tl.WaitFor("start fragile 2"));
  (void)serving.Stop();
  EXPECT_EQ(tl.Entries(),
            (Strings{"start fragile 1", "panicked fragile: kaboom", "start fragile 2"}));
  EXPECT_FALSE(stack.empty());
  EXPECT_LE(stack.size(), kMaxPanicStackBytes);
  EXPECT_TRUE(log.Contains("level=ERROR msg=\"service panicked\" service=fragile panic=kaboom\n"))
      << log.Text();
}

TEST(SupervisorTest, NoErrorAndAServicesOwnCancellationAreFailures) {
  Timeline tl;
  CapturedLog log;
  Error reported;
  Supervisor sup("qov", shortPolicy(), tl.Hook([&](const Event& ev) {
    if (ev.kind == Event::Kind::kTerminated) reported = ev.error;
    SupervisorEventHook(log.logger)(ev);
  }));
  sup.Add(std::make_shared<ScriptedService>("odd", tl, [](auto& ctx, int run) -> Error {
    if (run == 1) return {};
    if (run == 2) {
      auto [own, cancel] = base::WithTimeout(ctx, 1ms);
      own.Wait();
      return own.Err();
    }
    return UntilDone(ctx);
  }));
  Serving serving(sup);
  ASSERT_TRUE(tl.WaitFor("start odd 3"));
  (void)serving.Stop();
  EXPECT_TRUE(log.Contains("level=WARN msg=\"service terminated\" service=odd error=<nil>\n"))
      << log.Text();
  EXPECT_TRUE(base::Is(reported, base::kErrDeadlineExceeded)) << reported.Message();
  EXPECT_NE(reported.Message(), base::kErrDeadlineExceeded.Message()) << "noted as a restart";
}

TEST(SupervisorTest, DoNotRestartRemovesTheServiceSilently) {
  Timeline tl;
  CapturedLog log;
  auto gone = std::make_shared<base::Signal>();
  Supervisor sup("servers", shortPolicy(), tl.Hook(SupervisorEventHook(log.logger)));
  sup.Add(std::make_shared<ScriptedService>(
      "ServerService(weather)", tl,
      [](auto&, int) { return base::Wrap(kErrDoNotRestart, "server stopped"); }, gone));
  Serving serving(sup);
  // The supervisor lets go of the service once it has decided not to restart it.
  auto [bounded, cancel] = base::WithTimeout(base::Context(), 10s);
  ASSERT_FALSE(gone->Wait(bounded));
  EXPECT_TRUE(sup.Services().empty());
  (void)serving.Stop();
  EXPECT_EQ(tl.Entries(), (Strings{"start ServerService(weather) 1"}));
  EXPECT_EQ(log.Text(), "");
}

TEST(SupervisorTest, RemoveCancelsWithoutWaitingAndLeavesAStuckServiceBehind) {
  Timeline tl;
  CapturedLog log;
  Supervisor sup("servers", shortPolicy(), tl.Hook(SupervisorEventHook(log.logger)));
  auto release = std::make_shared<base::Signal>();
  auto removed_gone = std::make_shared<base::Signal>();
  ServiceToken polite = sup.Add(std::make_shared<ScriptedService>(
      "polite", tl, [](auto& ctx, int) { return UntilDone(ctx); }, removed_gone));
  ServiceToken stuck =
      sup.Add(std::make_shared<ScriptedService>("stuck", tl, [release](auto&, int) {
        (void)release->Wait(base::Context());  // ignores its context
        return Error{};
      }));
  sup.Add(std::make_shared<ScriptedService>("bystander", tl,
                                            [](auto& ctx, int) { return UntilDone(ctx); }));
  Serving serving(sup);
  ASSERT_TRUE(tl.WaitFor("start polite 1") && tl.WaitFor("start stuck 1") &&
              tl.WaitFor("start bystander 1"));

  EXPECT_FALSE(sup.Remove(polite));
  auto [bounded, cancel] = base::WithTimeout(base::Context(), 10s);
  ASSERT_FALSE(removed_gone->Wait(bounded)) << "a removed service is let go, not restarted";

  EXPECT_FALSE(sup.Remove(stuck));  // returns while the service keeps running
  ASSERT_TRUE(tl.WaitFor("stop timeout stuck"));
  EXPECT_EQ(sup.UnstoppedServiceReport(), Strings{"stuck"});
  EXPECT_TRUE(base::Is(sup.Remove(stuck), kErrServiceNotFound));
  EXPECT_EQ(names(sup), Strings{"bystander"});

  release->Close();
  EXPECT_TRUE(base::Is(serving.Stop(), base::kErrCanceled));
  EXPECT_EQ(sorted(tl.Entries()), (Strings{"start bystander 1", "start polite 1", "start stuck 1",
                                           "stop timeout stuck"}));
  EXPECT_TRUE(log.Contains("level=WARN msg=\"service stop timeout\" service=stuck\n"))
      << log.Text();
}

// Parked runs hold no thread and go on until their context ends; then their on_done
// ends them under the same stop rules as any run: a removed one is let go once it has
// run, one whose on_done does not return in time is left behind.
TEST(SupervisorTest, ParkedRunsHoldNoThreadUntilStoppedAndThenEndThroughOnDone) {
  Timeline tl;
  CapturedLog log;
  Supervisor sup("qov", shortPolicy(), tl.Hook(SupervisorEventHook(log.logger)));
  const int before = base::testing::ProcessThreads();
  auto quiet_gone = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  std::vector<ServiceToken> quiet;
  for (int i = 0; i < 8; ++i)
    quiet.push_back(sup.Add(std::make_shared<ScriptedService>(
        fmt::format("quiet{}", i), tl,
        [](auto& ctx, int) { return Park([ctx] { return ctx.Err(); }); },
        i == 0 ? quiet_gone : nullptr)));
  ServiceToken slow = sup.Add(std::make_shared<ScriptedService>("slow", tl, [release](auto&, int) {
    return Park([release] {
      (void)release->Wait(base::Context());  // a clean-up that takes its time
      return Error{};
    });
  }));
  Serving serving(sup);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tl.WaitFor(fmt::format("start quiet{} 1", i)));
  ASSERT_TRUE(tl.WaitFor("start slow 1"));
  // Only the supervisor's own loop is left, once every run has parked.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (base::testing::ProcessThreads() > before + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_LE(base::testing::ProcessThreads(), before + 1) << "nine parked runs";
  EXPECT_EQ(tl.Entries().size(), 9u) << "a parked run ended before its context did";

  EXPECT_FALSE(sup.Remove(quiet[0]));
  ASSERT_FALSE(quiet_gone->Wait(base::WithTimeout(base::Context(), 10s).ctx))
      << "a removed parked run was never let go";
  EXPECT_FALSE(sup.Remove(slow));
  ASSERT_TRUE(tl.WaitFor("stop timeout slow"));
  EXPECT_EQ(sup.UnstoppedServiceReport(), Strings{"slow"});
  release->Close();
  EXPECT_TRUE(base::Is(serving.Stop(), base::kErrCanceled));
  EXPECT_TRUE(sup.Services().empty());
  EXPECT_EQ(log.Text().find("service terminated"), std::string::npos) << log.Text();
}

TEST(SupervisorTest, AServiceIgnoringTheStopIsLeftBehindAndServeReturns) {
  Timeline tl;
  CapturedLog log;
  auto release = std::make_shared<base::Signal>();
  {
    Supervisor sup("qov", shortPolicy(), tl.Hook(SupervisorEventHook(log.logger)));
    sup.Add(std::make_shared<ScriptedService>("deaf", tl, [release](auto&, int) {
      (void)release->Wait(base::Context());
      return Error{};
    }));
    sup.Add(std::make_shared<ScriptedService>("calm", tl,
                                              [](auto& ctx, int) { return UntilDone(ctx); }));
    Serving serving(sup);
    ASSERT_TRUE(tl.WaitFor("start deaf 1") && tl.WaitFor("start calm 1"));
    EXPECT_TRUE(base::Is(serving.Stop(), base::kErrCanceled));
    EXPECT_EQ(sorted(tl.Entries()), (Strings{"start calm 1", "start deaf 1", "stop timeout deaf"}));
    EXPECT_EQ(sup.UnstoppedServiceReport(), Strings{"deaf"});
    EXPECT_EQ(log.Text().find("service terminated"), std::string::npos) << log.Text();
    EXPECT_TRUE(log.Contains("level=WARN msg=\"service stop timeout\" service=deaf\n"))
        << log.Text();
    release->Close();  // the supervisor joins the thread or lets it finish on its own
  }
}

}  // namespace
}  // namespace qov::supervisor
