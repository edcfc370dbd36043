// The dashboard surface's start-up: in view mode the web app's URL is printed and a
// browser opened on it at once (the listener is open before any service runs); once
// start-up discovery is done, the downstream capabilities go onto the dashboard MCP
// server and the dashboard surface is signalled ready.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "base/writer.h"
#include "logging/logger.h"
#include "supervisor/service.h"

namespace qov::httpserver {

// The dashboard-ready signal and its once-only closer.
struct DashboardReadiness {
  std::shared_ptr<base::Signal> ready;
  std::function<void()> close;
};
DashboardReadiness ProvideDashboardReadiness();

using BrowserOpenerFunc = std::function<base::Error(const std::string& url)>;

struct DashboardStartupDeps {
  std::shared_ptr<const base::Signal> discovery_ready;
  // Registers every server's prompts, resources and tools from the side index.
  std::function<void()> register_from_side_index;
  std::function<void()> ready_closer;
  bool view_mode = false;
  std::string dashboard_url;
  std::string dashboard_origin_url;      // where dashboards run: named after it in view mode
  std::shared_ptr<base::Writer> output;  // view mode: where the URL is printed
  BrowserOpenerFunc browser_opener;      // view mode
  logging::Logger logger;
};

class DashboardStartupService final : public supervisor::Service {
 public:
  explicit DashboardStartupService(DashboardStartupDeps deps) : deps_(std::move(deps)) {}
  std::string String() const override { return "DashboardStartupService"; }
  // Ends with the context's error; before discovery is done that leaves the surface
  // not ready.
  base::Error Serve(const base::Context& ctx) override;

 private:
  // Prints the URL and opens the browser.
  void announce();

  DashboardStartupDeps deps_;
};

}  // namespace qov::httpserver
