#include "connectivity/admission_middleware.h"

#include "base/check.h"
#include "base/format.h"

namespace qov::connectivity {

mcp::SendingMiddleware NewAdmissionMiddleware(std::string alias,
                                              const CyclePublication* publication,
                                              const AdmissionQuerier* querier) {
  if (alias.empty()) base::Fatal("connectivity: admission middleware names no server");
  if (!publication)
    base::Fatal(fmt::format("connectivity: admission middleware for {} has no session writer",
                            base::Quote(alias)));
  if (!querier)
    base::Fatal(fmt::format("connectivity: admission middleware for {} has no admission table",
                            base::Quote(alias)));
  return [alias = std::move(alias), publication,
          querier](mcp::SendHandler next) -> mcp::SendHandler {
    return [alias, publication, querier, next = std::move(next)](
               const base::Context& ctx, mcp::Outgoing& out) -> base::Result<base::json::RawJson> {
      // The handshake, and everything after the start's stop was recorded, passes; so does
      // the long-lived stream request that no caller makes.
      if (out.method == "subscriptions/listen" || !publication->Published() ||
          querier->Holds(ctx, alias))
        return next(ctx, out);
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: {} to {}", kErrNoAdmission.Message(), out.method, alias),
          kErrNoAdmission));
    };
  };
}

}  // namespace qov::connectivity
