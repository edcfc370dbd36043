#include "connectivity/activity_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "base/writer.h"

namespace qov::connectivity {
namespace {

using namespace std::chrono_literals;

base::Context patience() { return base::WithTimeout(base::Context(), 30s).ctx; }

TEST(InitActivityMonitor, TripsAfterAWholeWindowWithoutActivity) {
  base::Signal cancelled;
  InitActivityMonitor m(100ms, [&] { cancelled.Close(); });
  m.Arm();
  ASSERT_FALSE(cancelled.Wait(patience()));
  EXPECT_TRUE(m.DidTrip());
  m.Disarm();
  m.Disarm();                // harmless
  EXPECT_TRUE(m.DidTrip());  // never cleared
}

TEST(InitActivityMonitor, ActivityKeepsTheWindowOpen) {
  std::atomic<bool> cancelled{false};
  auto monitor = std::make_shared<InitActivityMonitor>(400ms, [&] { cancelled = true; });
  auto sink = std::make_shared<base::StringWriter>();
  MonitorWriter writer(monitor, sink);
  monitor->Arm();
  // Writes, even empty ones, at a small fraction of the window for three windows.
  const auto until = base::Clock::now() + 1200ms;
  while (base::Clock::now() < until) {
    writer.Write("");
    std::this_thread::sleep_for(10ms);
  }
  writer.Write("passed on");
  EXPECT_FALSE(cancelled);
  EXPECT_FALSE(monitor->DidTrip());
  monitor->Disarm();
  EXPECT_FALSE(monitor->DidTrip());
  EXPECT_EQ(sink->Text(), "passed on");
}

TEST(InitActivityMonitor, ADisarmedOrNeverArmedMonitorNeverTrips) {
  std::atomic<bool> cancelled{false};
  {
    InitActivityMonitor never(1ms, [&] { cancelled = true; });
    never.Bump();
  }
  InitActivityMonitor m(50ms, [&] { cancelled = true; });
  m.Arm();
  m.Disarm();
  std::this_thread::sleep_for(150ms);  // three windows: nothing may fire after the disarm
  m.Bump();
  EXPECT_FALSE(cancelled);
  EXPECT_FALSE(m.DidTrip());
}

}  // namespace
}  // namespace qov::connectivity
