/*
 * Checks the state names, the stderr ring and the health registry by calling them directly on one
 * thread, with no observer or channel between. Registry cases record transitions and read them
 * back through Snapshot and CurrentState; two of them put a running count in the message, so that
 * a window can be checked record by record. Much of it pins down which calls create an entry,
 * which clear part of it and which forget it.
 */
#include "lifecycle/health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle/state.h"

namespace qov::lifecycle {
namespace {

TEST(StateNames, EveryValueHasItsName) {
  EXPECT_EQ(String(State::kStarting), "starting");
  EXPECT_EQ(String(State::kRunning), "running");
  EXPECT_EQ(String(State::kStopped), "stopped");
  EXPECT_EQ(String(State::kDisabled), "disabled");
  EXPECT_EQ(String(Readiness::kNone), "none");
  EXPECT_EQ(String(Readiness::kDiscovering), "discovering");
  EXPECT_EQ(String(Readiness::kDiscovered), "discovered");
  EXPECT_EQ(String(Readiness::kDiscoveryFailed), "discovery_failed");
  EXPECT_EQ(String(Surface::kUnset), "unset");
  EXPECT_EQ(String(Surface::kStdio), "stdio");
  EXPECT_EQ(String(Surface::kDashboard), "dashboard");
}

TEST(StateNamesDeathTest, AValueOutsideTheTableStopsTheProcess) {
  // The pattern is a regular expression, hence the escaped parentheses. EXPECT_DEATH runs the
  // statement in a child process, so the test itself survives.
  EXPECT_DEATH((void)String(State(7)), "unhandled State\\(7\\)");
  EXPECT_DEATH((void)String(Readiness(-1)), "unhandled Readiness\\(-1\\)");
  EXPECT_DEATH((void)String(Surface(3)), "unhandled Surface\\(3\\)");
}

// --- the stderr ring ---

std::string Bytes(size_t n, size_t seed) {
  std::string s(n, '\0');
  // Seven has no common factor with 26, so a block of 26 bytes uses every letter, and i / 26 moves
  // the next block on by one: with seed 1, byte 0 is b and byte 26 is c. A result shifted by one
  // block therefore does not compare equal.
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + seed + i / 26) % 26);
  return s;
}

TEST(RingBuffer, KeepsExactlyTheLastBytes) {
  // The sums in the table hold for a ring of 30000 to 70000 bytes: a and b make 70000 together, so
  // the first 70000 - kStderrRingSize bytes of a are pushed out and all of b stays.
  const std::string a = Bytes(40000, 1), b = Bytes(30000, 2), big = Bytes(70000, 3);
  const std::string exact = Bytes(kStderrRingSize, 4);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"nothing", {}, ""},
      {"less than the size", {"abc", "", "de"}, "abcde"},
      {"one write larger than the ring", {big}, big.substr(70000 - kStderrRingSize)},
      {"one write of exactly the size", {exact}, exact},
      {"two writes that wrap", {a, b}, a.substr(40000 - (kStderrRingSize - 30000)) + b},
      {"filled exactly, then more", {exact, "xyz"}, exact.substr(3) + "xyz"},
  };
  for (const Case& c : cases) {
    RingBuffer ring;
    for (const std::string& w : c.writes) ring.Write(w);
    EXPECT_EQ(ring.Bytes(), c.want) << c.name;
  }
  // A ring of 4 holds cdef after this write. Without the Reset, adding gh would give efgh; gh
  // alone shows that nothing old is left.
  RingBuffer ring(4);
  ring.Write("abcdef");
  ring.Reset();
  EXPECT_EQ(ring.Bytes(), "");
  ring.Write("gh");
  EXPECT_EQ(ring.Bytes(), "gh");
}

// --- the registry ---

TEST(HealthRegistry, AnEntryComesWithItsFirstTransitionOrItsRing) {
  HealthRegistry health;
  EXPECT_FALSE(health.Snapshot("a", 0, 0));
  EXPECT_FALSE(health.CurrentState("a").found);

  // Asking for the ring creates the entry, with kStarting as its state but no transition behind
  // it, so the generation is 0.
  auto ring = health.GetOrCreateBuffer("a");
  EXPECT_EQ(ring, health.GetOrCreateBuffer("a"));  // every start gets the same ring
  auto s = health.Snapshot("a", 0, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, State::kStarting);
  EXPECT_EQ(s->generation, 0u);
  EXPECT_TRUE(s->transitions.empty());
  EXPECT_EQ(s->total_transitions, 0);

  health.RecordTransition("b", State::kStopped, "error", "boom");
  s = health.Snapshot("b", 0, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->generation, 1u);
  ASSERT_EQ(s->transitions.size(), 1u);
  // A first transition has no recorded state before it; its from side shows the initial values of
  // a new entry, kStarting and an empty reason.
  EXPECT_EQ(s->transitions[0].from_state, State::kStarting);
  EXPECT_EQ(s->transitions[0].from_reason, "");
  EXPECT_EQ(s->transitions[0].to_state, State::kStopped);
  EXPECT_EQ(s->transitions[0].to_reason, "error");
  EXPECT_EQ(s->message, "boom");
  health.RecordTransition("b", State::kStarting, "restarting", "");
  s = health.Snapshot("b", 0, 0);
  EXPECT_EQ(s->message, "");  // an empty message clears the old one
  EXPECT_EQ(s->transitions[1].from_reason, "error");

  std::vector<std::string> aliases = health.Aliases();
  std::sort(aliases.begin(), aliases.end());
  EXPECT_EQ(aliases, (std::vector<std::string>{"a", "b"}));
}

