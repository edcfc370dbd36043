/*
 * Feeds lifecycle events to a HealthObserver over a real channel and checks what it records in the
 * registry and tells the notifier. Most cases go through Observed::Run, which drains a queued list
 * on the test's own thread, so no timing is involved; the last case serves on a second thread.
 * Registry, notices and the observer's start numbers carry over between Run calls on one Observed,
 * so later lists in a test build on earlier ones.
 */
#include "lifecycle/health_observer.h"

#include <gtest/gtest.h>

#include <thread>

#include "lifecycle/server_service.h"
#include "testing/lifecycle.h"

namespace qov::lifecycle {
namespace {

using namespace std::chrono_literals;

struct Notice {
  mcp::LogLevel level;
  std::string logger;
  std::string data;
};

// Stores the notice and then reports failure, so the cases that expect a notice also show that a
// failed send does not make Serve return an error.
class RecordingNotifier final : public Notifier {
 public:
  base::Error Log(const base::Context&, mcp::LogLevel level, std::string_view logger,
                  const base::json::RawJson& data) override {
    std::lock_guard lock(mu);
    notices.push_back({level, std::string(logger), data});
    return base::Error::New("no session bound");  // ignored by the observer
  }
  std::mutex mu;
  std::vector<Notice> notices;
};

struct Observed {
  std::shared_ptr<LifecycleChannel> events = std::make_shared<LifecycleChannel>(64);
  std::shared_ptr<HealthRegistry> health = std::make_shared<HealthRegistry>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  HealthObserver observer{events, health, notifier, logging::Logger::Discard()};

