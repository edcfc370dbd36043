#include "app/admit.h"

#include <utility>

#include "base/check.h"

namespace qov::app {
namespace {

using admission::Admit;
using admission::Admitted;
using std::chrono::nanoseconds;

// An Admit whose wait and returned context together end `ceiling` after the call at
// the latest (earlier when the caller's context ends first). The bound is released with
// the last handle on what was built on it; a refused admission releases it at once.
Admit withCeiling(Admit admit, nanoseconds ceiling) {
  return [admit = std::move(admit), ceiling](const base::Context& ctx,
                                             std::string_view alias) -> base::Result<Admitted> {
    base::CancelableContext bound = base::WithTimeout(ctx, ceiling);
    base::Result<Admitted> admitted = admit(bound.ctx, alias);
    if (!admitted) bound.cancel();  // nothing built on the bound was handed out
    return admitted;
  };
}

Admit admitForSurface(const std::shared_ptr<SurfaceAdmission>& admission, nanoseconds stdio,
                      nanoseconds dashboard, lifecycle::Surface surface) {
  switch (surface) {
    case lifecycle::Surface::kUnset:
      base::Fatal("no admission mode for an unset surface");
    case lifecycle::Surface::kStdio:
      if (!admission) return {};
      return withCeiling(
          [admission](const base::Context& ctx, std::string_view alias) {
            return admission->Exclusive(ctx, alias);
          },
          stdio);
    case lifecycle::Surface::kDashboard:
      if (!admission) return {};
      return withCeiling(
          [admission](const base::Context& ctx, std::string_view alias) {
            return admission->Shared(ctx, alias);
          },
          dashboard);
  }
  base::Fatal(fmt::format("unhandled Surface({})", static_cast<int>(surface)));
}

}  // namespace

AdmitFor ProvideAdmitFor(const base::Context& ctx, std::shared_ptr<SurfaceAdmission> admission) {
  nanoseconds stdio = kStdioCeiling;
  nanoseconds dashboard = kDashboardCeiling;
  if (const nanoseconds* d = ctx.Value(kStdioCeilingKey)) stdio = *d;
  if (const nanoseconds* d = ctx.Value(kDashboardBoundKey)) dashboard = *d;
  return [admission = std::move(admission), stdio, dashboard](lifecycle::Surface surface) {
    return admitForSurface(admission, stdio, dashboard, surface);
  };
}

}  // namespace qov::app
