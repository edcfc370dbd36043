/*
 * Builds tool answers and blocks a caller until a server's state in the health registry has
 * settled. The public wait forms differ in the flags and callback they hand to waitFor, which
 * registers a listener, runs the callback if there is one, reads the state and loops until
 * isStable accepts it. After a wake-up the listener is replaced before the state is read again,
 * and that order keeps a transition from slipping between reading and waiting. The time bound is
 * laid over the caller's context, so a single Wait call covers both ways of giving up.
 */
#include "mgmt/results.h"

#include <cstdlib>
#include <string_view>

#include "base/scope_exit.h"
#include "lifecycle/health.h"

namespace qov::mgmt {

using lifecycle::State;

mcp::JsonObject toolError(std::string_view text) { return mcp::TextResult(text, true); }

mcp::JsonObject toolResult(std::string_view text, const std::optional<Meta>& meta) {
  return meta ? mcp::TextResultWithMeta(text, *meta) : mcp::TextResult(text);
}

namespace {

// No flag holds the wait on a stopped server, so it passes once a demanded transition was seen.
// With wait_while_running alone set, running is refused while stopped and disabled pass.
bool isStable(State state, bool seen_transition, bool wait_while_disabled, bool wait_while_running,
              bool need_transition) {
  if (need_transition && !seen_transition) return false;
  if (state == State::kStarting) return false;
  if (wait_while_disabled && state == State::kDisabled) return false;
  if (wait_while_running && state == State::kRunning) return false;
  return true;
}

// The listener is cancelled on every way out of the wait.
class listenerGuard {
 public:
  listenerGuard(lifecycle::HealthRegistry& health, const base::Context& ctx, std::string_view alias)
      : listener_(health.OnTransition(ctx, alias)) {}
  ~listenerGuard() { cancel(); }
  listenerGuard(const listenerGuard&) = delete;
  listenerGuard& operator=(const listenerGuard&) = delete;

  const base::Signal& Signal() const { return *listener_.signal; }
  // A transition that lands between the cancel and the new registration signals neither listener,
  // so the caller has to read the state after this call, as waitFor does.
  void Renew(lifecycle::HealthRegistry& health, const base::Context& ctx, std::string_view alias) {
    cancel();
    listener_ = health.OnTransition(ctx, alias);
  }

 private:
  void cancel() {
    if (listener_.cancel) listener_.cancel();
  }
  lifecycle::TransitionListener listener_;
};

}  // namespace

namespace {

StableState waitFor(const base::Context& ctx, lifecycle::HealthRegistry& health,
                    std::string_view alias, bool wait_while_disabled, bool wait_while_running,
                    bool need_transition, std::chrono::nanoseconds bound,
                    const std::function<void()>& after_listen) {
  listenerGuard listener(health, ctx, alias);
  // A request filed here may be carried out before the next line runs; the listener already
  // exists, so that transition still wakes the wait. The bound starts later and does not count the
  // time spent here.
  if (after_listen) after_listen();
  lifecycle::StateReading reading = health.CurrentState(alias);
  if (!reading.found) return {State::kStarting, "", false};

  base::CancelableContext bounded = bound > std::chrono::nanoseconds::zero()
                                        ? base::WithTimeout(ctx, bound)
                                        : base::WithCancel(ctx);
  // Declared after bounded, so it runs while the context it refers to still exists.
  base::ScopeExit release([&bounded] { bounded.cancel(); });
  bool seen_transition = false;
  while (!isStable(reading.state, seen_transition, wait_while_disabled, wait_while_running,
                   need_transition)) {
    // A true result means the context ended, through the caller or the bound. The last field stays
    // true because the first read found an entry.
    if (listener.Signal().Wait(bounded.ctx)) return {State::kStarting, reading.reason, true};
    listener.Renew(health, ctx, alias);
    // An alias that vanished meanwhile reads as starting: the wait goes on until the
    // bound or the context ends it.
    reading = health.CurrentState(alias);
    // Set whatever state was read, so a transition from running to running satisfies
    // need_transition too.
    seen_transition = true;
  }
  return {reading.state, reading.reason, true};
}

}  // namespace

std::chrono::nanoseconds StableWaitBound() {
  const char* text = std::getenv(kStableWaitEnv);
  if (!text || !*text) return kStableWaitBound;
  constexpr long kMaxSeconds = 86400;
  long seconds = 0;
  for (std::string_view rest = text; !rest.empty(); rest.remove_prefix(1)) {
    if (rest.front() < '0' || rest.front() > '9') return kStableWaitBound;
    seconds = seconds * 10 + (rest.front() - '0');
    // Checking after each digit keeps the value at 86400 or less before the next multiplication,
    // which therefore cannot overflow: 999999999 is refused at its fifth digit, when seconds is
    // 99999.
    if (seconds > kMaxSeconds) return kStableWaitBound;
  }
  return std::chrono::seconds(seconds);
}

StableState waitForStableImpl(const base::Context& ctx, lifecycle::HealthRegistry& health,
                              std::string_view alias, bool wait_while_disabled,
                              bool wait_while_running, bool need_transition,
                              std::chrono::nanoseconds bound) {
  return waitFor(ctx, health, alias, wait_while_disabled, wait_while_running, need_transition,
                 bound, nullptr);
}

StableState waitForStableRestartingAfter(const base::Context& ctx,
                                         lifecycle::HealthRegistry& health, std::string_view alias,
                                         const std::function<void()>& request,
                                         std::chrono::nanoseconds bound) {
  return waitFor(ctx, health, alias, false, false, true, bound, request);
}

StableState waitForStable(const base::Context& ctx, lifecycle::HealthRegistry& health,
                          std::string_view alias, std::chrono::nanoseconds bound) {
  return waitForStableImpl(ctx, health, alias, false, false, false, bound);
}

StableState waitForStableEnabled(const base::Context& ctx, lifecycle::HealthRegistry& health,
                                 std::string_view alias, std::chrono::nanoseconds bound) {
  return waitForStableImpl(ctx, health, alias, true, false, false, bound);
}

StableState waitForStableDisabled(const base::Context& ctx, lifecycle::HealthRegistry& health,
                                  std::string_view alias, std::chrono::nanoseconds bound) {
  return waitForStableImpl(ctx, health, alias, false, true, false, bound);
}

StableState waitForStableRestarting(const base::Context& ctx, lifecycle::HealthRegistry& health,
                                    std::string_view alias, std::chrono::nanoseconds bound) {
  return waitForStableImpl(ctx, health, alias, false, false, true, bound);
}

}  // namespace qov::mgmt
