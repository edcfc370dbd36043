/*
 * Checks the exact JSON of tool results and runs the settling waits against a real HealthRegistry.
 * The fixture hooks the registry's state read, so scripted transitions happen at a known point
 * between a read and the wait that follows, without sleeps or a second thread. A test records the
 * initial state, installs its steps and calls a wait form, then compares the result and, in the
 * table test, the number of reads. The bound tests at the end set the environment variable before
 * the call, because it is read when the wait is called.
 */
#include "mgmt/results.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/health.h"
#include "testing/config.h"

namespace qov::mgmt {
namespace {

using namespace std::chrono_literals;
using lifecycle::State;

// Meta values are JSON text already, which is why the string values carry their own quotes. The
// last case passes its keys unsorted; update_available ends up behind the qov_ keys because u
// sorts after q.
TEST(ToolResultTest, GoldenResults) {
  struct Case {
    const char* name;
    mcp::JsonObject result;
    std::string want;
  } cases[] = {
      {"refusal", toolError("alias \"x\" already exists"),
       R"({"content":[{"type":"text","text":"alias \"x\" already exists"}],"isError":true})"},
      {"success without meta", toolResult("Disabled x.", std::nullopt),
       R"({"content":[{"type":"text","text":"Disabled x."}]})"},
      {"success with an empty meta", toolResult("ok", Meta{}),
       R"({"content":[{"type":"text","text":"ok"}],"_meta":{}})"},
      {"meta keys in byte order, values as given",
       toolResult("Enabled weather.\nServer is running.",
                  Meta{{"qov_state", R"("running")"},
                       {"qov_server", R"("weather")"},
                       {"qov_tools", R"([{"name":"forecast","enabled":true}])"},
                       {"qov_missing_secrets", "[]"},
                       {"update_available", "false"}}),
       R"({"content":[{"type":"text","text":"Enabled weather.\nServer is running."}],)"
       R"("_meta":{"qov_missing_secrets":[],"qov_server":"weather","qov_state":"running",)"
       R"("qov_tools":[{"name":"forecast","enabled":true}],"update_available":false}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result.Encode(), c.want) << c.name;
}

// Drives the registry from inside the wait: after the wait's n-th read of the state
// (the first is the read that follows the listener's registration), step n runs. A
// transition recorded there is one the wait must not miss.
class StableWaitTest : public ::testing::Test {
 protected:
  using Step = std::function<void()>;

  void SetUp() override {
    health_.SetOnCurrentState([this](std::string_view) {
      Step step;
      {
        std::lock_guard lock(mu_);
        ++reads_;
        if (next_ < steps_.size()) step = steps_[next_++];
      }
      // The step is copied out under the lock but runs after its release, so a step that reads the
      // state or the count would not block on mu_, which is not recursive.
      if (step) step();
    });
  }

  // State and reason are captured by value because the step runs later, inside a wait. The alias
  // is fixed, so tests using these steps have to wait on srv.
  Step record(State state, std::string reason = "") {
    return [this, state, reason] { health_.RecordTransition("srv", state, reason, ""); };
  }
  // Replaces the steps but leaves next_ where it was; a test that scripts more than once has to
  // set next_ back to 0, or the new steps are skipped.
  void script(std::vector<Step> steps) { steps_ = std::move(steps); }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