TEST(HealthRegistry, SnapshotWindowsCountBackFromTheNewest) {
  HealthRegistry health;
  for (int i = 1; i <= 25; ++i)
    health.RecordTransition("s", State::kRunning, "", std::to_string(i));
  // offset skips that many of the newest records and limit takes the ones before them, returned
  // oldest first. A limit of 0 means 20, and a negative offset counts as 0. With 25 records,
  // offset 5 skips 21 to 25 and limit 10 then gives 11 to 20; offset 20 leaves just 1 to 5, and
  // offset 30 nothing.
  auto numbers = [&](int64_t offset, int64_t limit) {
    auto s = health.Snapshot("s", offset, limit);
    EXPECT_EQ(s->total_transitions, 25);
    std::vector<int> out;
    for (const Transition& t : s->transitions) out.push_back(std::stoi(t.message));
    return out;
  };
  auto range = [](int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
  };
  EXPECT_EQ(numbers(0, 0), range(6, 25));
  EXPECT_EQ(numbers(5, 10), range(11, 20));
  EXPECT_EQ(numbers(-3, 2), range(24, 25));
  EXPECT_EQ(numbers(30, 0), std::vector<int>{});
  EXPECT_EQ(numbers(20, 10), range(1, 5));
}

TEST(HealthRegistry, KeptHistoryIsBoundedButStillCountedFromTheNewest) {
  HealthRegistry health;
  // Five more than are kept, so records 1 to 5 fall out and 6 is the oldest left.
  const int total = int(HealthRegistry::kKeptTransitions) + 5;
  for (int i = 1; i <= total; ++i)
    health.RecordTransition("s", State::kRunning, "", std::to_string(i));
  auto s = health.Snapshot("s", 2, 3);
  EXPECT_EQ(s->total_transitions, total);
  EXPECT_EQ(s->generation, uint64_t(total));
  ASSERT_EQ(s->transitions.size(), 3u);
  EXPECT_EQ(s->transitions[0].message, std::to_string(total - 4));
  EXPECT_EQ(s->transitions[2].message, std::to_string(total - 2));
  // The oldest records are gone; a window over them holds what is left of it.
  s = health.Snapshot("s", int64_t(HealthRegistry::kKeptTransitions) - 2, 5);
  // The window skips the newest kKeptTransitions - 2 records, so of the five asked for just 6 and
  // 7 remain.
  ASSERT_EQ(s->transitions.size(), 2u);
  EXPECT_EQ(s->transitions[0].message, "6");
}

TEST(HealthRegistry, ReadinessShowsOnlyWhileRunning) {
  HealthRegistry health;
  std::vector<std::string> observed;
  health.SetOnReadiness([&](std::string_view alias, Readiness r) {
    observed.push_back(std::string(alias) + "=" + std::string(String(r)));
  });
  health.SetReadiness("unknown", Readiness::kDiscovered);  // ignored, no hook
  health.RecordTransition("s", State::kRunning, "", "");
  health.SetReadiness("s", Readiness::kDiscovered);
  EXPECT_EQ(health.Snapshot("s", 0, 0)->readiness, Readiness::kDiscovered);
  EXPECT_EQ(health.CurrentState("s").readiness, Readiness::kDiscovered);
  health.RecordTransition("s", State::kStopped, "error", "");
  EXPECT_EQ(health.Snapshot("s", 0, 0)->readiness, Readiness::kNone);
  EXPECT_EQ(health.CurrentState("s").readiness, Readiness::kNone);
  // The hook ran for the accepted SetReadiness and for nothing else: neither the unknown alias nor
  // the change to kNone by the stop reached it.
  EXPECT_EQ(observed, std::vector<std::string>{"s=discovered"});
}