  // Queues the events, then serves with a context that has already ended: every event
  // is handled by the final drain, in order.
  void Run(std::vector<LifecycleEvent> list) {
    // ASSERT_FALSE returns from Run alone, so after a failed send Serve is skipped and the calling
    // test continues with its own checks.
    for (auto& e : list) ASSERT_FALSE(events->Send(testing::Patience(), std::move(e)));
    auto done = base::WithCancel(base::Context());
    done.cancel();
    EXPECT_FALSE(observer.Serve(done.ctx));
  }
  StateReading State(std::string_view a) { return health->CurrentState(a); }
};

// The tests pass 0 as the number of Disabled, Deleted and Panicked. It does not count as older
// than a known start: the panic with 0 after start 7 is still recorded.
LifecycleEvent Ev(LifecycleVariant v, uint64_t n, std::string alias = "A") {
  return {std::move(alias), std::move(v), n};
}

TEST(HealthObserver, LateEventsOfAReplacedStartAreDropped) {
  Observed o;
  o.Run({Ev(Starting{"initializing"}, 1), Ev(Running{}, 1)});
  EXPECT_EQ(o.State("A").state, State::kRunning);
  // The generation counts recorded transitions, not starts: Starting and Running of start 1 make
  // 2.
  EXPECT_EQ(o.State("A").generation, 2u);

  // Start 2 becomes the newest, so the Terminated of start 1 is dropped together with the notice
  // its error would have caused.
  o.Run({Ev(Starting{"restarting"}, 2), Ev(Terminated{base::Error::New("late")}, 1)});
  EXPECT_EQ(o.State("A").state, State::kStarting);
  EXPECT_EQ(o.State("A").reason, "restarting");

  o.Run({Ev(Starting{"x"}, 3), Ev(Starting{"older"}, 2)});
  EXPECT_EQ(o.State("A").reason, "x");
  const uint64_t before = o.State("A").generation;
  o.Run({Ev(Starting{"again"}, 3)});  // the same start reported again is accepted
  EXPECT_EQ(o.State("A").generation, before + 1);
  EXPECT_TRUE(o.notifier->notices.empty());
}

TEST(HealthObserver, TheEndOfAReplacedStartIsDroppedOnceItsReplacementIsAnnounced) {
  Observed o;
  o.Run({Ev(Starting{"initializing"}, 1), Ev(Running{}, 1)});
  const uint64_t before = o.State("A").generation;
  // The replaced start ends before the replacement has begun: not a state of A's.
  o.Run({Ev(Replacing{}, 2), Ev(Terminated{}, 1), Ev(Running{}, 1)});
  EXPECT_EQ(o.State("A").state, State::kRunning);
  // The state alone would not show the drop, because a recorded stop followed by a recorded
  // Running also ends in kRunning. The unchanged generation does, and it also shows that Replacing
  // moves the start number without recording a transition.
  EXPECT_EQ(o.State("A").generation, before);
  o.Run({Ev(Starting{"restarting"}, 2), Ev(Running{}, 2)});
  EXPECT_EQ(o.State("A").state, State::kRunning);
  EXPECT_EQ(o.State("A").generation, before + 2);
  // An announcement older than what is known moves nothing back.
  o.Run({Ev(Replacing{}, 1), Ev(Terminated{base::Error::New("gone")}, 2)});
  EXPECT_EQ(o.State("A").state, State::kStopped);
}

TEST(HealthObserver, DisabledAndDeletedBlockAllButANewStart) {
  Observed o;
  // The Terminated carries the current number 3, so it is the disabled state that drops it, and
  // its notice with it.
  o.Run({Ev(Starting{"initializing"}, 3), Ev(Disabled{}, 0),
         Ev(Terminated{base::Error::New("boom")}, 3)});
  EXPECT_EQ(o.State("A").state, State::kDisabled);
  EXPECT_TRUE(o.notifier->notices.empty());
  o.Run({Ev(Starting{"restarting"}, 4)});
  EXPECT_EQ(o.State("A").state, State::kStarting);

  o.health->GetOrCreateBuffer("A")->Write("old output");
  // Running has the current number 4 and the panic has 0, so the deletion is what drops them.
  // Recording either would bring the entry back, and found would be true.
  o.Run({Ev(Deleted{}, 0), Ev(Running{}, 4), Ev(Panicked{"late", ""}, 0)});
  EXPECT_FALSE(o.State("A").found);
  o.Run({Ev(Starting{"initializing"}, 5)});
  auto snap = o.health->Snapshot("A", 0, 0);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->total_transitions, 1);
  EXPECT_EQ(o.health->GetOrCreateBuffer("A")->Bytes(), "");  // the old ring went with the entry
}

TEST(HealthObserver, PanicRecordsStopsWritesTheRingAndTellsTheClient) {
  Observed o;
  o.Run({Ev(Starting{"initializing"}, 7), Ev(Panicked{"boom", "S"}, 0)});
  auto r = o.State("A");
  EXPECT_EQ(r.state, State::kStopped);
  EXPECT_EQ(r.reason, "error");
  auto snap = o.health->Snapshot("A", 0, 0);
  EXPECT_EQ(snap->message, "panic: boom");
  std::string ring = o.health->GetOrCreateBuffer("A")->Bytes();
  // The panic text and its second field take one line each at the end of the ring; ends_with
  // allows other text before them.
  EXPECT_TRUE(ring.ends_with("panic: boom\nS\n")) << ring;
  ASSERT_EQ(o.notifier->notices.size(), 1u);
  const Notice& n = o.notifier->notices[0];
  EXPECT_EQ(n.level, mcp::LogLevel::kError);
  EXPECT_EQ(n.logger, "qov.lifecycle");
  EXPECT_EQ(*base::json::AsString(n.data),
            "Server 'A' stopped with error: panic: boom. Its stderr usually names the cause \u2014 "
            "qov__server_logs(server='A'); state and history: qov__status(server='A').");
}

TEST(HealthObserver, NoticeTexts) {
  // The text of this cause appears in none of the expected notices; the setup failure, with an
  // error of its own, is the row whose cause is quoted.
  const base::Error cause = base::Error::New("cause");
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"overall init timeout", NewInitTimeoutError(cause, 300s, InitTimeoutBound::kOverall),
       "Server 'A' failed to initialize within 5m0s. Check server logs or update config to retry."},
      {"idle init timeout", NewInitTimeoutError(cause, 180s, InitTimeoutBound::kIdle),
       "Server 'A' made no progress for 3m0s during initialization. Check server logs or update "
       "config to retry."},
      {"incompatible with versions", NewIncompatibleError(cause, "2026.7", "2026.6"),
       "Server 'A' requires QOV 2026.7 or later (running 2026.6). Update QOV to use this server."},
      {"incompatible without", NewIncompatibleError(cause, "", ""),
       "Server 'A' is not compatible with this system. Check server requirements."},
      {"source unavailable", NewSourceUnavailableError(cause, "io.x/y"),
       "Server 'A' could not be found in any configured registry. Check the source field in your "
       "config or refresh the catalog."},
      {"setup failed", NewSetupFailedError(base::Error::New("replay broke")),
       "Server 'A' started and answered requests, then QOV stopped it \u2014 restoring its "
       "resource "
       "subscriptions and log level failed: replay broke. Those are not in effect. Call the server "
       "again to restart it; state and history: qov__status(server='A')."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observed o;
    o.Run({Ev(Starting{"initializing"}, 1), Ev(Terminated{c.err}, 1)});
    // The expected reason comes from the mapping function itself, so this checks that the recorded
    // reason agrees with it, not how the reasons are spelled.
    EXPECT_EQ(o.State("A").reason, TerminationReasonFromError(c.err));
    ASSERT_EQ(o.notifier->notices.size(), 1u);
    EXPECT_EQ(*base::json::AsString(o.notifier->notices[0].data), c.want);
  }
}

TEST(HealthObserver, CleanEndIsRecordedWithoutNotice) {
  Observed o;
  o.Run({Ev(Starting{"initializing"}, 1), Ev(Running{}, 1), Ev(Terminated{}, 1)});
  EXPECT_EQ(o.State("A").state, State::kStopped);
  EXPECT_EQ(o.State("A").reason, "completed");
  EXPECT_TRUE(o.notifier->notices.empty());
}

TEST(HealthObserver, ServesLiveEventsUntilCancelled) {
  Observed o;
  auto stop = base::WithCancel(base::Context());
  std::thread t([&] { (void)o.observer.Serve(stop.ctx); });
  // The listener is registered before the event is sent; the other way round the transition could
  // happen first and the wait would run out.
  auto listener = o.health->OnTransition(testing::Patience(), "B");
  ASSERT_FALSE(o.events->Send(testing::Patience(), Ev(Starting{"initializing"}, 1, "B")));
  EXPECT_FALSE(listener.signal->Wait(testing::Patience()));
  // Serve runs until its context ends, and the thread uses o and stop by reference, so it is
  // cancelled and joined before they go out of scope.
  stop.cancel();
  t.join();
  EXPECT_EQ(o.State("B").state, State::kStarting);
}

}  // namespace
}  // namespace qov::lifecycle
