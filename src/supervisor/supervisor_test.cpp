/*
 * Runs a real Supervisor against scripted services and checks restarts, back-off, removal, parking
 * and stop time-outs. A script is a callable given the run's context and its run number, counted
 * from 1, so one lambda can fail on early runs and settle on a later one. Service starts and
 * supervisor events land in one Timeline as short texts such as "start a 1"; tests wait for an
 * entry before the next step, then compare the whole list. Serving runs Serve in the background,
 * and its Stop hands back what Serve returned. Signals hold a service at a chosen point or show
 * that it was let go.
 */
#include "supervisor/supervisor.h"

#include <algorithm>
#include <atomic>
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
  // The vector came in by value, so sorting leaves the caller's list as it was.
  std::sort(v.begin(), v.end());
  return v;
}

// Services() lists in the order added, so the result can be compared directly, without sorting,
// even though the services start concurrently.
Strings names(const Supervisor& sup) {
  Strings out;
  for (const auto& s : sup.Services()) out.push_back(s->String());
  return out;
}

// Short intervals so that a pause or a stop time-out passes within the test.
Policy shortPolicy() {
  // The half-life of 30 s and the threshold of 5 keep their defaults, so failures within a few
  // milliseconds of each other hardly decay and add up almost as whole numbers.
  Policy p;
  p.failure_backoff = 100ms;
  p.stop_timeout = 100ms;
  return p;
}

TEST(SupervisorTest, StartsInOrderTakesLateAddsAndStopsEverythingWithTheContext) {
  // Declared before the supervisor and so destroyed after it: the event hook and the services
  // write to the timeline.
  Timeline tl;
  Supervisor sup("qov", shortPolicy(), tl.Hook());
  for (const char* name : {"a", "b", "c"})
    sup.Add(
        std::make_shared<ScriptedService>(name, tl, [](auto& ctx, int) { return UntilDone(ctx); }));
  Serving serving(sup);
  // Each start is recorded on the service's own thread, so the test has to wait for the entries
  // before it relies on them.
  ASSERT_TRUE(tl.WaitFor("start a 1") && tl.WaitFor("start b 1") && tl.WaitFor("start c 1"));
  sup.Add(
      std::make_shared<ScriptedService>("late", tl, [](auto& ctx, int) { return UntilDone(ctx); }));
  ASSERT_TRUE(tl.WaitFor("start late 1"));
  EXPECT_EQ(names(sup), (Strings{"a", "b", "c", "late"}));
  // The second Serve gets a context that has already ended. Were it wrongly accepted, it would
  // stop at once and return kErrCanceled instead of hanging the test, so any other error proves
  // that it was refused.
  auto [ended, end] = base::WithCancel(base::Context());
  end();
  Error second = sup.Serve(ended);
  EXPECT_TRUE(second && !base::Is(second, base::kErrCanceled)) << "a second Serve refuses to run";

  // Stop ends the context given to Serve and returns Serve's result, which has to be that
  // context's own error.
  Error served = serving.Stop();
  EXPECT_TRUE(base::Is(served, base::kErrCanceled)) << served.Message();
  // Ending with the supervisor's own context is no failure: nothing is reported.
  EXPECT_EQ(sorted(tl.Entries()), (Strings{"start a 1", "start b 1", "start c 1", "start late 1"}));
  // Stopping unregisters every service, so a later Serve would start with none of them.
  EXPECT_TRUE(sup.Services().empty());
}

