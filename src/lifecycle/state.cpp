#include "lifecycle/state.h"

#include <fmt/core.h>

#include "base/check.h"

namespace qov::lifecycle {

bool IsStructuralReason(std::string_view reason) {
  return reason == kReasonInitTimeout || reason == kReasonIncompatible ||
         reason == kReasonSourceUnavailable;
}

std::string_view String(State state) {
  switch (state) {
    case State::kStarting:
      return "starting";
    case State::kRunning:
      return "running";
    case State::kStopped:
      return "stopped";
    case State::kDisabled:
      return "disabled";
  }
  QOV_UNREACHABLE(fmt::format("unhandled State({})", int(state)));
}

std::string_view String(Readiness readiness) {
  switch (readiness) {
    case Readiness::kNone:
      return "none";
    case Readiness::kDiscovering:
      return "discovering";
    case Readiness::kDiscovered:
      return "discovered";
    case Readiness::kDiscoveryFailed:
      return "discovery_failed";
  }
  QOV_UNREACHABLE(fmt::format("unhandled Readiness({})", int(readiness)));
}

std::string_view String(Surface surface) {
  switch (surface) {
    case Surface::kUnset:
      return "unset";
    case Surface::kStdio:
      return "stdio";
    case Surface::kDashboard:
      return "dashboard";
  }
  QOV_UNREACHABLE(fmt::format("unhandled Surface({})", int(surface)));
}

}  // namespace qov::lifecycle
