// Admission ceilings of the two client surfaces.
//
// Every request a surface sends to a downstream server runs under an admission hold,
// and the surface decides which kind and for how long in all: the AI client on stdio
// holds its server exclusively for at most an hour; dashboards in the browser share
// their server for at most 30 seconds. One ceiling covers both the wait for the hold
// and the downstream call made with the context the admission returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "admission/admission.h"
#include "base/context.h"
#include "lifecycle/state.h"
#include "proxy/deps.h"

namespace qov::app {

inline constexpr std::chrono::nanoseconds kStdioCeiling = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds kDashboardCeiling = std::chrono::seconds(30);
// A duration in the start-up context under one of these replaces that surface's ceiling.
inline const base::ContextKey<std::chrono::nanoseconds> kStdioCeilingKey{"stdio-ceiling"};
inline const base::ContextKey<std::chrono::nanoseconds> kDashboardBoundKey{"dashboard-bound"};

// The two admission operations the surfaces use.
class SurfaceAdmission {
 public:
  virtual ~SurfaceAdmission() = default;
  // A server-exclusive hold on `alias`.
  virtual base::Result<admission::Admitted> Exclusive(const base::Context& ctx,
                                                      std::string_view alias) = 0;
  // A shared hold on `alias`.
  virtual base::Result<admission::Admitted> Shared(const base::Context& ctx,
                                                   std::string_view alias) = 0;
};

// Asking for the unset surface, or a value that is no surface, is a programming error
// that stops the process.
using proxy::AdmitFor;

// Reads the ceiling overrides from `ctx` once, now. `admission` may be null.
AdmitFor ProvideAdmitFor(const base::Context& ctx, std::shared_ptr<SurfaceAdmission> admission);

}  // namespace qov::app
