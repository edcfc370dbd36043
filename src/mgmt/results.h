// How the management tools answer, and how they wait for a server to settle.
//
// Every answer is one text block. A refusal or failure is an error result without
// `_meta`, never a protocol error: the model reads the text and can act on it. A
// success may carry machine-readable facts under `_meta`, whose top-level keys begin
// with "qov_" (the objects inside its lists use plain keys).
//
// After a tool has changed the configuration or asked for a restart it waits on the
// health registry until the server's state has settled, so its answer can say whether
// the server runs, stopped or is still starting. A listener is registered before the
// state is read, so a transition between the two still wakes the wait.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "lifecycle/state.h"
#include "mcp/protocol.h"

namespace qov::lifecycle {
class HealthRegistry;
}

namespace qov::mgmt {

// The `_meta` of a success: each top-level key with its JSON value. The keys are
// written in ascending byte order.
using Meta = mcp::ResultMeta;

// A refusal or failure: the flag set, one text block holding `text`, no `_meta`.
mcp::JsonObject toolError(std::string_view text);
// A success: one text block and, when `meta` is given, `_meta` (an empty map included).
mcp::JsonObject toolResult(std::string_view text, const std::optional<Meta>& meta);

// Where a wait left the server: the settled state, the reason of the state read last,
// and whether the registry had an entry for the alias when the wait began.
struct StableState {
  lifecycle::State state = lifecycle::State::kStarting;
  std::string reason;
  bool known = false;

  bool operator==(const StableState&) const = default;
};

// How long a wait lasts at most when the caller's context does not end it first. A
// server that never settles (or whose entry vanished during the wait) is then reported
// as still starting while the client is still listening: common MCP clients give up
// on a request after 60 s.
inline constexpr std::chrono::seconds kStableWaitBound{45};
// The setting that replaces it: a whole number of seconds, 0 for no bound but the
// request's context.
inline constexpr const char* kStableWaitEnv = "QOV_STABLE_WAIT_SECONDS";

// The bound the waits use: the setting when it holds a whole number of seconds from 0 to
// 86400, else kStableWaitBound. Read at every wait, so a value set for the process holds.
std::chrono::nanoseconds StableWaitBound();

// The wait: keeps waiting while the state is `starting`, and besides while it is
// `disabled` (`wait_while_disabled`), while it is `running` (`wait_while_running`), or
// until one transition was seen (`need_transition`). An alias the registry does not
// know gives (starting, "", false) at once. When `ctx` ends or `bound` passes first
// (a bound of zero or less: only `ctx`), the result is `starting` with the reason read
// last, whatever state the wait was waiting to leave.
StableState waitForStableImpl(const base::Context& ctx, lifecycle::HealthRegistry& health,
                              std::string_view alias, bool wait_while_disabled,
                              bool wait_while_running, bool need_transition,
                              std::chrono::nanoseconds bound);

// After an enable or re-enable, and when reporting an already enabled server.
StableState waitForStable(const base::Context& ctx, lifecycle::HealthRegistry& health,
                          std::string_view alias,
                          std::chrono::nanoseconds bound = StableWaitBound());
// After adding a custom server, whose entry may still read `disabled`.
StableState waitForStableEnabled(const base::Context& ctx, lifecycle::HealthRegistry& health,
                                 std::string_view alias,
                                 std::chrono::nanoseconds bound = StableWaitBound());
// After a disable: until the server is `stopped` or `disabled`.
StableState waitForStableDisabled(const base::Context& ctx, lifecycle::HealthRegistry& health,
                                  std::string_view alias,
                                  std::chrono::nanoseconds bound = StableWaitBound());
// After a restart request: a running server still reads `running` until the restart
// begins, so one transition must be seen first.
StableState waitForStableRestarting(const base::Context& ctx, lifecycle::HealthRegistry& health,
                                    std::string_view alias,
                                    std::chrono::nanoseconds bound = StableWaitBound());

// The restart form with the request filed by `request` once the listener is registered,
// so a restart that the reconciler carries out at once still counts as the transition the
// wait needs. An alias the registry does not know gives (starting, "", false) after
// `request` ran.
StableState waitForStableRestartingAfter(const base::Context& ctx,
                                         lifecycle::HealthRegistry& health, std::string_view alias,
                                         const std::function<void()>& request,
                                         std::chrono::nanoseconds bound = StableWaitBound());

}  // namespace qov::mgmt
