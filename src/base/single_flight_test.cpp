/*
 * Exercises SingleFlight with real threads, using signals instead of sleeps to hold a call open
 * while others arrive. A runner closes one signal from inside its function and then blocks on
 * another, so a test knows the key is registered before it goes on. Joiners are tracked through
 * the map's hash function, which reports each lookup to the counter set on the calling thread; the
 * runner is released only after the expected lookups. Results and shared flags are written on
 * those threads and read after joining them.
 */
#include "base/single_flight.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "testing/base.h"

namespace qov::base {
namespace {

using namespace std::chrono_literals;

// Tells when a caller has looked its key up. The lookup is made under the group's lock,
// and a caller that found a running call is counted as its waiter before that lock is
// let go, so once the count is reached, that call's completion reaches all of them.
class LookupCounter {
 public:
  // Called during a map lookup, so the flight's mutex is already held. Reached takes only mu_, so
  // the two locks cannot deadlock.
  void Hashed() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Returns false after five seconds, so a joiner that never arrives fails the test instead of
  // hanging it.
  bool Reached(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Counts only on the threads marked as joiners, so the runner's own map work is not seen.
thread_local LookupCounter* t_counter = nullptr;

// A joiner that finds a running call hashes its key once, so eight joiners add eight to the count.
// A caller that became the runner would hash again for its insert and cleanup.
struct CountingHash {
  size_t operator()(const std::string& key) const {
    if (t_counter) t_counter->Hashed();
    return std::hash<std::string>()(key);
  }
};

using Flights = SingleFlight<std::string, int, CountingHash>;

// Starts a call for `key` on its own thread and blocks it until `release` closes.
struct BlockedCall {
  // Returns only once the function is running, so the key is in the map by then. The key must have
  // no call in flight: the thread would join that one, `started` would never close and this wait
  // would not end.
  BlockedCall(Flights& flights, const std::string& key, int value)
      : thread([this, &flights, key, value] {
          result = flights.Do(
              Context(), key,
              [this, value]() -> Result<int> {
                started.Close();
                if (Error err = release.Wait(Context())) return Fail(err);
                return value;
              },
              &shared);
        }) {
    (void)started.Wait(Context());
  }
  // The function waits without a deadline, so `release` must close before the join. Tests that
  // already released and joined are unaffected.
  ~BlockedCall() {
    release.Close();
    if (thread.joinable()) thread.join();
  }
  Signal started, release;
  Result<int> result = Fail(Error::New("not run"));
  bool shared = false;
  // Declared last so that the signals, `result` and `shared` exist before the thread starts using
  // them.
  std::thread thread;
};

TEST(SingleFlightTest, ConcurrentCallersShareOneRun) {
  struct Case {
    const char* name;
    Result<int> outcome;
  };
  Error failure = Error::New("backend down");
  for (const Case& c : {Case{"value", 42}, Case{"error", Fail(failure)}}) {
    SCOPED_TRACE(c.name);
    constexpr int kJoiners = 8;
    Flights flights;
    std::atomic<int> runs{0};
    Signal started, release;
    Result<int> leader_result = 0;
    bool leader_shared = false;
    std::thread leader([&] {
      leader_result = flights.Do(
          Context(), "k",
          [&]() -> Result<int> {
            ++runs;
            started.Close();
            (void)release.Wait(Context());
            return c.outcome;
          },
          &leader_shared);
    });
    ASSERT_FALSE(started.Wait(Context()));

    LookupCounter lookups;
    std::vector<Result<int>> results(kJoiners, 0);
    // Not vector<bool>: its packed bits would make joiners writing neighbouring elements race.
    std::vector<char> shared(kJoiners, 0);
    std::vector<std::thread> joiners;
    for (int i = 0; i < kJoiners; ++i)
      joiners.emplace_back([&, i] {
        t_counter = &lookups;
        bool s = false;
        results[i] = flights.Do(
            Context(), "k",
            [&]() -> Result<int> {
              ++runs;
              return -1;
            },
            &s);
        shared[i] = s;
      });
    // Must come before the release; a joiner arriving after completion would find no key and run
    // its own function, raising `runs` to 2.
    EXPECT_TRUE(lookups.Reached(kJoiners));
    release.Close();
    leader.join();
    for (auto& t : joiners) t.join();

    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(leader_shared);
    for (int i = 0; i < kJoiners; ++i) {
      EXPECT_TRUE(shared[i]);
      ASSERT_EQ(results[i].has_value(), c.outcome.has_value());
      if (c.outcome)
        EXPECT_EQ(*results[i], *c.outcome);
      else
        EXPECT_TRUE(results[i].error().SameAs(failure));
    }
  }
}

TEST(SingleFlightTest, WaiterLeavesWhenItsContextEndsAndTheCallGoesOn) {
  SingleFlight<std::string, int> flights;
  Signal release;
  Signal started;
  Result<int> leader = 0;
  std::thread runner([&] {
    leader = flights.Do(Context(), "k", [&]() -> Result<int> {
      started.Close();
      EXPECT_FALSE(release.Wait(WithTimeout(Context(), 5s).ctx));
      return 7;
    });
  });
  ASSERT_FALSE(started.Wait(WithTimeout(Context(), 5s).ctx));
  for (const auto& c : testing::EndedContextCases()) {
    SCOPED_TRACE(c.name);
    auto ended = c.deadline ? WithTimeout(Context(), 20ms) : WithCancel(Context());
    std::thread canceller;
    // Do blocks this thread, so the cancellation has to come from another one. It may land before
    // or during the wait.
    if (!c.deadline) canceller = std::thread([cancel = ended.cancel] { cancel(); });
    bool shared = false;
    Result<int> r = flights.Do(
        ended.ctx, "k", [] { return Result<int>(-1); }, &shared);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(c.want));
  }
  release.Close();
  runner.join();
  // The runner still delivers its 7 after its waiters have left.
  EXPECT_EQ(leader.value_or(0), 7);
}

TEST(SingleFlightTest, CompletedKeyIsForgotten) {
  Flights flights;
  int runs = 0;
  // Starts true so that the check below proves Do wrote false. A cached result would also show, as
  // round two would return 1 instead of 2.
  bool shared = true;
  for (int i = 1; i <= 2; ++i) {
    Result<int> r = flights.Do(
        Context(), "k", [&]() -> Result<int> { return ++runs; }, &shared);
    EXPECT_EQ(r.value_or(0), i);
    EXPECT_FALSE(shared);
  }
}

TEST(SingleFlightTest, OtherKeysDoNotWait) {
  Flights flights;
  BlockedCall a(flights, "a", 1);
  // "a" is released only afterwards, so this would hang if functions ran under the map's lock.
  EXPECT_EQ(flights.Do(Context(), "b", [] { return Result<int>(2); }).value_or(0), 2);
  a.release.Close();
  a.thread.join();
  EXPECT_EQ(a.result.value_or(0), 1);
}

// After Forget a new call starts at once; when the old one then completes it must not
// drop the new one, which later callers still join.
TEST(SingleFlightTest, ForgetStartsAFreshCallThatTheOldOneLeavesAlone) {
  Flights flights;
  auto old_call = std::make_unique<BlockedCall>(flights, "k", 1);
  flights.Forget("k");
  BlockedCall fresh(flights, "k", 2);
  // The old call's cleanup now finds "k" mapped to the fresh call and must leave it there.
  old_call->release.Close();
  old_call->thread.join();
  EXPECT_EQ(old_call->result.value_or(0), 1);
  EXPECT_FALSE(old_call->shared);

  LookupCounter lookups;
  Result<int> late = 0;
  std::thread joiner([&] {
    t_counter = &lookups;
    late = flights.Do(Context(), "k", [] { return Result<int>(3); });
  });
  EXPECT_TRUE(lookups.Reached(1));
  fresh.release.Close();
  joiner.join();
  fresh.thread.join();
  // A 3 here would mean the joiner ran its own function because the key had been dropped.
  EXPECT_EQ(late.value_or(0), 2);
  EXPECT_TRUE(fresh.shared);
}

TEST(SingleFlightTest, ThrowingCallBecomesAnError) {
  Flights flights;
  auto r = flights.Do(Context(), "k", []() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "call panicked: boom");
  // Shows that the key is removed after a throw too; a leftover entry would make this call wait
  // for a result that never comes.
  EXPECT_EQ(flights.Do(Context(), "k", [] { return Result<int>(1); }).value_or(0), 1);
}

}  // namespace
}  // namespace qov::base
