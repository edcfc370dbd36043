#include "lifecycle/state.h"

#include <cstdio>
#include <cstdlib>

namespace qov::lifecycle {

namespace {

[[noreturn]] void unhandled(const char* type, int value) {
  std::fprintf(stderr, "unhandled %s(%d)\n", type, value);
  std::abort();
}

}  // namespace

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
  unhandled("State", int(state));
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
  unhandled("Readiness", int(readiness));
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
  unhandled("Surface", int(surface));
}

}  // namespace qov::lifecycle
