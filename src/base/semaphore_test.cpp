#include "base/semaphore.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/base.h"

namespace qov::base {
namespace {

using namespace std::chrono_literals;

// Bounded wait for the queue to reach `n`; the queue length has no wake-up of its own.
bool QueuedWithin(const Semaphore& sem, size_t n) {
  auto until = Clock::now() + 5s;
  while (sem.Waiters() != n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// A context that ends a wait a broken semaphore would never end.
Context Bounded() { return WithTimeout(Context(), 5s).ctx; }

// Acquire on a thread of its own.
struct Acquirer {
  Acquirer(Semaphore& sem, int64_t n, Context ctx = Bounded())
      : thread([this, &sem, n, ctx] {
          err = sem.Acquire(ctx, n);
          done = true;
        }) {}
  ~Acquirer() {
    if (thread.joinable()) thread.join();
  }
  Error Join() {
    thread.join();
    return err;
  }
  Error err;
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST(SemaphoreTest, WeightsAddUpToSize) {
  Semaphore sem(5);
  EXPECT_TRUE(sem.TryAcquire(3));
  EXPECT_FALSE(sem.TryAcquire(3));
  EXPECT_FALSE(sem.Acquire(Context(), 2));
  EXPECT_FALSE(sem.TryAcquire(1));
  sem.Release(4);
  EXPECT_TRUE(sem.TryAcquire(4));
  EXPECT_FALSE(sem.TryAcquire(6));  // more than the size
}

TEST(SemaphoreTest, EndedContextAcquiresNothingEvenWhenFree) {
  Semaphore sem(2);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(sem.Acquire(ctx, 1), kErrCanceled));
  EXPECT_TRUE(sem.TryAcquire(2));
}

// A large request at the head holds back a smaller one that would fit, and requests
// are granted in the order they queued.
TEST(SemaphoreTest, LargeHeadBlocksSmallerOnesBehindIt) {
  Semaphore sem(10);
  ASSERT_TRUE(sem.TryAcquire(10));
  Acquirer large(sem, 6);
  ASSERT_TRUE(QueuedWithin(sem, 1));
  Acquirer small(sem, 1);
  ASSERT_TRUE(QueuedWithin(sem, 2));
  EXPECT_FALSE(sem.TryAcquire(1));  // someone is queued

  sem.Release(4);  // 4 free: the small one would fit, but it is behind the large one
  EXPECT_EQ(sem.Waiters(), 2u);
  EXPECT_FALSE(large.done);
  EXPECT_FALSE(small.done);

  sem.Release(2);  // 6 free: the large one goes, nothing is left for the small one
  EXPECT_EQ(sem.Waiters(), 1u);
  EXPECT_FALSE(large.Join());
  EXPECT_FALSE(small.done);

  sem.Release(1);
  EXPECT_EQ(sem.Waiters(), 0u);
  EXPECT_FALSE(small.Join());
  sem.Release(10);
  EXPECT_TRUE(sem.TryAcquire(10));
}

TEST(SemaphoreTest, LeavingTheHeadLetsTheNextIn) {
  Semaphore sem(10);
  ASSERT_TRUE(sem.TryAcquire(10));
  auto [ctx, cancel] = WithCancel(Context());
  Acquirer large(sem, 6, ctx);
  ASSERT_TRUE(QueuedWithin(sem, 1));
  Acquirer small(sem, 3);
  ASSERT_TRUE(QueuedWithin(sem, 2));
  sem.Release(4);
  cancel();
  EXPECT_TRUE(Is(large.Join(), kErrCanceled));
  EXPECT_FALSE(small.Join());
  // Held: 6 + 3. The cancelled request took nothing with it.
  EXPECT_TRUE(sem.TryAcquire(1));
  EXPECT_FALSE(sem.TryAcquire(1));
}

TEST(SemaphoreTest, QueuedWaitEndsWithTheContextsError) {
  for (const auto& c : testing::EndedContextCases()) {
    SCOPED_TRACE(c.name);
    Semaphore sem(4);
    ASSERT_TRUE(sem.TryAcquire(3));
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context(), 20ms) : WithCancel(Context());
    Acquirer waiter(sem, 2, ctx);
    if (!c.deadline) {
      ASSERT_TRUE(QueuedWithin(sem, 1));
      cancel();
    }
    EXPECT_TRUE(Is(waiter.Join(), c.want));
    EXPECT_EQ(sem.Waiters(), 0u);
    EXPECT_TRUE(sem.TryAcquire(1));  // nobody queued, nothing taken
    cancel();
  }
}

// A request larger than the whole semaphore waits for its context but does not queue,
// so it holds back nobody.
TEST(SemaphoreTest, OversizedRequestWaitsForContextWithoutQueueing) {
  Semaphore sem(4);
  auto [ctx, cancel] = WithCancel(Context());
  Acquirer oversized(sem, 5, ctx);
  auto [small_ctx, small_cancel] = WithTimeout(Context(), 5s);
  EXPECT_FALSE(sem.Acquire(small_ctx, 4));
  EXPECT_EQ(sem.Waiters(), 0u);
  EXPECT_FALSE(oversized.done);
  cancel();
  EXPECT_TRUE(Is(oversized.Join(), kErrCanceled));
  sem.Release(4);
  EXPECT_TRUE(sem.TryAcquire(4));
  small_cancel();
}

// A grant and a cancellation that reach a waiter together: the context wins and the
// granted weight goes back, or the grant wins and the weight is held; never both lost.
TEST(SemaphoreTest, GrantRacingCancellationKeepsTheCount) {
  Semaphore sem(1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sem.TryAcquire(1));
    auto [ctx, cancel] = WithCancel(Bounded());
    Acquirer waiter(sem, 1, ctx);
    ASSERT_TRUE(QueuedWithin(sem, 1));
    sem.Release(1);  // grants, and the waiter takes a while to wake ...
    cancel();        // ... so the cancellation usually lands first
    Error err = waiter.Join();
    if (err) {
      EXPECT_TRUE(Is(err, kErrCanceled));
      EXPECT_TRUE(sem.TryAcquire(1)) << "the granted weight was lost";
    } else {
      EXPECT_FALSE(sem.TryAcquire(1));
    }
    sem.Release(1);
  }
}

// Waiters whose deadlines race with grants: whatever way each race goes, no weight
// is lost or double-counted.
TEST(SemaphoreTest, RacingDeadlinesLoseNoWeight) {
  constexpr int64_t kSize = 5;
  Semaphore sem(kSize);
  std::atomic<int64_t> in_use{0};
  std::atomic<int64_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::minstd_rand rng(t);
      for (int i = 0; i < 150; ++i) {
        int64_t n = 1 + rng() % 4;
        auto [ctx, cancel] = WithTimeout(Context(), std::chrono::microseconds(rng() % 300));
        if (sem.Acquire(ctx, n)) continue;
        int64_t now = in_use += n;
        int64_t seen = peak;
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        in_use -= n;
        sem.Release(n);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak, kSize);
  EXPECT_EQ(sem.Waiters(), 0u);
  EXPECT_TRUE(sem.TryAcquire(kSize));
}

TEST(SemaphoreDeathTest, ReleasingMoreThanHeldAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Semaphore sem(3);
  ASSERT_TRUE(sem.TryAcquire(1));
  EXPECT_DEATH(sem.Release(2), "released more than held");
}

}  // namespace
}  // namespace qov::base
