#include "base/poller.h"

#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/signal.h"

namespace qov::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // only so that a broken loop cannot hang the run

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
  void Write(std::string_view s) {
    ASSERT_EQ(::write(w.Get(), s.data(), s.size()), ssize_t(s.size()));
  }
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// Proves the loop still runs: a fresh watch on `poller` is called.
void ExpectLoopRuns(Poller& poller) {
  Pipe q;
  Signal ran;
  Result<Poller::WatchId> id = poller.Add(q.r.Get(), [&](uint32_t) {
    ReadAll(q.r.Get());
    ran.Close();
  });
  ASSERT_TRUE(id);
  q.Write("y");
  EXPECT_FALSE(ran.Wait(WithTimeout(Context(), kPatience).ctx));
  poller.Remove(*id);
}

// The threads of this process named `name`.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) ++count;
  }
  ::closedir(dir);
  return count;
}

// The count of ThreadsNamed once it holds still: a joined thread can stay listed in
// /proc for a moment after the join returns.
int SettledThreadsNamed(const std::string& name) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  int last = ThreadsNamed(name);
  for (int same = 0; same < 5 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
    int now = ThreadsNamed(name);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

TEST(PollerTest, ReadableDataReachesTheCallbackOnTheLoopThread) {
  Poller poller;
  Pipe p;
  std::string got;  // touched only by the callback until `enough` closes
  Signal enough;
  bool on_loop = false;
  Result<Poller::WatchId> id = poller.Add(p.r.Get(), [&](uint32_t events) {
    EXPECT_TRUE(events & Poller::kReadable);
    on_loop = poller.OnLoopThread();
    got += ReadAll(p.r.Get());
    if (got == "hello world") enough.Close();
  });
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_FALSE(poller.OnLoopThread());
  p.Write("hello ");
  p.Write("world");
  ASSERT_FALSE(enough.Wait(WithTimeout(Context(), kPatience).ctx));
  poller.Remove(*id);
  EXPECT_EQ(got, "hello world");
  EXPECT_TRUE(on_loop);
}

TEST(PollerTest, ClosingTheWriterIsAHangUp) {
  Poller poller;
  Pipe p;
  std::atomic<uint32_t> seen{0};
  Signal hung_up;
  Poller::WatchId id = 0;
  Result<Poller::WatchId> added = poller.Add(p.r.Get(), [&](uint32_t events) {
    seen |= events;
    if (events & Poller::kHangUp) {
      poller.Remove(id);  // level-triggered: a hang-up is reported until the watch ends
      hung_up.Close();
    }
  });
  ASSERT_TRUE(added);
  id = *added;
  p.w.Reset();
  ASSERT_FALSE(hung_up.Wait(WithTimeout(Context(), kPatience).ctx));
  poller.Remove(id);
  EXPECT_TRUE(seen & Poller::kHangUp);
}

TEST(PollerTest, RemoveFromOutsideWaitsForARunningCallbackAndEndsTheWatch) {
  Poller poller;
  Pipe p;
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  Signal entered;
  Result<Poller::WatchId> id = poller.Add(p.r.Get(), [&](uint32_t) {
    ++calls;
    entered.Close();
    // Holds the loop long enough for the remover to be waiting on it.
    std::this_thread::sleep_for(200ms);
    finished = true;
    // Not drained: level-triggered, the pipe stays readable while data is there.
  });
  ASSERT_TRUE(id);
  p.Write("x");
  ASSERT_FALSE(entered.Wait(WithTimeout(Context(), kPatience).ctx));
  poller.Remove(*id);
  EXPECT_TRUE(finished) << "Remove returned while the callback was still running";
  const int after = calls;
  p.Write("more");
  // Another watch on the same loop proves the loop went on without the removed one.
  ExpectLoopRuns(poller);
  EXPECT_EQ(calls, after);
  poller.Remove(*id);  // a second Remove does nothing
}

TEST(PollerTest, RemoveFromInsideItsCallbackEndsTheWatchWhileEventsKeepComing) {
  Poller poller;
  Pipe p;
  std::atomic<int> calls{0};
  std::atomic<Poller::WatchId> id{0};
  Signal removed;
  Result<Poller::WatchId> added = poller.Add(p.r.Get(), [&](uint32_t) {
    ++calls;
    poller.Remove(id);  // must not wait for itself
    poller.Remove(id);
    removed.Close();
  });
  ASSERT_TRUE(added);
  id = *added;
  // A writer that keeps the descriptor readable while the callback removes itself; it
  // starts once the callback knows its own watch.
  std::atomic<bool> stop_writing{false};
  std::thread writer([&] {
    while (!stop_writing) {
      [[maybe_unused]] ssize_t n = ::write(p.w.Get(), "z", 1);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_FALSE(removed.Wait(WithTimeout(Context(), kPatience).ctx));
  // A later watch runs, so the loop is alive, yet the removed one is never called again.
  std::this_thread::sleep_for(20ms);  // let the writer make the removed pipe readable more
  ExpectLoopRuns(poller);
  stop_writing = true;
  writer.join();
  EXPECT_EQ(calls, 1);
}

TEST(PollerTest, ManyDescriptorsAreServedByOneLoop) {
  constexpr int kPipes = 200;  // more than one epoll_wait returns at a time
  const int threads_before = SettledThreadsNamed("poller");
  Poller poller;
  std::vector<Pipe> pipes(kPipes);
  std::vector<Poller::WatchId> ids;
  ids.reserve(kPipes);
  std::vector<std::string> got(kPipes);  // each touched only by its own callback
  std::atomic<int> complete{0};
  Signal all;
  for (int i = 0; i < kPipes; ++i) {
    Result<Poller::WatchId> id = poller.Add(pipes[i].r.Get(), [&, i](uint32_t events) {
      got[i] += ReadAll(pipes[i].r.Get());
      if (events & Poller::kHangUp) {
        poller.Remove(ids[i]);
        if (++complete == kPipes) all.Close();
      }
    });
    ASSERT_TRUE(id) << id.error().Message();
    ids.push_back(*id);
  }
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < kPipes; ++i) pipes[i].Write(std::to_string(i) + ";");
  for (Pipe& p : pipes) p.w.Reset();
  ASSERT_FALSE(all.Wait(WithTimeout(Context(), kPatience).ctx));
  for (int i = 0; i < kPipes; ++i) {
    const std::string one = std::to_string(i) + ";";
    EXPECT_EQ(got[i], one + one + one) << i;
  }
  EXPECT_EQ(SettledThreadsNamed("poller"), threads_before + 1);
}

TEST(PollerTest, TheLoopThreadStartsOnFirstUseAndEndsWithThePoller) {
  const int before = SettledThreadsNamed("poller");
  {
    Poller poller;
    EXPECT_EQ(SettledThreadsNamed("poller"), before) << "a thread before anything was watched";
    Pipe p;
    Result<Poller::WatchId> id = poller.Add(p.r.Get(), [](uint32_t) {});
    ASSERT_TRUE(id);
    EXPECT_EQ(SettledThreadsNamed("poller"), before + 1);
    poller.Remove(*id);
  }
  EXPECT_EQ(SettledThreadsNamed("poller"), before);
}

TEST(PollerTest, AWatchLeftInPlaceIsDroppedWithThePoller) {
  Pipe p;
  auto counter = std::make_shared<int>(0);
  std::weak_ptr<int> alive = counter;
  {
    Poller poller;
    ASSERT_TRUE(poller.Add(p.r.Get(), [c = std::move(counter)](uint32_t) { ++*c; }));
    p.Write("x");
  }
  EXPECT_TRUE(alive.expired()) << "the callback outlived its poller";
}

TEST(PollerTest, AOneShotWatchReportsOnceUntilRearmed) {
  Poller poller;
  Pipe p;
  std::atomic<int> calls{0};
  Signal first, second;
  Result<Poller::WatchId> id = poller.AddOneShot(p.r.Get(), [&](uint32_t events) {
    EXPECT_TRUE(events & Poller::kReadable);
    // Nothing is read here: a level-triggered watch would report the same byte forever.
    if (++calls == 1)
      first.Close();
    else
      second.Close();
  });
  ASSERT_TRUE(id) << id.error().Message();
  p.Write("x");
  ASSERT_FALSE(first.Wait(WithTimeout(Context(), kPatience).ctx));
  ExpectLoopRuns(poller);  // a full turn of the loop later, still one call
  EXPECT_EQ(calls.load(), 1);
  // Rearmed with the byte still unread: it reports at once.
  ASSERT_FALSE(poller.Rearm(*id));
  ASSERT_FALSE(second.Wait(WithTimeout(Context(), kPatience).ctx));
  ExpectLoopRuns(poller);
  EXPECT_EQ(calls.load(), 2);
  poller.Remove(*id);
  Error gone = poller.Rearm(*id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Message(), "rearming a watch that is gone");
}

TEST(PollerTest, BadDescriptorsAreErrors) {
  Poller poller;
  Result<Poller::WatchId> id = poller.Add(-1, [](uint32_t) {});
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().Message().find("watching descriptor -1"), std::string::npos)
      << id.error().Message();
  Pipe p;
  Result<Poller::WatchId> first = poller.Add(p.r.Get(), [](uint32_t) {});
  ASSERT_TRUE(first);
  EXPECT_FALSE(poller.Add(p.r.Get(), [](uint32_t) {})) << "one descriptor watched twice";
  poller.Remove(*first);
}

}  // namespace
}  // namespace qov::base
