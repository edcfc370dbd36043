// The vocabulary of downstream server health: where a server stands, how far discovery
// has got for it, which client-facing surface a component serves, and the lifecycle
// events that server services, the reconciler and the servers supervisor send to the
// health observer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/error.h"

namespace qov::lifecycle {

enum class State : int {
  kStarting = 0,  // a start is under way; the reason says why ("initializing", "restarting")
  kRunning = 1,   // the current start has completed its MCP handshake
  kStopped = 2,   // the current start ended; the reason is its termination reason
  kDisabled = 3,  // configured but not enabled
};

enum class Readiness : int { kNone = 0, kDiscovering = 1, kDiscovered = 2, kDiscoveryFailed = 3 };

enum class Surface : int { kUnset = 0, kStdio = 1, kDashboard = 2 };

// "starting", "running", "stopped", "disabled"; "none", "discovering", "discovered",
// "discovery_failed"; "unset", "stdio", "dashboard". No input can produce another value:
// one is a programming error that stops the process ("unhandled State(7)").
std::string_view String(State state);
std::string_view String(Readiness readiness);
std::string_view String(Surface surface);

// Why a start happens (the reason of the `starting` state).
inline constexpr std::string_view kReasonInitializing = "initializing";
inline constexpr std::string_view kReasonRestarting = "restarting";

// How a start ended (the reason of the `stopped` state and of a session provider's stop).
inline constexpr std::string_view kReasonCompleted = "completed";
inline constexpr std::string_view kReasonInitTimeout = "init_timeout";
inline constexpr std::string_view kReasonIncompatible = "incompatible";
inline constexpr std::string_view kReasonSourceUnavailable = "source_unavailable";
inline constexpr std::string_view kReasonSetupFailed = "setup_failed";
inline constexpr std::string_view kReasonError = "error";

// A structural stop ("init_timeout", "incompatible", "source_unavailable") would recur
// on a restart: callers fail at once and no restart is requested. Every other reason is
// transient: the next caller requests a restart and waits for it.
bool IsStructuralReason(std::string_view reason);

// The variants of a lifecycle event.
struct Starting {
  std::string reason;
};
struct Running {};
struct Terminated {
  base::Error err;  // empty for a clean end
};
struct Panicked {
  std::string value;
  std::string stack;
};
struct Disabled {};
struct Deleted {};
// A new start of the alias (the event's instance) is about to replace the one running:
// from here on, what the older starts report (above all the replaced one's own end)
// no longer counts. Sent before the replaced start is told to stop, so that its end
// cannot be taken for the state of the server that replaces it.
struct Replacing {};
using LifecycleVariant =
    std::variant<Starting, Running, Terminated, Panicked, Disabled, Deleted, Replacing>;

struct LifecycleEvent {
  std::string alias;
  LifecycleVariant variant;
  // The number of the start the event belongs to (the reconciler counts the starts of
  // each alias from 1); 0 when the sender has none (Panicked, Disabled, Deleted). The
  // health observer uses it to drop late events of a replaced start.
  uint64_t instance_id = 0;
};

// One channel carries every event; its only reader is the health observer.
using LifecycleChannel = base::Channel<LifecycleEvent>;
inline constexpr size_t kLifecycleChannelCapacity = 64;

}  // namespace qov::lifecycle