  lifecycle::HealthRegistry health_;
  std::mutex mu_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  int reads_ = 0;
};

using WaitFn = StableState (*)(const base::Context&, lifecycle::HealthRegistry&, std::string_view,
                               std::chrono::nanoseconds);

// The read count shows that a wait neither stops early nor reads on. In the failing start, reads
// one and two give starting, and the second step records stopped. The third read returns that
// state, so the running recorded right after it no longer changes the result.
TEST_F(StableWaitTest, EachFormReturnsTheFirstSettledState) {
  struct Case {
    const char* name;
    // A function pointer carries no default arguments, so calls through it have to name the bound.
    WaitFn wait;
    State initial;
    std::vector<std::pair<State, std::string>> transitions;  // one after each read
    StableState want;
    int reads;
  } cases[] = {
      {"plain form on a running server",
       waitForStable,
       State::kRunning,
       {},
       {State::kRunning, "", true},
       1},
      {"plain form: a failing start",
       waitForStable,
       State::kStarting,
       {{State::kStarting, "restarting"}, {State::kStopped, "init_timeout"}, {State::kRunning, ""}},
       {State::kStopped, "init_timeout", true},
       3},
      {"plain form: a disabled server has settled",
       waitForStable,
       State::kDisabled,
       {},
       {State::kDisabled, "", true},
       1},
      {"add form waits while disabled",
       waitForStableEnabled,
       State::kDisabled,
       {{State::kStarting, "initializing"}, {State::kRunning, ""}},
       {State::kRunning, "", true},
       3},
      {"disable form waits while running",
       waitForStableDisabled,
       State::kRunning,
       {{State::kStopped, "completed"}},
       {State::kStopped, "completed", true},
       2},
      {"disable form accepts disabled",
       waitForStableDisabled,
       State::kRunning,
       {{State::kDisabled, ""}},
       {State::kDisabled, "", true},
       2},
      {"restart form needs a transition first",
       waitForStableRestarting,
       State::kRunning,
       {{State::kStarting, "restarting"}, {State::kStopped, "error"}},
       {State::kStopped, "error", true},
       3},
      {"restart form after a transition straight to running",
       waitForStableRestarting,
       State::kRunning,
       {{State::kRunning, ""}},
       {State::kRunning, "", true},
       2},
  };
  for (const Case& c : cases) {
    // Removing the entry gives each case a fresh start. The initial state is recorded before the
    // wait registers its listener, so it does not count as the transition the restart form needs.
    health_.Delete("srv");
    health_.RecordTransition("srv", c.initial, "", "");
    std::vector<Step> steps;
    for (const auto& [state, reason] : c.transitions) steps.push_back(record(state, reason));
    next_ = 0;
    reads_ = 0;
    script(std::move(steps));
    // The bound is a backstop: a missed transition would make the case fail with starting after
    // ten seconds instead of hanging the test.
    StableState got = c.wait(base::Context::Background(), health_, "srv", 10s);
    EXPECT_EQ(got, c.want) << c.name << ": got " << lifecycle::String(got.state) << " "
                           << got.reason;
    EXPECT_EQ(reads(), c.reads) << c.name;
  }
}

TEST_F(StableWaitTest, AnUnknownAliasReturnsAtOnce) {
  for (WaitFn wait :
       {&waitForStable, &waitForStableEnabled, &waitForStableDisabled, &waitForStableRestarting}) {
    // No bound and a context that never ends: only the unknown alias can end the wait.
    StableState got = wait(base::Context::Background(), health_, "nobody", 0s);
    EXPECT_EQ(got, (StableState{State::kStarting, "", false}));
  }
}

TEST_F(StableWaitTest, AnEndedContextReportsStartingWithTheReasonReadLast) {
  for (WaitFn wait : {&waitForStable, &waitForStableDisabled}) {
    health_.Delete("srv");
    health_.RecordTransition("srv", State::kStarting, "initializing", "");
    base::CancelableContext ctx = base::WithCancel(base::Context::Background());
    next_ = 0;
    // The first read gives initializing, and its step wakes the wait with restarting. The second
    // read picks that up before its step cancels the context, so restarting is the reason
    // reported.
    script({record(State::kStarting, "restarting"), [&ctx] { ctx.cancel(); }});
    StableState got = wait(ctx.ctx, health_, "srv", 0s);
    EXPECT_EQ(got, (StableState{State::kStarting, "restarting", true}));
  }
  // A running server the disable form waits on: still `starting` when the caller leaves.
  health_.Delete("srv");
  health_.RecordTransition("srv", State::kRunning, "", "");
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  next_ = 0;
  script({[&ctx] { ctx.cancel(); }});
  // The registry still says running here, yet the result is starting, because the wait gave up
  // before the server left the state it was waiting on.
  EXPECT_EQ(waitForStableDisabled(ctx.ctx, health_, "srv", 0s),
            (StableState{State::kStarting, "", true}));
}

TEST_F(StableWaitTest, AServerThatVanishesMidWaitEndsAtTheBound) {
  health_.RecordTransition("srv", State::kStarting, "initializing", "");
  // The transition wakes the wait, which then finds no entry: it reads `starting` and
  // would wait for the caller's context, which never ends here.
  script({[this] {
    health_.RecordTransition("srv", State::kStarting, "restarting", "");
    health_.Delete("srv");
  }});
  const auto start = std::chrono::steady_clock::now();
  StableState got = waitForStable(base::Context::Background(), health_, "srv", 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // The reason is empty rather than restarting because the entry was already gone at the read
  // after the wake-up. The known flag still holds, since it reflects the first read.
  EXPECT_EQ(got, (StableState{State::kStarting, "", true}));
  // The lower limit proves that the wait used its whole bound; the upper one lies far below the 45
  // second default, so it shows that the passed bound was the one applied.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace qov::mgmt

namespace qov::mgmt {
namespace {

// An empty value counts as unset, while 0 is accepted and kept as zero. A sign or a decimal point
// makes the whole value invalid: 1.5 gives the default, not 1.
TEST(StableWaitBoundTest, TheSettingReplacesTheDefault) {
  const struct {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {nullptr, kStableWaitBound},        {"", kStableWaitBound},
      {"1", std::chrono::seconds(1)},     {"0", std::chrono::seconds(0)},
      {"120", std::chrono::seconds(120)}, {"-1", kStableWaitBound},
      {"1.5", kStableWaitBound},          {"999999999", kStableWaitBound},
  };
  for (const auto& c : cases) {
    config::testing::ScopedEnv env(kStableWaitEnv, c.value);
    EXPECT_EQ(StableWaitBound(), c.want) << (c.value ? c.value : "<unset>");
  }
}

// The bound is left out of the call on purpose: the default argument is evaluated at each call, so
// the variable set above takes effect.
TEST(StableWaitBoundTest, AWaitThatNeverSettlesEndsAtTheSetBound) {
  config::testing::ScopedEnv env(kStableWaitEnv, "1");
  lifecycle::HealthRegistry health;
  health.RecordTransition("slow", State::kStarting, "initializing", "");
  // Nothing else ends this wait: without the setting it would last kStableWaitBound.
  StableState got = waitForStable(base::Context::Background(), health, "slow");
  EXPECT_EQ(got.state, State::kStarting);
  EXPECT_EQ(got.reason, "initializing");
  EXPECT_TRUE(got.known);
}

}  // namespace
}  // namespace qov::mgmt