TEST(HealthRegistry, ARestartPlanLastsUntilTheServerRuns) {
  HealthRegistry r;
  // Taken once, so that the plans compared below hold the very same time point.
  const auto due = std::chrono::system_clock::now() + std::chrono::seconds(4);
  r.SetRestartPlan("ghost", {2, due});  // no entry: ignored
  EXPECT_FALSE(r.Snapshot("ghost", 0, 1).has_value());
  r.RecordTransition("a", State::kStopped, "error", "exit status 1");
  r.SetRestartPlan("a", {2, due});
  EXPECT_EQ(r.Snapshot("a", 0, 1)->restart, (RestartPlan{2, due}));
  // Another failed round of starting and stopping keeps the plan, so a reader still sees the
  // attempts between restarts; reaching kRunning is what clears it.
  r.RecordTransition("a", State::kStarting, "restarting", "");
  r.RecordTransition("a", State::kStopped, "error", "exit status 1");
  EXPECT_EQ(r.Snapshot("a", 0, 1)->restart, (RestartPlan{2, due}));
  r.RecordTransition("a", State::kStarting, "restarting", "");
  r.RecordTransition("a", State::kRunning, "", "");
  EXPECT_EQ(r.Snapshot("a", 0, 1)->restart, RestartPlan{});
}

TEST(HealthRegistry, ListenersFireOnceAtTheirAliasesNextTransition) {
  HealthRegistry health;
  int listens = 0;
  health.SetOnListen([&](std::string_view) { ++listens; });
  TransitionListener a1 = health.OnTransition(base::Context(), "a");
  TransitionListener a2 = health.OnTransition(base::Context(), "a");
  TransitionListener b = health.OnTransition(base::Context(), "b");
  TransitionListener cancelled = health.OnTransition(base::Context(), "a");
  cancelled.cancel();
  EXPECT_EQ(listens, 4);

  health.RecordTransition("a", State::kRunning, "", "");
  EXPECT_TRUE(a1.signal->Closed());
  EXPECT_TRUE(a2.signal->Closed());
  EXPECT_FALSE(b.signal->Closed());
  // Cancelling removes the listener without closing its signal, so a wait on it needs some other
  // end.
  EXPECT_FALSE(cancelled.signal->Closed());
  a1.cancel();  // after the firing: harmless

  // A fired listener does not fire again; a new one sees the next transition.
  TransitionListener a3 = health.OnTransition(base::Context(), "a");
  health.RecordTransition("a", State::kStopped, "completed", "");
  EXPECT_TRUE(a3.signal->Closed());
  EXPECT_FALSE(b.signal->Closed());
}

TEST(HealthRegistry, DeleteForgetsHistoryAndRing) {
  HealthRegistry health;
  auto old_ring = health.GetOrCreateBuffer("a");
  old_ring->Write("old output");
  health.RecordTransition("a", State::kRunning, "", "");
  health.RecordTransition("a", State::kStopped, "completed", "");
  health.Delete("a");
  EXPECT_FALSE(health.Snapshot("a", 0, 0));
  old_ring->Write(" still writable");  // a copier that still holds it is not hurt

  health.RecordTransition("a", State::kStarting, "initializing", "");
  auto s = health.Snapshot("a", 0, 0);
  // A deleted alias starts over at 1 instead of going on to 3.
  EXPECT_EQ(s->generation, 1u);
  EXPECT_EQ(s->total_transitions, 1);
  // The new entry has a ring of its own: neither the text from before the Delete nor the write
  // through the old pointer shows up in it.
  EXPECT_EQ(health.GetOrCreateBuffer("a")->Bytes(), "");
  health.Delete("never-there");
}

TEST(HealthRegistry, ProvideInstallsTheContextsHooks) {
  std::vector<std::string> seen;
  auto sink = std::make_shared<base::Channel<std::shared_ptr<HealthRegistry>>>(1);
  base::Context ctx = base::Context()
                          .WithValue(kReadinessObserverKey,
                                     ReadinessObserver([&](std::string_view alias, Readiness) {
                                       seen.push_back(std::string(alias));
                                     }))
                          .WithValue(kHealthRegistrySinkKey, sink);
  auto health = ProvideHealthRegistry(ctx);
  // value_or turns an empty channel into a null pointer, so a registry that was not offered fails
  // the comparison instead of an empty optional being read.
  EXPECT_EQ(sink->TryReceive().value_or(nullptr), health);
  health->RecordTransition("a", State::kRunning, "", "");
  health->SetReadiness("a", Readiness::kDiscovering);
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  // Without the values: a plain registry.
  EXPECT_TRUE(ProvideHealthRegistry(base::Context()));
}

TEST(ShutdownSignal, BeginsWithTheRootContext) {
  auto root = base::WithCancel(base::Context());
  ShutdownSignal shutdown(root.ctx);
  // The copy is taken before the cancel, which shows that copies follow the same context; a signal
  // built without a context has not begun.
  ShutdownSignal copy = shutdown;
  EXPECT_FALSE(copy.Begun());
  root.cancel();
  EXPECT_TRUE(shutdown.Begun());
  EXPECT_TRUE(copy.Begun());
  EXPECT_FALSE(ShutdownSignal().Begun());
}

}  // namespace
}  // namespace qov::lifecycle
