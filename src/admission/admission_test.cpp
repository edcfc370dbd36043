#include "admission/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qov::admission {
namespace {

using namespace std::chrono_literals;

base::Context bounded() { return base::WithTimeout(base::Context::Background(), 10s).ctx; }

// Starts an acquisition on its own thread and records when it is granted.
struct Pending {
  Pending(Admission& adm, Mode mode, std::string alias, std::vector<std::string>* order,
          std::mutex* mu, std::string name)
      : thread([=, &adm, this] {
          base::Result<Admitted> r = mode == Mode::kProcessExclusive ? adm.Process(bounded())
                                     : mode == Mode::kServerExclusive
                                         ? adm.Exclusive(bounded(), alias)
                                         : adm.Shared(bounded(), alias);
          ASSERT_TRUE(r);
          {
            std::lock_guard lock(*mu);
            order->push_back(name);
          }
          hold = r->hold;
          granted = true;
        }) {}
  ~Pending() {
    if (thread.joinable()) thread.join();
  }
  void Join() { thread.join(); }
  HoldPtr hold;
  std::atomic<bool> granted{false};
  std::thread thread;
};

// Waits until `n` acquisitions are queued (bounded, so a fault fails instead of hanging).
void queued(const Admission& adm, size_t n) {
  for (int i = 0; i < 5000 && adm.Waiting() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(adm.Waiting(), n);
}

TEST(Admission, SharedBehindSharedGoesAheadButExclusiveWaitsInLine) {
  Admission adm;
  std::vector<std::string> order;
  std::mutex mu;
  auto a = adm.Exclusive(bounded(), "A").value();
  Pending shared_a(adm, Mode::kShared, "A", &order, &mu, "shared A");
  queued(adm, 1);
  Pending shared_b(adm, Mode::kShared, "B", &order, &mu, "shared B");
  shared_b.Join();  // granted at once: everything ahead of it is shared and B is free
  Pending exclusive_b(adm, Mode::kServerExclusive, "B2", &order, &mu, "exclusive B2");
  queued(adm, 2);
  EXPECT_FALSE(exclusive_b.granted);  // free server, but behind a waiter
  Release(a.hold);
  shared_a.Join();
  exclusive_b.Join();
  // Both are granted by the same release; which thread notices first is not an order.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "shared B");
  Release(shared_a.hold);
  Release(shared_b.hold);
  Release(exclusive_b.hold);
}

TEST(Admission, ProcessHoldWaitsForEveryServerAndBlocksTheRestInOrder) {
  Admission adm;
  std::vector<std::string> order;
  std::mutex mu;
  auto s = adm.Shared(bounded(), "A").value();
  Pending process(adm, Mode::kProcessExclusive, "", &order, &mu, "process");
  queued(adm, 1);
  Pending later1(adm, Mode::kShared, "B", &order, &mu, "shared B");
  queued(adm, 2);
  Pending later2(adm, Mode::kServerExclusive, "C", &order, &mu, "exclusive C");
  queued(adm, 3);
  EXPECT_FALSE(process.granted);
  EXPECT_FALSE(later1.granted);  // B is free, but a process request is ahead
  Release(s.hold);
  process.Join();
  queued(adm, 2);
  EXPECT_FALSE(later1.granted);
  EXPECT_NE(adm.ProcessHeld(), std::chrono::system_clock::time_point{});
  Release(process.hold);
  later1.Join();
  later2.Join();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "process");
  Release(later1.hold);
  Release(later2.hold);
}

TEST(Admission, AttributionCoverageAndHolds) {
  Admission adm;
  auto p = adm.Process(bounded()).value();
  EXPECT_TRUE(adm.Holds(p.ctx, "any"));
  EXPECT_EQ(adm.Attribute("any"), Attribution::kScript);
  EXPECT_TRUE(base::Is(adm.Exclusive(p.ctx, "A").error(), kErrAlreadyAdmitted));
  EXPECT_TRUE(base::Is(adm.Process(p.ctx).error(), kErrAlreadyAdmitted));
  Settle(p.hold);
  EXPECT_EQ(adm.Attribute("any"), Attribution::kNoCaller);
  Release(p.hold);
  EXPECT_FALSE(adm.Holds(p.ctx, "any"));
  Release(p.hold);  // a second release does nothing
  Release(nullptr);

  auto x = adm.Exclusive(bounded(), "A").value();
  EXPECT_EQ(adm.Attribute("A"), Attribution::kCall);
  EXPECT_NE(adm.ExclusiveHeld("A"), std::chrono::system_clock::time_point{});
  EXPECT_FALSE(adm.Holds(x.ctx, "B"));
  Release(x.hold);

  auto s = adm.Shared(bounded(), "A").value();
  EXPECT_EQ(adm.Attribute("A"), Attribution::kNoCaller);  // shared holds never attribute
  EXPECT_EQ(adm.ExclusiveHeld("A"), std::chrono::system_clock::time_point{});
  EXPECT_TRUE(base::Is(adm.Shared(s.ctx, "A").error(), kErrAlreadyAdmitted));
  auto other = adm.Exclusive(s.ctx, "B");  // a hold on A does not cover B
  ASSERT_TRUE(other);
  Release(other->hold);
  Release(s.hold);

  Admission another;
  auto foreign = another.Shared(bounded(), "A").value();
  EXPECT_FALSE(adm.Holds(foreign.ctx, "A"));
  Release(foreign.hold);
}

TEST(Admission, VirtualServerAndMissingAlias) {
  Admission adm;
  auto p = adm.Process(bounded()).value();
  auto v = adm.Exclusive(bounded(), "ui_builder");  // even while the process hold exists
  ASSERT_TRUE(v);
  EXPECT_EQ(v->hold, nullptr);
  EXPECT_TRUE(base::Is(adm.Shared(bounded(), "").error(), kErrNoServer));
  Release(p.hold);
}

TEST(Admission, AGiveUpLeavesNothingBehindAndUnblocksTheQueue) {
  Admission adm;
  std::vector<std::string> order;
  std::mutex mu;
  auto a = adm.Exclusive(bounded(), "A").value();
  auto short_ctx = base::WithTimeout(base::Context::Background(), 500ms);
  std::thread blocked([&] {
    auto r = adm.Exclusive(short_ctx.ctx, "A");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrNotAdmitted));
    EXPECT_EQ(r.error().Message(),
              "call not admitted: another caller holds admission; send the call again");
  });
  queued(adm, 1);
  // Behind the waiting exclusive request, an exclusive request for a free server waits...
  Pending behind(adm, Mode::kServerExclusive, "B", &order, &mu, "exclusive B");
  blocked.join();
  // ...and is granted once the waiter ahead gave up.
  behind.Join();
  Release(behind.hold);
  Release(a.hold);
  auto again = adm.Exclusive(bounded(), "A");
  ASSERT_TRUE(again);
  Release(again->hold);
}

}  // namespace
}  // namespace qov::admission
