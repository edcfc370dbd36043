#include "base/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "testing/base.h"

namespace qov::base {
namespace {

using namespace std::chrono_literals;

// A context that ends a wait a broken pool would never end.
Context Bounded() { return WithTimeout(Context(), 10s).ctx; }

// Threads of this process, as the kernel counts them. A deadline is made first: the
// first one in the process starts the timer thread, which would otherwise be counted
// as the pool's.
int ProcessThreads() {
  (void)Bounded();
  return testing::CountEntries("/proc/self/task");
}

// Bounded wait for `cond`, which has no wake-up of its own.
bool Within(const std::function<bool()>& cond) {
  auto until = Clock::now() + 10s;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts the tasks running at once and the most seen.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void Enter() {
    int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void Leave() { --now; }
};

TEST(WorkerPoolTest, BoundHoldsUnderABurst) {
  const int before = ProcessThreads();
  WorkerPool pool({.max_threads = 3});
  Concurrency running;
  Signal release;
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(pool.Submit([&] {
      running.Enter();
      (void)release.Wait(Bounded());
      running.Leave();
      ++done;
    }));
  }
  // Three take a task each and hold it; the rest of the burst waits for them.
  ASSERT_TRUE(Within([&] { return running.now == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running.now, 3);
  EXPECT_EQ(pool.Threads(), 3);
  EXPECT_LE(ProcessThreads(), before + 3);
  release.Close();
  ASSERT_TRUE(Within([&] { return done == 40; }));
  EXPECT_EQ(running.most, 3);
  EXPECT_LE(pool.Threads(), 3);
}

TEST(WorkerPoolTest, TasksBeyondTheBoundRunInArrivalOrder) {
  WorkerPool pool({.max_threads = 1});
  Signal release;
  std::mutex mu;
  std::vector<int> order;
  ASSERT_FALSE(pool.Submit([&] { (void)release.Wait(Bounded()); }));
  for (int i = 0; i < 20; ++i)
    ASSERT_FALSE(pool.Submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  release.Close();
  pool.Shutdown();
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(order, want);
}

TEST(WorkerPoolTest, ThreadsAreReusedRatherThanMadePerTask) {
  WorkerPool pool({.max_threads = 4});
  std::mutex mu;
  std::set<pthread_t> threads;
  auto record = [&] {
    std::lock_guard lock(mu);
    threads.insert(pthread_self());
  };
  // One task at a time: the idle thread takes each next one.
  for (int i = 0; i < 50; ++i) {
    Signal ran;
    ASSERT_FALSE(pool.Submit([&] {
      record();
      ran.Close();
    }));
    ASSERT_FALSE(ran.Wait(Bounded()));
    // The thread counts as idle again once it waits; until then a new task would
    // rightly get a thread of its own.
    ASSERT_TRUE(Within([&] { return pool.IdleThreads() == 1; }));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1);
  // Many short tasks at once: never more threads than the bound.
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i)
    ASSERT_FALSE(pool.Submit([&] {
      record();
      ++done;
    }));
  ASSERT_TRUE(Within([&] { return done == 200; }));
  EXPECT_LE(threads.size(), 4u);
}

TEST(WorkerPoolTest, IdleThreadsEnd) {
  const int before = ProcessThreads();
  WorkerPool pool({.max_threads = 4, .idle_timeout = 50ms});
  Signal release;
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i)
    ASSERT_FALSE(pool.Submit([&] {
      ++started;
      (void)release.Wait(Bounded());
    }));
  ASSERT_TRUE(Within([&] { return started == 4; }));
  EXPECT_EQ(pool.Threads(), 4);
  release.Close();
  // Nothing more to do: the pool lets its threads go, and the kernel sees them gone.
  EXPECT_TRUE(Within([&] { return pool.Threads() == 0; }));
  EXPECT_TRUE(Within([&] { return ProcessThreads() <= before; }))
      << ProcessThreads() << " threads, " << before << " before";
  // An emptied pool starts over when work comes.
  Signal ran;
  ASSERT_FALSE(pool.Submit([&] { ran.Close(); }));
  EXPECT_FALSE(ran.Wait(Bounded()));
}

TEST(WorkerPoolTest, ShutdownRunsWhatWasQueuedAndJoins) {
  const int before = ProcessThreads();
  std::atomic<int> done{0};
  std::vector<Error> late(5);
  {
    WorkerPool pool({.max_threads = 2});
    for (int i = 0; i < 30; ++i)
      ASSERT_FALSE(pool.Submit([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      }));
    // Queued last: once they run, Shutdown has begun, so what they submit is refused.
    for (Error& err : late) ASSERT_FALSE(pool.Submit([&pool, &err] { err = pool.Submit([] {}); }));
    pool.Shutdown();
    EXPECT_EQ(done, 30);
    EXPECT_EQ(pool.Threads(), 0);
    for (const Error& err : late) EXPECT_TRUE(Is(err, kErrPoolShutDown)) << err.Message();
    // Joined, not merely told to stop: the kernel soon lists no thread of the pool (a
    // joined thread can stay listed in /proc for a moment).
    EXPECT_TRUE(Within([&] { return ProcessThreads() <= before; }))
        << ProcessThreads() << " threads, " << before << " before";

    bool ran = false;
    Error err = pool.Submit([&] { ran = true; });
    EXPECT_TRUE(Is(err, kErrPoolShutDown)) << err.Message();
    pool.Shutdown();  // again: returns at once
    EXPECT_FALSE(ran);
  }
}

TEST(WorkerPoolTest, DestructorFinishesQueuedTasks) {
  const int before = ProcessThreads();
  std::atomic<int> done{0};
  Signal release;
  std::thread releaser;
  {
    WorkerPool pool({.max_threads = 1});
    ASSERT_FALSE(pool.Submit([&] { (void)release.Wait(Bounded()); }));
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(pool.Submit([&] { ++done; }));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(10ms);
      release.Close();
    });
  }
  releaser.join();
  EXPECT_EQ(done, 10);
  EXPECT_TRUE(Within([&] { return ProcessThreads() <= before; }));
}

TEST(WorkerPoolTest, ThreadsGetTheStackSizeAsked) {
  constexpr size_t kStack = 16u << 20;  // above the usual default of 8 MiB
  WorkerPool pool({.max_threads = 1, .stack_bytes = kStack});
  size_t got = 0;
  ASSERT_FALSE(pool.Submit([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    (void)pthread_attr_getstacksize(&attr, &got);
    pthread_attr_destroy(&attr);
  }));
  pool.Shutdown();
  // At least what was asked: the C library may hand out a larger cached stack.
  EXPECT_GE(got, kStack);
}

TEST(WorkerPoolTest, ConcurrentShutdownsAllWaitForTheEnd) {
  WorkerPool pool({.max_threads = 2});
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i)
    ASSERT_FALSE(pool.Submit([&] {
      std::this_thread::sleep_for(1ms);
      ++done;
    }));
  std::vector<int> seen(3, -1);
  std::vector<std::thread> callers;
  for (int& s : seen)
    callers.emplace_back([&] {
      pool.Shutdown();
      s = done.load();
    });
  for (std::thread& t : callers) t.join();
  for (int s : seen) EXPECT_EQ(s, 20);
}

}  // namespace
}  // namespace qov::base