// With a half-life of 30 s a fast burst counts up to just under 5 at the fifth failure, which is
// not above the threshold. The sixth brings it to just under 6, which is, and restarts pause.
TEST(SupervisorTest, SixFailuresInABurstPauseRestartsUntilTheBackoffEnds) {
  Timeline tl;
  CapturedLog log;
  Supervisor sup("qov", shortPolicy(), tl.Hook(SupervisorEventHook(log.logger)));
  sup.Add(std::make_shared<ScriptedService>("flaky", tl, [](auto& ctx, int run) -> Error {
    // Runs 1 to 6 fail at once and run 7 stays up, so the list of entries ends at a known point.
    if (run <= 6) return base::Errorf("boom {}", run);
    return UntilDone(ctx);
  }));
  Serving serving(sup);
  // Run 7 cannot start before the pause ends, which takes 100 ms plus a random extra of up to 50
  // ms.
  ASSERT_TRUE(tl.WaitFor("start flaky 7"));
  (void)serving.Stop();
  Strings want;
  // Below the threshold each failure is reported before the next run starts, so starts and
  // terminations strictly alternate for runs 1 to 5.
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

// With a half-life of 20 ms and at least 20 ms between failures, the count after each is at most
// 1, 1.5, 1.75, 1.875 and so on, approaching 2. Without the decay the sixth of the ten failures
// would exceed the threshold of 5.
TEST(SupervisorTest, FailuresOneHalfLifeApartNeverBackOff) {
  Timeline tl;
  Policy p = shortPolicy();
  p.failure_decay = 20ms;
  Supervisor sup("qov", p, tl.Hook());
  sup.Add(std::make_shared<ScriptedService>("slow", tl, [](auto& ctx, int run) -> Error {
    if (run > 10) return UntilDone(ctx);
    // The sleep sets a minimum distance between failures. A slow machine only lengthens it, which
    // lowers the count further, so the test does not depend on exact timing.
    if (Error err = base::Sleep(ctx, 20ms)) return err;
    return base::Errorf("boom {}", run);
  }));
  Serving serving(sup);
  ASSERT_TRUE(tl.WaitFor("start slow 11"));
  (void)serving.Stop();
  // Each failure finds the count halved at least once: it stays below 2.
  EXPECT_FALSE(tl.Has("backoff"));
  // Shows that all ten failures did happen, so the missing back-off is not due to too few of them.
  EXPECT_TRUE(tl.Has("terminated slow: boom 10"));
}

TEST(SupervisorTest, APanicIsReportedWithItsStackAndTheServiceRestarted) {
  Timeline tl;
  CapturedLog log;
  // Written by the hook on the thread that runs Serve and read only after Stop has returned, when
  // Serve is over, so it needs no lock.
  std::string stack;
  Supervisor sup("qov", shortPolicy(), tl.Hook([&](const Event& ev) {
    if (ev.kind == Event::Kind::kPanicked) stack = ev.stack;
    SupervisorEventHook(log.logger)(ev);
  }));
  sup.Add(std::make_shared<ScriptedService>("fragile", tl, [](auto& ctx, int run) -> Error {
    // The exception leaves the service function; the supervisor has to catch it on the service's
    // thread, since one escaping a std::thread would terminate the process.
    if (run == 1) throw std::runtime_error("kaboom");
    return UntilDone(ctx);
  }));
  Serving serving(sup);
  ASSERT_TRUE(tl.WaitFor("start fragile 2"));
  (void)serving.Stop();
  // The panic is reported before the restart, and the stop that ends run 2 adds no entry.
  EXPECT_EQ(tl.Entries(),
            (Strings{"start fragile 1", "panicked fragile: kaboom", "start fragile 2"}));
  EXPECT_FALSE(stack.empty());
  EXPECT_LE(stack.size(), kMaxPanicStackBytes);
  EXPECT_TRUE(log.Contains("level=ERROR msg=\"service panicked\" service=fragile panic=kaboom\n"))
      << log.Text();
}

// What counts is whether the supervisor is stopping, not the kind of error: a plain return and a
// context error of the service's own making both lead to a restart.
TEST(SupervisorTest, NoErrorAndAServicesOwnCancellationAreFailures) {
  Timeline tl;
  CapturedLog log;
  // Overwritten by each termination. Run 1 leaves it empty and run 2 sets the deadline error; the
  // stop of run 3 is not reported, so run 2's error is what the checks below see.
  Error reported;
  Supervisor sup("qov", shortPolicy(), tl.Hook([&](const Event& ev) {
    if (ev.kind == Event::Kind::kTerminated) reported = ev.error;
    SupervisorEventHook(log.logger)(ev);
  }));
  sup.Add(std::make_shared<ScriptedService>("odd", tl, [](auto& ctx, int run) -> Error {
    if (run == 1) return {};
    if (run == 2) {
      // Only this derived context runs out, after 1 ms. The one the supervisor gave is still live,
      // so the error returned is a failure and not a stop.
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
  // The error still matches kErrDeadlineExceeded through Is, but its text differs, so the
  // supervisor must have wrapped it before reporting.
  EXPECT_NE(reported.Message(), base::kErrDeadlineExceeded.Message()) << "noted as a restart";
}

TEST(SupervisorTest, DoNotRestartRemovesTheServiceSilently) {
  Timeline tl;
  CapturedLog log;
  // Handed to the service to show when it is let go. The test keeps no pointer of its own to the
  // service, which would hold it alive and make the wait below fail.
  auto gone = std::make_shared<base::Signal>();
  Supervisor sup("servers", shortPolicy(), tl.Hook(SupervisorEventHook(log.logger)));
  // The script returns kErrDoNotRestart wrapped in another message, so the supervisor has to look
  // through the wrapping to recognise it.
  sup.Add(std::make_shared<ScriptedService>(
      "ServerService(weather)", tl,
      [](auto&, int) { return base::Wrap(kErrDoNotRestart, "server stopped"); }, gone));
  Serving serving(sup);
  // The supervisor lets go of the service once it has decided not to restart it.
  auto [bounded, cancel] = base::WithTimeout(base::Context(), 10s);
  // Wait returns no error when the signal closed, and an error when the ten seconds ran out first;
  // a service that is kept fails the test instead of hanging it.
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
  // Holds the stuck service in its run until the test closes it. The script captures the shared
  // pointer by copy, so the signal lives as long as the service may wait on it.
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

  // An empty Error means success, hence EXPECT_FALSE.
  EXPECT_FALSE(sup.Remove(polite));
  auto [bounded, cancel] = base::WithTimeout(base::Context(), 10s);
  ASSERT_FALSE(removed_gone->Wait(bounded)) << "a removed service is let go, not restarted";

  EXPECT_FALSE(sup.Remove(stuck));  // returns while the service keeps running
  // Appears once the stuck run has overstayed the stop time-out of 100 ms counted from its
  // removal.
  ASSERT_TRUE(tl.WaitFor("stop timeout stuck"));
  EXPECT_EQ(sup.UnstoppedServiceReport(), Strings{"stuck"});
  // Remove unregisters at once, so the token names nothing any more even though the service's
  // thread is still running.
  EXPECT_TRUE(base::Is(sup.Remove(stuck), kErrServiceNotFound));
  EXPECT_EQ(names(sup), Strings{"bystander"});

  // Closed before Stop so that the left-behind run can return and its thread can be joined. Its
  // late return adds no entry, as the list below shows.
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
  // The baseline is taken before Serve starts, so the loop's own thread accounts for the one extra
  // allowed below.
  const int before = base::testing::ProcessThreads();
  auto quiet_gone = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  std::vector<ServiceToken> quiet;
  // Only the first service gets a gone signal, because it is the only quiet one removed while
  // Serve runs. Each callback holds a copy of its context, since it runs after the service
  // function has returned.
  for (int i = 0; i < 8; ++i)
    quiet.push_back(sup.Add(std::make_shared<ScriptedService>(
        fmt::format("quiet{}", i), tl,
        [](auto& ctx, int) { return Park([ctx] { return ctx.Err(); }); },
        i == 0 ? quiet_gone : nullptr)));
  // This service parks like the others and blocks only in its callback, so the stop time-out is
  // tested on a run that held no thread when the stop came.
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
  // A start is recorded before the service function has returned and its thread has gone, so the
  // count is polled until it settles, for ten seconds at most.
  while (base::testing::ProcessThreads() > before + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_LE(base::testing::ProcessThreads(), before + 1) << "nine parked runs";
  // Eight quiet services and one slow one give nine start entries; a run that had ended early
  // would have added an event or a second start.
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

// A run parked until a signal: the signal wakes it, and what on_wake returns (or throws)
// ends the run as Serve's would. The run is let go once it has ended, though its context
// never ended and so never fired what it had registered there.
TEST(SupervisorTest, ASignalWakesAParkedRunAndItsResultEndsIt) {
  Timeline tl;
  Supervisor sup("qov", shortPolicy(), tl.Hook());
  auto failing = std::make_shared<base::Signal>();
  auto finished = std::make_shared<base::Signal>();
  auto finished_gone = std::make_shared<base::Signal>();
  // Atomic because on_wake runs on a thread other than the one that reads the count.
  std::atomic<int> woken_with_ctx_done{0};
  // The script's own signal is captured by copy. Run 2 does not park, so closing the signal once
  // causes exactly one failure.
  sup.Add(std::make_shared<ScriptedService>("failing", tl, [&, failing](auto& ctx, int run) {
    if (run > 1) return UntilDone(ctx);
    // The context is copied into the callback: the reference the script received need not outlive
    // the script's return, while on_wake runs later.
    return ParkUntil(failing, [&, ctx] {
      if (ctx.Done()) ++woken_with_ctx_done;
      return base::Errorf("child exited");
    });
  }));
  sup.Add(std::make_shared<ScriptedService>(
      "finished", tl,
      [finished](auto&, int) {
        return ParkUntil(finished, [] { return base::Wrap(kErrDoNotRestart, "server stopped"); });
      },
      finished_gone));
  auto fragile = std::make_shared<base::Signal>();
  sup.Add(std::make_shared<ScriptedService>("fragile", tl, [fragile](auto& ctx, int run) -> Error {
    if (run > 1) return UntilDone(ctx);
    return ParkUntil(fragile, []() -> Error { throw std::runtime_error("kaboom"); });
  }));
  Serving serving(sup);
  ASSERT_TRUE(tl.WaitFor("start failing 1") && tl.WaitFor("start finished 1") &&
              tl.WaitFor("start fragile 1"));
  // The signals are closed one after another, each after the effects of the one before have been
  // seen, so every entry can be traced to one wake.
  fragile->Close();
  ASSERT_TRUE(tl.WaitFor("panicked fragile: kaboom"));
  ASSERT_TRUE(tl.WaitFor("start fragile 2")) << "a panic in on_wake is a failure like any";
  failing->Close();
  ASSERT_TRUE(tl.WaitFor("terminated failing: child exited"));
  ASSERT_TRUE(tl.WaitFor("start failing 2")) << "a failure ended by a wake is restarted";
  finished->Close();
  ASSERT_FALSE(finished_gone->Wait(base::WithTimeout(base::Context(), 10s).ctx))
      << "a run woken to its end was never let go";
  // The service that ended with kErrDoNotRestart is gone; the two that failed were restarted and
  // keep their place in the order added.
  EXPECT_EQ(names(sup), (Strings{"failing", "fragile"}));
  // The supervisor was still running when the signal woke the run, so on_wake must have found its
  // context live.
  EXPECT_EQ(woken_with_ctx_done.load(), 0);
  (void)serving.Stop();
  EXPECT_EQ(sorted(tl.Entries()), (Strings{"panicked fragile: kaboom", "start failing 1",
                                           "start failing 2", "start finished 1", "start fragile 1",
                                           "start fragile 2", "terminated failing: child exited"}));
}

// The context's end comes first: on_wake runs once, seeing the context done; a signal
// that closes later finds nothing to wake, and one that never closes keeps nothing alive.
// A slow on_wake is left behind under the stop time-out as any stopping run is.
TEST(SupervisorTest, TheContextEndingFirstRunsOnWakeOnceWithTheContextDone) {
  Timeline tl;
  CapturedLog log;
  Supervisor sup("qov", shortPolicy(), tl.Hook(SupervisorEventHook(log.logger)));
  auto later = std::make_shared<base::Signal>();
  auto never = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  auto later_gone = std::make_shared<base::Signal>();
  auto never_gone = std::make_shared<base::Signal>();
  std::atomic<int> calls{0}, calls_with_ctx_done{0};
  // Builds the on_wake of two services. The counters are shared by reference, while the context is
  // copied because each callback needs the one of its own run.
  auto counting = [&](const base::Context& ctx) {
    return [&, ctx] {
      ++calls;
      if (ctx.Done()) ++calls_with_ctx_done;
      return ctx.Err();
    };
  };
  ServiceToken later_token = sup.Add(std::make_shared<ScriptedService>(
      "later", tl, [&, later](auto& ctx, int) { return ParkUntil(later, counting(ctx)); },
      later_gone));
  ServiceToken never_token = sup.Add(std::make_shared<ScriptedService>(
      "never", tl, [&, never](auto& ctx, int) { return ParkUntil(never, counting(ctx)); },
      never_gone));
  // It parks on a signal that is not closed in this test, so the removal is what wakes it; its
  // on_wake then blocks until release.
  ServiceToken slow =
      sup.Add(std::make_shared<ScriptedService>("slow", tl, [never, release](auto&, int) {
        return ParkUntil(never, [release] {
          (void)release->Wait(base::Context());
          return Error{};
        });
      }));
  Serving serving(sup);
  ASSERT_TRUE(tl.WaitFor("start later 1") && tl.WaitFor("start never 1") &&
              tl.WaitFor("start slow 1"));
  EXPECT_FALSE(sup.Remove(later_token));
  EXPECT_FALSE(sup.Remove(never_token));
  auto [bounded, cancel] = base::WithTimeout(base::Context(), 10s);
  ASSERT_FALSE(later_gone->Wait(bounded));
  ASSERT_FALSE(never_gone->Wait(bounded)) << "the signal that never closed kept the run";
  // The run has already been let go, so this close must not call on_wake again: the count stays at
  // 2, one call for each of the two removed services.
  later->Close();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(calls_with_ctx_done.load(), 2);

  EXPECT_FALSE(sup.Remove(slow));
  ASSERT_TRUE(tl.WaitFor("stop timeout slow"));
  EXPECT_EQ(sup.UnstoppedServiceReport(), Strings{"slow"});
  release->Close();
  EXPECT_TRUE(base::Is(serving.Stop(), base::kErrCanceled));
  EXPECT_EQ(log.Text().find("service terminated"), std::string::npos) << log.Text();
}

// A run that parks again from on_wake waits, acts and waits again holding no thread, and
// its last on_wake ends it; a plain Park from on_wake waits for the context's end.
TEST(SupervisorTest, ARunParkedAgainHoldsNoThreadAndEndsThroughItsLastWake) {
  Timeline tl;
  CapturedLog log;
  Supervisor sup("qov", shortPolicy(), tl.Hook(SupervisorEventHook(log.logger)));
  const int before = base::testing::ProcessThreads();
  constexpr int kServices = 8;
  // The signals are shared pointers, so the copy of a Steps captured by a script refers to the
  // same signals that the test closes and waits on.
  struct Steps {
    std::shared_ptr<base::Signal> first = std::make_shared<base::Signal>();
    std::shared_ptr<base::Signal> second = std::make_shared<base::Signal>();
    std::shared_ptr<base::Signal> gone = std::make_shared<base::Signal>();
  };
  std::vector<Steps> steps(kServices);
  for (int i = 0; i < kServices; ++i) {
    std::string name = fmt::format("loop{}", i);
    Steps st = steps[i];
    sup.Add(std::make_shared<ScriptedService>(
        name, tl,
        [&tl, name, st, i](auto& ctx, int) {
          // Each callback captures by copy what the next one needs, because by the time the inner
          // one runs, the outer one has returned.
          return ParkUntil(st.first, [&tl, name, st, i, ctx] {
            tl.Add("woke " + name);
            return ParkUntil(st.second, [&tl, name, i, ctx]() -> Error {
              tl.Add("woke again " + name);
              // Odd services end here for good, while even ones park a third time until their
              // context ends, so both ways out of a chain of parkings are covered.
              if (i % 2) return kErrDoNotRestart;
              return Park([ctx] { return ctx.Err(); });
            });
          });
        },
        st.gone));
  }
  Serving serving(sup);
  for (int i = 0; i < kServices; ++i) ASSERT_TRUE(tl.WaitFor(fmt::format("start loop{} 1", i)));
  for (auto& st : steps) st.first->Close();
  for (int i = 0; i < kServices; ++i) ASSERT_TRUE(tl.WaitFor(fmt::format("woke loop{}", i)));
  // Only the supervisor's own loop is left once every run has parked again (the parked
  // pool's idle threads go after their idle time-out).
  auto until = std::chrono::steady_clock::now() + 10s;
  while (base::testing::ProcessThreads() > before + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_LE(base::testing::ProcessThreads(), before + 1) << "eight runs parked again";
  // Closing the first signals must not run the second callbacks: those wait for signals that are
  // still open.
  EXPECT_FALSE(tl.Has("woke again loop0"));

  for (auto& st : steps) st.second->Close();
  // One limit of ten seconds covers both loops that wait on gone, before and after the stop.
  auto [bounded, cancel] = base::WithTimeout(base::Context(), 10s);
  for (int i = 1; i < kServices; i += 2) ASSERT_FALSE(steps[i].gone->Wait(bounded));
  for (int i = 0; i < kServices; ++i) ASSERT_TRUE(tl.WaitFor(fmt::format("woke again loop{}", i)));
  // Services 1, 3, 5 and 7 asked not to be restarted and were removed; the even ones are parked
  // but still registered.
  EXPECT_EQ(names(sup), (Strings{"loop0", "loop2", "loop4", "loop6"}));
  EXPECT_TRUE(base::Is(serving.Stop(), base::kErrCanceled));
  for (int i = 0; i < kServices; i += 2) ASSERT_FALSE(steps[i].gone->Wait(bounded));
  EXPECT_EQ(log.Text(), "");
}

// The wake and the removal race: on_wake runs exactly once whichever wins, and the run
// is let go either way.
TEST(SupervisorTest, AWakeComingWhileTheRunIsRemovedIsHandledOnce) {
  Timeline tl;
  Supervisor sup("qov", shortPolicy(), tl.Hook());
  // Serve starts with no services, so each round's service is a late addition to the running loop.
  Serving serving(sup);
  for (int round = 0; round < 50; ++round) {
    auto wake = std::make_shared<base::Signal>();
    auto gone = std::make_shared<base::Signal>();
    // Shared with the callback by pointer, so the counter is valid however late on_wake runs.
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::string name = fmt::format("racer{}", round);
    ServiceToken token = sup.Add(std::make_shared<ScriptedService>(
        name, tl,
        [wake, calls](auto& ctx, int) {
          return ParkUntil(wake, [calls, ctx] {
            ++*calls;
            return base::Wrap(kErrDoNotRestart, "woken");
          });
        },
        gone));
    ASSERT_TRUE(tl.WaitFor(fmt::format("start {} 1", name)));
    // The wake comes from a second thread while this one removes the service, so over the 50
    // rounds either may come first.
    std::thread closer([wake] { wake->Close(); });
    Error removed = sup.Remove(token);
    closer.join();
    // If the removal wins, there is no error. If the wake has already ended the run with
    // kErrDoNotRestart, the service is unregistered and the token is not found. Both are correct
    // outcomes.
    EXPECT_TRUE(!removed || base::Is(removed, kErrServiceNotFound)) << removed.Message();
    ASSERT_FALSE(gone->Wait(base::WithTimeout(base::Context(), 10s).ctx)) << "round " << round;
    // Read after the service was let go, when its run is over: 0 would mean a lost wake, 2 one
    // handled twice.
    EXPECT_EQ(calls->load(), 1) << "round " << round;
  }
  EXPECT_TRUE(base::Is(serving.Stop(), base::kErrCanceled));
  // rfind with position 0 tests for a prefix. Every entry must be a start, so no round may have
  // led to a reported failure or a stop time-out.
  for (const auto& entry : tl.Entries()) EXPECT_EQ(entry.rfind("start racer", 0), 0u) << entry;
}

// ServeToEnd follows a run through every parking, as the supervisor would.
TEST(SupervisorTest, ServeToEndFollowsARunThroughEveryParking) {
  Timeline tl;
  auto wake = std::make_shared<base::Signal>();
  ScriptedService service("steps", tl, [&tl, wake](auto& ctx, int) {
    return ParkUntil(wake, [&tl, ctx] {
      tl.Add(ctx.Done() ? "woke by stop" : "woke by signal");
      return Park([&tl, ctx] {
        tl.Add("stopped");
        return base::Wrap(kErrDoNotRestart, "done");
      });
    });
  });
  auto [ctx, stop] = base::WithCancel(base::Context());
  Error served;
  // ServeToEnd blocks until the run has really ended, so it gets its own thread and the test can
  // close the signal and stop the context meanwhile. The result is read after the join.
  std::thread t([&, ctx = ctx] { served = ServeToEnd(service, ctx); });
  ASSERT_TRUE(tl.WaitFor("start steps 1"));
  wake->Close();
  ASSERT_TRUE(tl.WaitFor("woke by signal"));
  // Stopping only after the first wake was recorded fixes the order: the signal ends the first
  // parking, the context the second.
  stop();
  t.join();
  // The result is that of the last callback, not the parking results returned on the way.
  EXPECT_TRUE(base::Is(served, kErrDoNotRestart)) << served.Message();
  EXPECT_EQ(tl.Entries(), (Strings{"start steps 1", "woke by signal", "stopped"}));
}

TEST(SupervisorTest, AServiceIgnoringTheStopIsLeftBehindAndServeReturns) {
  Timeline tl;
  CapturedLog log;
  // Declared outside the block so that it outlives the supervisor, whose destructor runs at the
  // block's end.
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
    // Serve returns although one service is still running: it waits for the stop time-out of 100
    // ms, reports the service and gives up on it.
    EXPECT_TRUE(base::Is(serving.Stop(), base::kErrCanceled));
    EXPECT_EQ(sorted(tl.Entries()), (Strings{"start calm 1", "start deaf 1", "stop timeout deaf"}));
    // The report still works after Serve has returned, and names the service because its run has
    // not ended yet.
    EXPECT_EQ(sup.UnstoppedServiceReport(), Strings{"deaf"});
    EXPECT_EQ(log.Text().find("service terminated"), std::string::npos) << log.Text();
    EXPECT_TRUE(log.Contains("level=WARN msg=\"service stop timeout\" service=deaf\n"))
        << log.Text();
    release->Close();  // the supervisor joins the thread or lets it finish on its own
  }
}

}  // namespace
}  // namespace qov::supervisor
