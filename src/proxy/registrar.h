// Registration of downstream capabilities on the client-facing surfaces.
//
// Each surface's MCP server offers every downstream server's prompts, resources and
// resource templates (the dashboard also its tools) under prefixed names, each bound to
// a handler of dispatch.h. Two paths keep that offer in step with the side index:
//
// - RegisterFromSharedIndex: one pass over a snapshot of the whole index, made once by
//   each surface's start-up once discovery is ready. It records nothing.
// - StdioRegistrar / DashboardRegistrar: a service per surface that re-registers one
//   alias on every capabilities-changed event (removing what the alias no longer
//   offers, or everything once it left the index) and forwards resource updates to the
//   surface's subscribed sessions. The dashboard's also re-applies the tool filter
//   after every configuration change and every 30 s, so a tool the configuration newly
//   hides or allows follows without a capability change.
//
// A re-registration always binds fresh handlers to the session provider the alias has
// at that moment; new entries are added before stale ones go, so for a moment a surface
// may list both rather than neither.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "lifecycle/state.h"
#include "mcp/server.h"
#include "proxy/deps.h"
#include "proxy/discovery.h"
#include "proxy/dispatch.h"
#include "proxy/side_index.h"
#include "proxy/surface_events.h"
#include "supervisor/service.h"

namespace qov::lifecycle {
class ConfigProvider;
}

namespace qov::proxy {

// What the one-shot registration of a surface needs.
struct RegistrationDeps {
  SurfaceDeps surface;
  proxy::AdmitFor admit_for;            // empty: no holds are taken
  std::shared_ptr<mcp::Server> server;  // the surface's server; null registers nothing
  FilterFunc filter;                    // empty: every tool is visible
};

// Registers everything the side index holds on `deps.server`, from one snapshot of the
// index (copied under its lock, registered after it is released). An alias without a
// session provider is skipped altogether.
void RegisterFromSharedIndex(const SideIndex& index, const RegistrationDeps& deps,
                             const SessionProviderQuerier& querier);

// What a surface registrar needs.
struct RegistrarDeps {
  SurfaceDeps surface;
  proxy::AdmitFor admit_for;  // empty: no holds are taken
  // The registrar's own channel from the broker. Required.
  std::shared_ptr<SurfaceEventChannel> subscriber_ch;
  std::shared_ptr<mcp::Server> server;              // null: nothing is registered or forwarded
  std::shared_ptr<proxy::SideIndex> side_index;     // required
  std::shared_ptr<SessionProviderQuerier> querier;  // null: no alias has a provider
};

// How often the dashboard re-applies the tool filter without a configuration change, and
// how long a stopping registrar waits for its resource-update forwards.
inline constexpr std::chrono::seconds kFilterReevaluationInterval{30};
inline constexpr std::chrono::seconds kForwardDrainTimeout{5};

class RegistrarCore;

// The registrar of the stdio surface: prompts, resources and templates, no tools.
class StdioRegistrar final : public supervisor::Service {
 public:
  // `deps.surface.surface` must be the stdio surface. `config` may be null (no change
  // subscription; only the timer).
  StdioRegistrar(RegistrarDeps deps, FilterFunc filter,
                 std::shared_ptr<lifecycle::ConfigProvider> config);
  ~StdioRegistrar() override;

  std::string String() const override { return "StdioRegistrar"; }
  // Handles events until `ctx` ends, then returns its error.
  base::Error Serve(const base::Context& ctx) override;
  // Re-registers `alias` from the side index (what a capabilities-changed event does).
  // Reconciles of one registrar run one at a time: while another thread is at one, the
  // alias is left to that thread, which takes it up next, and this returns at once.
  void ReconcileHandlers(std::string_view alias);

 private:
  std::unique_ptr<RegistrarCore> core_;
};

// The registrar of the dashboard surface: tools too, under the tool filter.
class DashboardRegistrar final : public supervisor::Service {
 public:
  // `deps.surface.surface` must be the dashboard surface. `config` may be null.
  DashboardRegistrar(RegistrarDeps deps, FilterFunc filter,
                     std::shared_ptr<lifecycle::ConfigProvider> config);
  ~DashboardRegistrar() override;

  std::string String() const override { return "DashboardRegistrar"; }
  base::Error Serve(const base::Context& ctx) override;
  void ReconcileHandlers(std::string_view alias);

 private:
  std::unique_ptr<RegistrarCore> core_;
};

}  // namespace qov::proxy
