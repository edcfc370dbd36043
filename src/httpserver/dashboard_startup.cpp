#include "httpserver/dashboard_startup.h"

namespace qov::httpserver {

DashboardReadiness ProvideDashboardReadiness() {
  auto ready = std::make_shared<base::Signal>();
  return {ready, [ready] { ready->Close(); }};
}

base::Error DashboardStartupService::Serve(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  // The listener is already open when the services start, so the address is good now;
  // the pages show each server's state while discovery runs.
  if (deps_.view_mode) announce();
  if (deps_.discovery_ready) {
    if (base::Error err = deps_.discovery_ready->Wait(ctx)) return err;
  }
  if (deps_.register_from_side_index) deps_.register_from_side_index();
  deps_.logger.Info("dashboard startup: capabilities registered from shared side index");
  if (deps_.ready_closer) deps_.ready_closer();
  return supervisor::Park([ctx] { return ctx.Err(); });
}

void DashboardStartupService::announce() {
  if (deps_.output)
    deps_.output->Write(deps_.dashboard_url + "\n" +
                        (deps_.dashboard_origin_url.empty()
                             ? ""
                             : "Dashboards run from: " + deps_.dashboard_origin_url + "\n"));
  if (deps_.browser_opener) {
    if (base::Error err = deps_.browser_opener(deps_.dashboard_url))
      deps_.logger.Warn("failed to open browser", logging::String("url", deps_.dashboard_url),
                        logging::Err(err));
  }
}

}  // namespace qov::httpserver
