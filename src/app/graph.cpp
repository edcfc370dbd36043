// The composition root: every long-lived object of the process, built once in
// dependency order, each consumer handed the small view it declared.
#include "app/graph.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "admission/admission.h"
#include "app/adapters.h"
#include "app/admit.h"
#include "app/build_info.h"
#include "app/closures.h"
#include "app/composite_factory.h"
#include "app/dashboard_server.h"
#include "base/channel.h"
#include "base/files.h"
#include "config/dashboard_origin.h"
#include "config/project.h"
#include "config/service.h"
#include "connectivity/container_launcher.h"
#include "connectivity/launch_resolve.h"
#include "connectivity/remote_transport.h"
#include "connectivity/server_factory.h"
#include "connectivity/stdio_transport.h"
#include "connectivity/subprocess.h"
#include "dashboard/importgate/binding.h"
#include "dashboard/importgate/gates.h"
#include "dashboard/importgate/satisfaction.h"
#include "dashboard/importstage/area.h"
#include "dashboard/service.h"
#include "httpserver/backendhandler/route.h"
#include "httpserver/caphandler/route.h"
#include "httpserver/cataloghandler/route.h"
#include "httpserver/dashboard_startup.h"
#include "httpserver/dashboardhandler/export_deriver.h"
#include "httpserver/dashboardhandler/provide.h"
#include "httpserver/dashboardhandler/route.h"
#include "httpserver/healthhandler/route.h"
#include "httpserver/metricshandler/route.h"
#include "httpserver/mgmthandler/route.h"
#include "httpserver/mux.h"
#include "httpserver/resourcehandler/route.h"
#include "httpserver/secrethandler/route.h"
#include "httpserver/server.h"
#include "httpserver/serverhandler/route.h"
#include "lifecycle/health.h"
#include "lifecycle/health_observer.h"
#include "lifecycle/reconciler.h"
#include "lifecycle/restarter.h"
#include "logging/logger.h"
#include "logging/mcp_handler.h"
#include "metrics/sandboxmeter/adapter.h"
#include "metrics/savings/export.h"
#include "metrics/savings/meter.h"
#include "metrics/savings/report.h"
#include "metrics/savings/store.h"
#include "metrics/tokenizer/tokenizer.h"
#include "mgmt/add_server.h"
#include "mgmt/configure_server.h"
#include "mgmt/disable_server.h"
#include "mgmt/enable_server.h"
#include "mgmt/input_checks.h"
#include "mgmt/metrics.h"
#include "mgmt/restart_server.h"
#include "mgmt/search_catalog.h"
#include "mgmt/server_logs.h"
#include "mgmt/server_manager.h"
#include "mgmt/status.h"
#include "proxy/bare_uri.h"
#include "proxy/deps.h"
#include "proxy/discover.h"
#include "proxy/discover_catalog.h"
#include "proxy/discovery_metrics.h"
#include "proxy/dispatch.h"
#include "proxy/fanout.h"
#include "proxy/readiness.h"
#include "proxy/refresh_channel.h"
#include "proxy/refresh_service.h"
#include "proxy/registrar.h"
#include "proxy/shared_discovery.h"
#include "proxy/side_index.h"
#include "proxy/subscription_handlers.h"
#include "proxy/subscriptions.h"
#include "proxy/surface_events.h"
#include "registry/catalog_service.h"
#include "registry/input_validation.h"
#include "registry/per_server.h"
#include "registry/validation_lookups.h"
#include "registry/wiring/fetchers.h"
#include "render/renderer.h"
#include "sandbox/execute.h"
#include "sandbox/explore.h"
#include "sandbox/global_deps.h"
#include "sandbox/script_engine.h"
#include "secrets/backend.h"
#include "secrets/file_store.h"
#include "secrets/keychain_store.h"
#include "secrets/manager.h"
#include "secrets/resolver.h"
#include "stdio/server.h"
#include "stdio/startup_service.h"
#include "supervisor/tree.h"
#include "telemetry/install_id.h"
#include "telemetry/resource.h"
#include "telemetry/settings.h"
#include "telemetry/uuid.h"
#include "uibuilder/servicer.h"
#include "uibuilder/tools.h"

namespace qov::app {

using base::Error;
using logging::Logger;

namespace {

// Serves a component that has a Serve operation but is no supervisor service itself.
template <typename T>
class servedBy final : public supervisor::Service {
 public:
  // The wrapper shares ownership, so the component lives at least as long as the supervision tree
  // holds its service. The name comes from the caller because the component has none to offer:
  // buildRoot uses this for the configuration service and for the second web server.
  servedBy(std::shared_ptr<T> component, std::string name)
      : component_(std::move(component)), name_(std::move(name)) {}
  std::string String() const override { return name_; }
  // The component's own result is passed up unchanged, so the supervisor judges an exit as if it
  // ran the component directly.
  Error Serve(const base::Context& ctx) override { return component_->Serve(ctx); }

 private:
  std::shared_ptr<T> component_;
  std::string name_;
};

// Admission as the surfaces use it.
class surfaceAdmission final : public SurfaceAdmission {
 public:
  explicit surfaceAdmission(std::shared_ptr<admission::Admission> admission)
      : admission_(std::move(admission)) {}
  // Both holds are passed through untouched, so the Admitted or the error a surface gets is the
  // one admission issued. This view offers per-alias holds only; the process-wide hold is handed
  // to the script tools separately, in sandboxDeps.
  base::Result<admission::Admitted> Exclusive(const base::Context& ctx,
                                              std::string_view alias) override {
    return admission_->Exclusive(ctx, alias);
  }
  base::Result<admission::Admitted> Shared(const base::Context& ctx,
                                           std::string_view alias) override {
    return admission_->Shared(ctx, alias);
  }

 private:
  std::shared_ptr<admission::Admission> admission_;
};

// Lets the client options of downstream servers ask admission about an alias at the moment a
// request comes in. Nothing is remembered here, so an answer reflects the holds of that moment and
// not those at start-up.
class callAttributor final : public proxy::CallAttributor {
 public:
  explicit callAttributor(std::shared_ptr<admission::Admission> admission)
      : admission_(std::move(admission)) {}
  admission::Attribution Attribute(std::string_view alias) const override {
    return admission_->Attribute(alias);
  }

 private:
  std::shared_ptr<admission::Admission> admission_;
};

// The program's forwarding of its own log records to the client follows the level the
// client picks.
class levelSetter final : public proxy::LevelSetter {
 public:
  // buildSupervisionPieces makes one only when a log handler for the client was given, so handler_
  // is set whenever SetLevel runs. Without such a handler the fan-out is given a null setter
  // instead.
  explicit levelSetter(std::shared_ptr<logging::MCPHandler> handler)
      : handler_(std::move(handler)) {}
  void SetLevel(logging::Level level) override { handler_->SetLevel(level); }

 private:
  std::shared_ptr<logging::MCPHandler> handler_;
};

// Downstream resource updates go to the client sessions subscribed to the URI.
class resourceUpdates final : public proxy::MCPServerHandle {
 public:
  explicit resourceUpdates(std::shared_ptr<mcp::Server> server) : server_(std::move(server)) {}
  base::Error ResourceUpdated(const base::Context& ctx, std::string_view uri) override {
    // Nothing the server may report about the delivery is passed on: the empty error returned
    // below means success, so a caller cannot use it to learn whether a client was notified.
    server_->ResourceUpdated(ctx, uri);
    return {};
  }

 private:
  std::shared_ptr<mcp::Server> server_;
};

// The configuration service as the management tools read it.
class configReader final : public mgmt::ConfigReader {
 public:
  explicit configReader(std::shared_ptr<config::ConfigService> service)
      : service_(std::move(service)) {}
  std::shared_ptr<const config::Config> Current() const override { return service_->Current(); }
  config::Scope ScopeFor(std::string_view alias) const override {
    return service_->ScopeFor(alias);
  }

 private:
  std::shared_ptr<config::ConfigService> service_;
};

// Which of a server's secret slots hold a stored value, for the per-server schema.
class storedLister final : public registry::StoredLister {
 public:
  explicit storedLister(std::shared_ptr<const secrets::SecretManager> manager)
      : adapter_(std::move(manager)) {}
  // Forwards to the secrets package's own adapter, which is held by value and keeps the manager.
  // The registry interface and the secret manager are joined only here, so neither has to know the
  // other's types.
  std::vector<bool> ListStored(const base::Context& ctx, std::string_view alias,
                               const std::vector<config::SecretSlot>& slots,
                               const config::Scope& scope) const override {
    return adapter_.ListStored(ctx, alias, slots, scope);
  }

 private:
  secrets::StoredListerAdapter adapter_;
};

// When a qov__execute script took the process-wide hold, for qov__status.
class processHoldReader final : public mgmt::ProcessHoldReader {
 public:
  explicit processHoldReader(std::shared_ptr<admission::Admission> admission)
      : admission_(std::move(admission)) {}
  // Asked anew on each call, of the same Admission object through which sandboxDeps takes the
  // process-wide hold. With a second Admission, qov__status would report on holds that no script
  // takes.
  std::chrono::system_clock::time_point ProcessHeld() const override {
    return admission_->ProcessHeld();
  }

 private:
  std::shared_ptr<admission::Admission> admission_;
};

// The catalog as qov__search_catalog reads it.
class catalogSearcher final : public mgmt::CatalogSearcher {
 public:
  explicit catalogSearcher(std::shared_ptr<registry::CatalogService> catalog)
      : catalog_(std::move(catalog)) {}
  // An absent set of caches becomes an empty list, so the tool has no null case to handle. The
  // list is copied out, so a refresh that replaces the catalog's set does not change the one a
  // caller is still reading.
  std::vector<registry::RegistryCache> Caches() const override {
    auto caches = catalog_->Caches();
    return caches ? *caches : std::vector<registry::RegistryCache>{};
  }
  // Keeps only whether the refresh worked and drops its result; catalogRoutesView below hands the
  // whole result to the web API instead. A default Error stands for success.
  base::Error Refresh(const base::Context& ctx) override {
    auto refreshed = catalog_->Refresh(ctx);
    return refreshed ? base::Error() : refreshed.error();
  }
  std::vector<registry::SearchResult> Search(const base::Context& ctx, std::string_view query,
                                             int limit) const override {
    return catalog_->Search(ctx, query, limit);
  }

 private:
  std::shared_ptr<registry::CatalogService> catalog_;
};

// The configured aliases, for what a child server is told about its siblings.
class configuredAliases final : public connectivity::ConfiguredAliases {
 public:
  explicit configuredAliases(CurrentConfigFunc current) : current_(std::move(current)) {}
  // The snapshot is taken once and held by cfg during the loop, so a reload meanwhile cannot take
  // the map away. With no snapshot or no servers table the list is empty. The entries themselves
  // are not looked at, so servers that are not enabled are listed too.
  std::vector<std::string> Aliases() const override {
    std::vector<std::string> out;
    if (auto cfg = current_(); cfg && cfg->servers)
      for (const auto& [alias, entry] : *cfg->servers) out.push_back(alias);
    return out;
  }

 private:
  CurrentConfigFunc current_;
};

// When holds were taken, for the health routes.
class contentionReader final : public httpserver::healthhandler::ContentionReader {
 public:
  explicit contentionReader(std::shared_ptr<admission::Admission> admission)
      : admission_(std::move(admission)) {}
  // The two times are separate questions: one hold belongs to a single alias, the other to the
  // whole process. Both are read from the shared Admission at the time of the request, never
  // stored here.
  std::chrono::system_clock::time_point ExclusiveHeld(std::string_view alias) const override {
    return admission_->ExclusiveHeld(alias);
  }
  std::chrono::system_clock::time_point ProcessHeld() const override {
    return admission_->ProcessHeld();
  }

 private:
  std::shared_ptr<admission::Admission> admission_;
};

// The catalog as the catalog routes read it.
class catalogRoutesView final : public httpserver::cataloghandler::CatalogSearcher,
                                public httpserver::cataloghandler::CatalogRefresher,
                                public httpserver::cataloghandler::CatalogMetadata,
                                public httpserver::cataloghandler::CatalogStatusReader {
 public:
  // One object implements four interfaces of the catalog routes, and routeGroups passes the same
  // pointer in all four places. What the routes search, refresh and report on is therefore one
  // catalog, the one the management tools use too.
  explicit catalogRoutesView(std::shared_ptr<registry::CatalogService> catalog)
      : catalog_(std::move(catalog)) {}
  // Same rule as in catalogSearcher: no caches yet reads as an empty list, and the caller gets a
  // copy of its own.
  std::vector<registry::RegistryCache> Caches() const override {
    auto caches = catalog_->Caches();
    return caches ? *caches : std::vector<registry::RegistryCache>{};
  }
  std::vector<registry::SearchResult> Search(const base::Context& ctx, std::string_view query,
                                             int limit) const override {
    return catalog_->Search(ctx, query, limit);
  }
  base::Result<registry::RefreshResult> Refresh(const base::Context& ctx) override {
    return catalog_->Refresh(ctx);
  }
  std::vector<std::string> RegistryURLs() const override { return catalog_->RegistryURLs(); }
  std::optional<std::chrono::system_clock::time_point> LastRefreshed() const override {
    return catalog_->LastRefreshed();
  }
  std::vector<registry::RegistryStatusEntry> RegistryStatus() const override {
    return catalog_->RegistryStatus();
  }

 private:
  std::shared_ptr<registry::CatalogService> catalog_;
};

// The gateway's resource read and shared admission, for the resource route.
class resourceReader final : public httpserver::resourcehandler::ResourceReader {
 public:
  explicit resourceReader(std::shared_ptr<proxy::ReadResource> reader)
      : reader_(std::move(reader)) {}
  // Only the read is forwarded; no hold is taken here. The route gets admission separately,
  // through sharedAdmitter, so whoever uses this reader elsewhere must see to the hold itself.
  base::Result<base::json::RawJson> Read(const base::Context& ctx, std::string_view alias,
                                         std::string_view uri) const override {
    return reader_->Read(ctx, alias, uri);
  }

 private:
  std::shared_ptr<proxy::ReadResource> reader_;
};

// Gives the resource route the shared hold and no way to take the exclusive or the process-wide
// one. It wraps the process's single Admission, so a read through the web API meets the same holds
// as a call from a tool.
class sharedAdmitter final : public httpserver::resourcehandler::SharedAdmitter {
 public:
  explicit sharedAdmitter(std::shared_ptr<admission::Admission> admission)
      : admission_(std::move(admission)) {}
  base::Result<admission::Admitted> Shared(const base::Context& ctx,
                                           std::string_view alias) override {
    return admission_->Shared(ctx, alias);
  }

 private:
  std::shared_ptr<admission::Admission> admission_;
};

// The server routes' views over the catalog and the secret manager (the configuration
// they read through configReader).
class catalogVersions final : public httpserver::serverhandler::CatalogVersionLister {
 public:
  explicit catalogVersions(std::shared_ptr<registry::CatalogService> catalog)
      : catalog_(std::move(catalog)) {}
  // A query goes to the shared catalog with both strings unchanged, the source and the registry it
  // is to be looked up in. Nothing is cached in this view, so two equal queries are two calls to
  // the catalog.
  std::vector<registry::VersionInfo> AvailableVersions(
      const base::Context& ctx, std::string_view source,
      std::string_view registry_url) const override {
    return catalog_->AvailableVersions(ctx, source, registry_url);
  }

 private:
  std::shared_ptr<registry::CatalogService> catalog_;
};

// Narrows the secret manager to the deletion of one path, so the server routes cannot read or
// write a secret value through it. Scope, alias and path go through as given, and so does the
// manager's error.
class secretPurger final : public httpserver::serverhandler::SecretPurger {
 public:
  explicit secretPurger(std::shared_ptr<secrets::SecretManager> secrets)
      : secrets_(std::move(secrets)) {}
  Error DeleteSecretByPath(const base::Context& ctx, const config::Scope& scope,
                           std::string_view alias, const config::SecretPath& path) override {
    return secrets_->DeleteSecretByPath(ctx, scope, alias, path);
  }

 private:
  std::shared_ptr<secrets::SecretManager> secrets_;
};

// The stdio surface's own tool schemas, as the savings adapter reads them.
class nativeSchemaLookup final : public metrics::sandboxmeter::ManagementSchemaLookup {
 public:
  explicit nativeSchemaLookup(std::shared_ptr<stdio::NativeToolSchemas> schemas)
      : schemas_(std::move(schemas)) {}
  // Asks the shared schemas object on each call. That object is made in buildTools, before the
  // stdio server that is handed it exists, so an answer taken once at construction would predate
  // the server.
  std::pair<std::optional<std::vector<std::string>>, bool> ManagementSchemas() const override {
    return schemas_->ManagementSchemas();
  }

 private:
  std::shared_ptr<stdio::NativeToolSchemas> schemas_;
};

// The clean-up steps taken so far, run in the documented order whether start-up
// finished or stopped half-way.
struct cleanupSteps {
  // Set by buildMetrics. It runs first because it feeds counters to the meter provider, which the
  // next step shuts down; the other way round, the last counts would come after the final export.
  std::function<void()> flush_savings;
  std::function<void()> meter_shutdown;
  std::function<void()> discard_staged_import;
  std::function<void()> tracer_shutdown;
  std::function<void()> close_listener;
  std::function<void()> close_dashboard_listener;
  std::function<void()> stop_renderer;

  // The list fixes the order, which is not the order of construction. A step that was never set is
  // skipped, so Run also fits a half-built graph: if buildTracing fails, only the two listener
  // steps are set, and just those two run.
  void Run() {
    for (auto* step : {&flush_savings, &meter_shutdown, &discard_staged_import, &tracer_shutdown,
                       &close_listener, &close_dashboard_listener, &stop_renderer}) {
      if (*step) {
        // Taken out and cleared before it is called, so each step runs at most once, even if Run
        // is called again or from within a step. What the function captured is released when run
        // goes out of scope, before the next step starts.
        auto run = std::move(*step);
        *step = nullptr;
        run();
      }
    }
  }
};

// What start-up has built so far, one group per step in the order they are built.
struct components {
  // Configuration and identity.
  config::ProjectID project_id;
  // Made before the configuration service, which takes it as an argument. The secret checks of the
  // tools and routes and the start of a downstream server use this same resolver, so they agree on
  // where a secret is looked for.
  std::shared_ptr<const config::SecretResolver> resolver;
  std::shared_ptr<config::ConfigService> cfg;
  // One adapter over cfg that stands in for several interfaces: the reconciler's configuration,
  // the scope lookup of the server services and of the secret checks, and an argument of both
  // registrars.
  std::shared_ptr<lifecycle::ConfigServiceAdapter> cfg_views;
  // Returns the snapshot of the moment, so two calls may give different ones. Code that needs a
  // consistent view takes it once and keeps the pointer. The snapshot can be null, which
  // buildTelemetrySettings and configuredAliases allow for.
  CurrentConfigFunc current;
  // Catalog.
  std::shared_ptr<registry::CatalogService> catalog;
  // Health and admission.
  std::shared_ptr<lifecycle::HealthRegistry> health;
  std::shared_ptr<admission::Admission> admission;
  // The web server's listener, and the URL that names its actual port; the dashboards'
  // own listener (their origin), and its URL.
  std::shared_ptr<httpserver::Listener> listener;
  std::string dashboard_url;
  std::shared_ptr<httpserver::Listener> dashboard_listener;
  std::string dashboard_origin_url;
  // Secrets and server management.
  std::shared_ptr<secrets::SecretManager> secret_manager;
  // Has no value until buildServerManagement sets it. The backend route is given the same selector
  // the secret manager was made with, so what it reports is the backend in use.
  std::optional<secrets::BackendSelector> secret_backend;
  std::shared_ptr<mgmt::ServerManager> server_manager;
  // Restarts.
  std::shared_ptr<lifecycle::Restarter> restarter;
  // Gateway core.
  std::shared_ptr<proxy::SideIndex> side_index;
  // Takes in the surface events of the whole process: capabilities_changed, the subscription
  // notifier and the refresh service all hold it. No registrar reads it directly; the broker built
  // in buildSurfaces has it as its source, and the registrars read the broker's copies.
  std::shared_ptr<proxy::SurfaceEventChannel> surface_events;
  CapabilitiesChangedFunc capabilities_changed;
  // Telemetry settings.
  bool analytics = true;
  telemetry::DownstreamExportConfig child_export;
  std::string install_id;
  telemetry::Uuid install_uuid;
  // Transports.
  std::shared_ptr<connectivity::StdioTransportFactory> stdio_transport;
  std::shared_ptr<connectivity::ContainerTransportAdapter> container_transport;
  // Shared by the session providers, the in-process server service, the supervisor's panic hook,
  // the reconciler and the health observer. They have to hold one object, or an event offered by
  // one would not reach the observer.
  std::shared_ptr<lifecycle::LifecycleChannel> lifecycle_events;
  // Refresh and sessions.
  proxy::RefreshChannel refresh;
  admission::Admit shared_admit;
  std::shared_ptr<proxy::SubscriptionTracker> tracker;
  connectivity::PostInitFactory post_init_factory;
  std::shared_ptr<connectivity::SessionProviderFactory> providers;
  std::shared_ptr<proxy::SessionProviderEnumerator> querier;
  // Tracing and resources.
  telemetry::Resource resource;
  std::shared_ptr<telemetry::TracerProvider> tracer_provider;
  // Dashboard import: the staging area and the configured servers the gates read.
  std::shared_ptr<dashboard::importstage::Area> import_area;
  dashboard::importgate::ConfiguredServersFunc configured_servers;
  std::shared_ptr<proxy::HealthQuerier> health_querier;
  std::shared_ptr<proxy::ReadResource> reader;
  std::shared_ptr<serverMetaLookup> meta_lookup;
  // Supervision pieces.
  supervisor::SharedServerSupervisor servers;
  std::shared_ptr<stdio::Notifier> notifier;
  std::shared_ptr<lifecycle::HealthObserver> health_observer;
  std::shared_ptr<lifecycle::ServiceRegistry> service_registry;
  // One signal for all its holders: both discovery services, the script tools, the stdio server
  // and the two start-up services. Giving one of them a signal of its own would cut it off from
  // the others.
  std::shared_ptr<base::Signal> discovery_ready;
  // Exists before there is a client session. The client options of downstream servers and the
  // stdio start-up service hold the same handle, so the options can be built ahead of the session.
  // In view mode there is no stdio start-up service to receive it.
  std::shared_ptr<proxy::LazySessionHandle> session_handle;
  AdmitFor admit_for;
  proxy::FilterFunc tool_filter;
  std::shared_ptr<proxy::FanoutState> fanout;
  std::shared_ptr<proxy::SessionFanoutRegistry> fanout_registry;
  // Also the pattern for the dashboard surface: buildDashboardSurface copies it and changes only
  // the surface value, so a field added here reaches both surfaces.
  proxy::SurfaceDeps stdio_surface;
  // Tools.
  mcp::ToolEntry discover_tool;
  std::shared_ptr<sandbox::ScriptEngine> script_engine;
  std::shared_ptr<stdio::NativeToolSchemas> native_schemas;
  // The store behind three users that must agree: the meter that records savings, the reader that
  // reports them, and the export that turns them into counters.
  std::shared_ptr<metrics::savings::Store> savings_store;
  std::shared_ptr<const metrics::savings::Reader> savings_reader;
  std::shared_ptr<metrics::savings::ExportService> savings_export;
  std::shared_ptr<metrics::sandboxmeter::Adapter> savings_meter;
  // The stdio server.
  stdio::StdioServerBundle stdio_bundle;
  // The renderer and the dashboard store.
  std::shared_ptr<render::Renderer> renderer;
  std::string thumbnail_dir;  // the dashboard routes store thumbnails there too
  std::shared_ptr<dashboard::Service> dashboard_service;
  std::shared_ptr<const uibuilder::ToolSet> ui_builder_tools;
  // Server services.
  std::shared_ptr<connectivity::ServerServiceCreator> creator;
  std::shared_ptr<CompositeServerServiceFactory> composite;
  std::shared_ptr<serverRemovalNotifier> removal_notifier;
  // The reconciler.
  lifecycle::ReconcilerReady reconciler_ready;
  std::shared_ptr<lifecycle::Reconciler> reconciler;
  // Metrics.
  std::shared_ptr<telemetry::MeterProvider> meter_provider;
  proxy::DiscoveryMetrics discovery_metrics;
  // Discovery.
  std::shared_ptr<proxy::SharedDiscoveryService> shared_discovery;
  std::shared_ptr<proxy::RefreshService> refresh_service;
  // Surfaces.
  std::shared_ptr<proxy::SurfaceEventBroker> broker;
  // This and the start-up service below stay null in view mode; buildRoot passes the nulls on to
  // the root supervisor together with the view_mode flag.
  std::shared_ptr<proxy::StdioRegistrar> stdio_registrar;
  std::shared_ptr<stdio::StdioStartupService> stdio_startup;
  // The web server and the dashboard surface.
  DashboardMCPServer dashboard_mcp;
  std::shared_ptr<httpserver::HTTPServer> http_server;
  std::shared_ptr<httpserver::HTTPServer> dashboard_http_server;
  std::shared_ptr<proxy::DashboardRegistrar> dashboard_registrar;
  std::shared_ptr<httpserver::DashboardStartupService> dashboard_startup;
};

// Builds the graph one step at a time; each step reports itself once built. A step that
// can fail returns its error, and `Build` then closes what the earlier steps opened.
// Lambdas handed to components capture the components they use by value, never the
// builder, which is gone once `Build` returns.
class graphBuilder {
 public:
  // Only references to the arguments are kept, so all three must outlive Build. initAppWith keeps
  // to this by making the builder and running it within a single expression.
  graphBuilder(const base::Context& ctx, const GraphInputs& in, const GraphHooks& hooks)
      : ctx_(ctx), in_(in), hooks_(hooks) {}

  // The order below is a dependency order. A step reads fields of c_ that earlier steps set, and
  // nothing checks that they did: buildServerServices, for example, takes the stdio server from
  // buildStdioServer and the tools from buildDashboardService, and run earlier it would pass on
  // null pointers. A step that opens something must set its function in cleanup_ at once, so that
  // a failure in a later step closes it.
  base::Result<AppGraph> Build() {
    if (Error err = buildConfiguration()) return fail(std::move(err));
    buildCatalog();
    buildHealthAndAdmission();
    if (Error err = buildListener()) return fail(std::move(err));
    buildServerManagement();
    buildRestarts();
    buildGatewayCore();
    if (Error err = buildTelemetrySettings()) return fail(std::move(err));
    buildTransports();
    buildSessions();
    if (Error err = buildTracing()) return fail(std::move(err));
    buildImportStaging();
    buildSupervisionPieces();
    if (Error err = buildTools()) return fail(std::move(err));
    buildStdioServer();
    if (Error err = buildRenderer()) return fail(std::move(err));
    buildDashboardService();
    buildServerServices();
    buildReconciler();
    if (Error err = buildMetrics()) return fail(std::move(err));
    buildDiscovery();
    if (Error err = buildHTTPServer()) return fail(std::move(err));
    buildSurfaces();
    return buildRoot();
  }

 private:
  void built(std::string_view step) const {
    // The hook is optional; initApp passes default hooks, so a normal start reports to nobody. The
    // name is a view and valid during the call, so a hook that keeps it has to copy it.
    if (hooks_.built) hooks_.built(step);
  }
  // Whatever was opened is closed again when a fatal constructor fails.
  base::Result<AppGraph> fail(Error err) {
    // Runs what the finished steps registered before the error goes back. The caller gets no graph
    // and so no clean-up function, which means that nothing opened so far could be closed later.
    cleanup_->Run();
    return std::unexpected(std::move(err));
  }

  Error buildConfiguration();
  void buildCatalog();
  void buildHealthAndAdmission();
  Error buildListener();
  void buildServerManagement();
  void buildRestarts();
  void buildGatewayCore();
  Error buildTelemetrySettings();
  void buildTransports();
  void buildSessions();
  Error buildTracing();
  void buildImportStaging();
  void buildSupervisionPieces();
  Error buildTools();
  sandbox::GlobalDeps sandboxDeps() const;
  mgmt::EnableServerDeps enableServerDeps() const;
  mgmt::StatusDeps statusDeps() const;
  metrics::savings::ReportFunc savingsReport() const;
  void buildStdioServer();
  Error buildRenderer();
  dashboard::ImportDeps importDeps();
  void buildDashboardService();
  void buildServerServices();
  void buildReconciler();
  Error buildMetrics();
  void buildDiscovery();
  Error buildHTTPServer();
  std::vector<httpserver::RouteGroup> routeGroups() const;
  std::vector<httpserver::RouteGroup> dashboardOriginGroups() const;
  httpserver::dashboardhandler::Route dashboardRoutes() const;
  httpserver::resourcehandler::Route resourceRoutes() const;
  httpserver::mgmthandler::Route pageRoutes() const;
  void buildSurfaces();
  void buildDashboardSurface(std::shared_ptr<proxy::SurfaceEventChannel> events);
  AppGraph buildRoot();

  const base::Context& ctx_;
  const GraphInputs& in_;
  const GraphHooks& hooks_;
  // Copied once, when the builder is made, and handed to the components from here. Replacing the
  // default logger later does not change this copy, so logging has to be set up before the graph
  // is built.
  const Logger log_ = logging::Default();
  // Shared rather than a plain member because the clean-up function returned in AppGraph needs the
  // steps after the builder is gone.
  const std::shared_ptr<cleanupSteps> cleanup_ = std::make_shared<cleanupSteps>();
  components c_;
  // Kept from the configuration step for the server manager.
  std::string global_config_path_;
  // Besides the server manager, the secret routes get this path through configToucher, and all
  // three paths go to the desired-state check of the server routes in routeGroups.
  std::string project_config_path_;
  std::string local_config_path_;
  std::shared_ptr<secrets::FileSecretStore> file_store_;
  // The bundler's start, begun with the graph and taken by its own step.
};

// 1. Configuration and identity.
Error graphBuilder::buildConfiguration() {
  auto global_path = config::ProvideGlobalConfigPath();
  auto project_path = config::ProvideProjectConfigPath(in_.working_dir);
  auto local_path = config::ProvideLocalConfigPath(in_.working_dir);
  // The identity comes from the working directory and is used widely below: the preferred ports of
  // both listeners, the scope under which secrets are looked up, and the server manager are all
  // derived from it or given it.
  c_.project_id = config::ProvideProjectID(ctx_, in_.working_dir);
  auto keychain = secrets::ProvideSecretStore(ctx_);
  auto file_store = secrets::ProvideFileSecretStore(ctx_, log_);
  file_store_ = file_store;
  global_config_path_ = global_path.value;
  project_config_path_ = project_path.value;
  local_config_path_ = local_path.value;
  // Takes both secret stores and comes before the configuration service, which needs a resolver
  // when it is made. The file store is also kept in file_store_, so that the secret manager built
  // later writes to the very store this resolver reads.
  c_.resolver = secrets::ProvideSecretResolver(ctx_, keychain, file_store);
  auto config_service = config::NewConfigService(ctx_, global_path, project_path, local_path, log_,
                                                 c_.project_id, c_.resolver);
  // Nothing has been opened at this point, so a failure here leaves the clean-up with no step to
  // run.
  if (!config_service) return config_service.error();
  c_.cfg = *config_service;
  c_.cfg_views = std::make_shared<lifecycle::ConfigServiceAdapter>(c_.cfg);
  // Captures the service and not this, since the builder is gone when components call it. The
  // service is asked on each call, so a holder sees a reloaded configuration without being
  // rebuilt.
  c_.current = [cfg = c_.cfg] { return cfg->Current(); };
  built("config");
  return {};
}

// 2. Catalog.
void graphBuilder::buildCatalog() {
  // The catalog gets the configuration service itself, not a snapshot of it, and the version of
  // the running program. It must therefore follow buildConfiguration, and the server manager,
  // which takes the catalog, must follow it.
  c_.catalog = registry::ProvideCatalogService(ctx_, c_.cfg, kBuildVersion,
                                               registry::wiring::ProvideRegistryFetcherFactories(),
                                               log_, registry::wiring::ProvideBuiltinFetcher(ctx_));
  built("catalog");
}

// 3. Health and admission.
void graphBuilder::buildHealthAndAdmission() {
  c_.health = lifecycle::ProvideHealthRegistry(ctx_);
  // The one Admission of the process. The small adapters at the top of this file and the lambdas
  // below all wrap this object, so a hold taken through one is seen through the others. A second
  // instance would split the holds, and calls that should exclude each other would not meet.
  c_.admission = std::make_shared<admission::Admission>(log_);
  built("health");
}

// 3a. The web server's listener, opened early so that every URL names the port in use:
// the project's, or an ephemeral one when that is taken.
Error graphBuilder::buildListener() {
  // Bound to the loopback address, so other machines cannot connect. The port asked for is only a
  // preference; whatever needs the port later reads it back from the open listener with
  // ListenerPort.
  auto listener =
      httpserver::ProvideHTTPListener(ctx_, fmt::format("127.0.0.1:{}", c_.project_id.Port()));
  if (!listener) return listener.error();
  c_.listener = listener->listener;
  // Registered before the second listener is tried: if that one fails, fail() runs this step and
  // the first port is released.
  cleanup_->close_listener = listener->close;
  c_.dashboard_url = config::ProvideDashboardURL(httpserver::ListenerPort(*c_.listener)).value;
  // The dashboards' origin follows the same rules on a port of its own. A listener given
  // in the start context is the web app's, so the start context is not asked here.
  auto dashboard_listener = httpserver::ProvideHTTPListener(
      base::Context::Background(),
      fmt::format("127.0.0.1:{}", config::DashboardOriginPort(c_.project_id)));
  // Without its own origin the dashboard pages have nowhere to be served, so this failure ends
  // start-up just as the first one does, instead of falling back to the web app's port.
  if (!dashboard_listener) return dashboard_listener.error();
  c_.dashboard_listener = dashboard_listener->listener;
  cleanup_->close_dashboard_listener = dashboard_listener->close;
  c_.dashboard_origin_url =
      config::ProvideDashboardOriginURL(httpserver::ListenerPort(*c_.dashboard_listener)).value;
  built("listener");
  return {};
}

// 4. Secrets and server management. The manager is the one writer of the project layer;
// the management tools and the web API's server routes call it.
void graphBuilder::buildServerManagement() {
  secrets::BackendSelector secret_backend = secrets::ProvideBackendSelector(ctx_, log_);
  // Built with the file store kept from the configuration step, so secrets written through the
  // manager and secrets resolved for the configuration share one store object.
  c_.secret_manager = secrets::ProvideSecretManager(ctx_, secret_backend, file_store_);
  c_.secret_backend = secret_backend;
  // The project file is the only configuration path it is given; the global and local ones stay
  // out of its reach. The poker wraps the configuration service, which ties the manager's writes
  // to the service that reads them.
  c_.server_manager =
      mgmt::NewServerManager(project_config_path_, log_, c_.secret_manager, c_.catalog,
                             std::make_shared<mgmt::ConfigServicePoker>(c_.cfg), c_.project_id);
  built("server-management");
}

// 5. Restarts.
void graphBuilder::buildRestarts() { c_.restarter = std::make_shared<lifecycle::Restarter>(); }

// 6. Gateway core.
void graphBuilder::buildGatewayCore() {
  // One index for the whole process. The discovery services, the script tools, the stdio handlers,
  // the capability route and both registrars hold this object, so what a listing puts in is what
  // the surfaces and tools find.
  c_.side_index = std::make_shared<proxy::SideIndex>();
  c_.surface_events =
      std::make_shared<proxy::SurfaceEventChannel>(proxy::kSurfaceEventChannelCapacity);
  // The result of the offer is dropped on purpose, as the cast shows: whoever reports a change is
  // not told whether the event found room in the channel, whose capacity is fixed. The alias
  // arrives as a view and is copied into the event, which outlives the call.
  c_.capabilities_changed = [surface_events = c_.surface_events](std::string_view alias) {
    (void)surface_events->TryOffer(proxy::CapabilitiesChangedEvent(std::string(alias)));
  };
  built("gateway-core");
}

// 7. Telemetry settings, read once: a change takes effect at the next start.
Error graphBuilder::buildTelemetrySettings() {
  auto first = c_.cfg->Current();
  // With no snapshot, analytics counts as on. The value is fixed here and then used for the child
  // servers' export, the tracer, the meter, the savings counters and the text of qov__status, so
  // they all follow one setting for the life of the process.
  c_.analytics = first ? telemetry::ProvideAnalyticsConfig(*first).enabled : true;
  c_.child_export = telemetry::ProvideDownstreamExportConfig(ctx_, c_.analytics);
  // The hook replaces the source of the identifier as a whole: when it is set, the stored one is
  // neither read nor created.
  auto install_id =
      hooks_.load_install_id ? hooks_.load_install_id() : telemetry::LoadOrCreateInstallID();
  if (!install_id) return install_id.error();
  // Parsed here so that an unusable identifier ends start-up. The two forms have different uses:
  // the text goes into the telemetry resource, and the parsed value is what both launchers derive
  // the instance identifiers of child servers from.
  auto install_uuid = telemetry::ParseUuid(*install_id);
  if (!install_uuid) return install_uuid.error();
  c_.install_id = std::move(*install_id);
  c_.install_uuid = *install_uuid;
  built("install-id");
  return {};
}

// 8. Transports.
void graphBuilder::buildTransports() {
  connectivity::SubprocessLauncher::Options launch;
  launch.project_dir = in_.working_dir;
  launch.version = kBuildVersion;
  launch.telemetry = c_.child_export;
  launch.instance_id_deriver = telemetry::DownstreamInstanceIDDeriver(c_.install_uuid);
  // Passed as a reader and not as a list, so that the aliases are those configured when it is
  // asked. A list made here would miss servers added while the program runs.
  launch.configured_aliases = std::make_shared<configuredAliases>(c_.current);
  auto launcher = std::make_shared<connectivity::SubprocessLauncher>(launch);
  c_.stdio_transport = std::make_shared<connectivity::StdioTransportFactory>(launcher);
  // Containers get the same project directory, version, export settings and instance derivation as
  // subprocesses. A change to one of these for launch above usually has to be made here as well,
  // since the two do not share an options object.
  c_.container_transport = std::make_shared<connectivity::ContainerTransportAdapter>(
      connectivity::ProvideContainerLauncher(
          in_.working_dir, kBuildVersion, c_.child_export,
          telemetry::DownstreamInstanceIDDeriver(c_.install_uuid)));
  // Has to exist before buildSessions and buildSupervisionPieces, whose session providers and
  // panic hook are given it. The capacity is fixed.
  c_.lifecycle_events =
      std::make_shared<lifecycle::LifecycleChannel>(lifecycle::kLifecycleChannelCapacity);
  built("transports");
}

// 9. Refresh and sessions.
void graphBuilder::buildSessions() {
  // The channel object is handed on by value to the post-session factory, the client options and
  // both discovery services, but the queue made here is a single shared one. Requests from all of
  // them meet in it, which is what lets requests for one alias merge.
  c_.refresh = proxy::RefreshChannel(std::make_shared<proxy::RefreshQueue>(), log_);
  // Captures the admission object, not the builder. The post-session factory, the log-level
  // fan-out and both discovery services take their shared holds through this function.
  c_.shared_admit = [admission = c_.admission](const base::Context& c, std::string_view alias) {
    return admission->Shared(c, alias);
  };
  connectivity::SessionProviderFactory::Options provider_options;
  // Four ways to reach a server are supplied: a subprocess, a container, and two remote
  // transports. The first two come from buildTransports, while the remote factories take no
  // settings and are made in place.
  provider_options.stdio = c_.stdio_transport;
  provider_options.container = c_.container_transport;
  provider_options.remote_http = connectivity::NewRemoteHTTPFactory();
  provider_options.remote_sse = connectivity::NewRemoteHTTPSSEFactory();
  provider_options.events = c_.lifecycle_events;
  // The same Restarter goes to the reconciler, the restart tool and the server routes. A restart
  // is asked for on one side and noticed on another, so each of them needs this very object.
  provider_options.restarter = c_.restarter;
  provider_options.shutdown = lifecycle::ShutdownSignal(ctx_);
  // The tracker must come before the factory in the next statement, which replays its
  // subscriptions on new sessions. The subscribe and unsubscribe handlers of the stdio server
  // later record into this same tracker.
  c_.tracker = std::make_shared<proxy::SubscriptionTracker>(
      proxy::NewSurfaceEventNotifier(c_.surface_events, log_));
  // Kept in c_ besides going into the options: the in-process ui_builder service gets it through
  // the composite factory, so a new session of that server is followed by the same replay and
  // refresh as one of a real transport.
  c_.post_init_factory = NewPostInitFactory(c_.refresh, c_.tracker, c_.shared_admit);
  provider_options.post_init_factory = c_.post_init_factory;
  provider_options.stderr_factory = NewStderrFactory(c_.health);
  c_.providers = std::make_shared<connectivity::SessionProviderFactory>(provider_options);
  // A view over the providers just made and not a second set of sessions. Routing, fan-out,
  // discovery and the script tools look up sessions through it.
  c_.querier = NewSessionProviderQuerier(c_.providers);
  built("sessions");
}

// 10. Tracing and resources.
Error graphBuilder::buildTracing() {
  // Describes this process to telemetry. The tracer here and the meter provider in buildMetrics
  // take the same resource, so spans and counters name the same program and installation.
  c_.resource = telemetry::ProvideResource(kBuildVersion, kBuildDistribution, c_.install_id,
                                           metrics::tokenizer::kIdentifier);
  auto tracer = hooks_.tracer_provider
                    ? hooks_.tracer_provider(ctx_, c_.resource, c_.analytics)
                    : telemetry::ProvideTracerProvider(ctx_, c_.resource, c_.analytics);
  if (!tracer) return tracer.error();
  // Registered only once the provider was made, so one that failed to start is never asked to shut
  // down.
  cleanup_->tracer_shutdown = tracer->shutdown;
  c_.tracer_provider = tracer->provider;
  c_.health_querier = proxy::NewHealthQuerier(c_.health);
  // Placed in this step because it needs the tracer provider as well as the sessions. This one
  // reader serves the stdio server, the deps of both surfaces and the resource route, so a
  // resource is read the same way from each of them.
  c_.reader =
      std::make_shared<proxy::ReadResource>(c_.querier, c_.health_querier, c_.tracer_provider);
  c_.meta_lookup = std::make_shared<serverMetaLookup>(c_.current);
  built("tracing");
  return {};
}

// 10a. The import staging area, whose start-up sweep removes what dead processes of the
// project left staged, and the configured servers as the import gates see them. Its
// clean-up discards the current staged import at shutdown.
void graphBuilder::buildImportStaging() {
  auto provided = dashboard::importstage::ProvideArea(
      ctx_, dashboard::importstage::Root(in_.working_dir), in_.working_dir, log_);
  // The area is moved into a shared pointer because it gets two holders: the import deps of the
  // dashboard service and the clean-up step below.
  c_.import_area = std::shared_ptr<dashboard::importstage::Area>(std::move(provided.area));
  // The area is captured although the body does not use it: the reference keeps it alive until
  // discard has run, even if the dashboard service has gone by then.
  cleanup_->discard_staged_import = [area = c_.import_area, discard = provided.cleanup] {
    discard();
  };
  // Built over c_.current, so the import checks see servers that were added after start-up.
  c_.configured_servers = ProvideConfiguredServersFunc(c_.current);
  built("import-staging");
}

// 11. Supervision pieces: the server supervisor, health observation, admission as the
// surfaces take it, the tool filter, the log-level fan-out and the stdio surface's deps.
void graphBuilder::buildSupervisionPieces() {
  c_.servers = supervisor::ProvideServerSupervisor(
      [events = c_.lifecycle_events](supervisor::ServerPanic p) {
        // A panic becomes an ordinary lifecycle event, so it reaches the health observer by the
        // same road as a start or a stop. The argument is taken by value, which allows its text
        // and stack to be moved. The result of the offer goes back to the supervisor.
        return events->TryOffer(
            {p.alias, lifecycle::Panicked{std::move(p.value), std::move(p.stack)}, 0});
      },
      log_);
  c_.notifier = std::make_shared<stdio::Notifier>();
  // The observer has the receiving side of the lifecycle channel: it turns events into entries of
  // the health registry, which the tools and routes read. The notifier is shared with the stdio
  // start-up service.
  c_.health_observer = std::make_shared<lifecycle::HealthObserver>(c_.lifecycle_events, c_.health,
                                                                   c_.notifier, log_);
  c_.service_registry = std::make_shared<lifecycle::ServiceRegistry>();
  c_.discovery_ready = std::make_shared<base::Signal>();
  c_.session_handle = std::make_shared<proxy::LazySessionHandle>();
  // Both surfaces take their holds through this one function, as do the subscription and
  // completion handlers, so the rule for admitting a call is set in one place.
  c_.admit_for = ProvideAdmitFor(ctx_, std::make_shared<surfaceAdmission>(c_.admission));
  c_.tool_filter = NewToolFilter(c_.current);
  // Without a log handler for the client there is nothing whose level could follow the client's
  // choice, so the setter is null. The rest of the fan-out is built in either case, since it also
  // serves the downstream servers.
  c_.fanout = std::make_shared<proxy::FanoutState>(
      in_.mcp_log_handler ? std::make_shared<levelSetter>(in_.mcp_log_handler) : nullptr,
      log_.Component("fanout"), c_.shared_admit, std::chrono::seconds(30));
  // Finds the downstream sessions through the querier and their state through the health querier.
  // The level and roots handlers of the stdio server are both made with this registry, so they
  // reach the same set of servers.
  c_.fanout_registry =
      std::make_shared<proxy::SessionFanoutRegistry>(c_.querier, c_.health_querier);
  // Filled with shared pointers, so the copies made for the dashboard surface and inside the stdio
  // server refer to the same health, reader and tracer objects.
  c_.stdio_surface.health = c_.health_querier;
  c_.stdio_surface.logger = log_;
  c_.stdio_surface.tracer_provider = c_.tracer_provider;
  c_.stdio_surface.server_meta = c_.meta_lookup;
  c_.stdio_surface.reader = c_.reader;
  c_.stdio_surface.surface = lifecycle::Surface::kStdio;
}

// 12. Tools: discovery of catalog servers, and the script engine the code-mode tools run
// in. The interpreter is initialised once per process; every run gets a fresh global.
Error graphBuilder::buildTools() {
  // Given the real file lookup as a function argument, which leaves the tool itself free of direct
  // access to the file system in this respect. The tool is stored until buildStdioServer adds it
  // to the others.
  c_.discover_tool =
      proxy::NewDiscoverTool(proxy::NewCatalogQuerier(c_.catalog), in_.working_dir, proxy::OSStat);
  // The interpreter's module is opened by the first script run: one that cannot be opened
  // fails that run, not the start.
  c_.script_engine = sandbox::NewScriptEngine({.loop_threads = 4});
  // Made here, ahead of the stdio server, because the savings adapter below needs it now and the
  // server gets the same object later. It is the link through which the adapter learns the
  // server's own tool schemas.
  c_.native_schemas = std::make_shared<stdio::NativeToolSchemas>();
  // Token savings: this process's hourly records, the meter over them, and the counter
  // the code-mode tools' texts are counted with.
  c_.savings_store = metrics::savings::NewStore(in_.savings_dir, in_.working_dir,
                                                std::string(metrics::tokenizer::kIdentifier),
                                                metrics::savings::NewWriterID(), log_);
  // The savings report reads every process's records; the tool and the route share it.
  c_.savings_reader = std::make_shared<const metrics::savings::Reader>(
      c_.savings_store, in_.working_dir, [] { return std::chrono::system_clock::now(); });
  // The meter writes into the store that the reader above reports from, so savings of this process
  // appear in its own report.
  auto meter = metrics::savings::NewMeter(c_.savings_store, log_);
  auto tokenizer = metrics::tokenizer::New();
  // Counting needs the tokenizer, so its failure ends start-up. By now both listeners, the tracer
  // and the staging area have clean-up steps, and fail() runs all four.
  if (!tokenizer) return tokenizer.error();
  c_.savings_meter = std::make_shared<metrics::sandboxmeter::Adapter>(
      meter, std::make_shared<metrics::sandboxmeter::O200kCounter>(*tokenizer),
      std::make_shared<nativeSchemaLookup>(c_.native_schemas));
  return {};
}

// What the code-mode tools run scripts with.
sandbox::GlobalDeps graphBuilder::sandboxDeps() const {
  // Collects shared pointers and small functions; no state is made here. buildStdioServer calls it
  // once and gives the result to both code-mode tools, so qov__execute and qov__explore work with
  // one engine, one index and one tool filter.
  sandbox::GlobalDeps sandbox_deps;
  sandbox_deps.side_index = c_.side_index;
  sandbox_deps.filter = c_.tool_filter;
  sandbox_deps.querier = c_.querier;
  sandbox_deps.health = c_.health_querier;
  sandbox_deps.tracer_provider = c_.tracer_provider;
  sandbox_deps.server_meta = c_.meta_lookup;
  sandbox_deps.savings_meter = c_.savings_meter;
  // Takes the process-wide hold instead of one for a single alias. qov__status and the health
  // routes read the time of this same hold through ProcessHeld.
  sandbox_deps.admit_process = [admission = c_.admission](const base::Context& c) {
    return admission->Process(c);
  };
  sandbox_deps.logger = log_;
  // A plain pointer without ownership. The engine is kept alive by the clean-up function made in
  // buildRoot and released at its end, so no tool may run a script after that.
  sandbox_deps.engine = c_.script_engine.get();
  sandbox_deps.discovery_ready = c_.discovery_ready;
  // The function and not a snapshot, so a script started after a reload works with the new
  // configuration.
  sandbox_deps.config = c_.current;
  return sandbox_deps;
}

// What qov__enable_server reads and writes through.
mgmt::EnableServerDeps graphBuilder::enableServerDeps() const {
  mgmt::EnableServerDeps deps;
  deps.catalog = c_.catalog;
  // Enabling writes the configuration through the server manager, while the checks before it read
  // through the other fields. The two sides meet in the configuration service, not in this struct.
  deps.enabler = c_.server_manager;
  deps.health = c_.health;
  deps.aliases = NewAliasChecker(c_.current);
  deps.states = std::make_shared<configStateChecker>(c_.current);
  // The scope comes from the project's own key, so secrets are looked up for this project.
  // statusDeps, the configure tool and the server routes build their checkers from the same four
  // arguments; if one differed, two tools could disagree on whether a secret is missing.
  deps.secrets = NewSecretChecker(c_.resolver, c_.cfg_views, c_.current,
                                  config::ScopeFromProjectID(c_.project_id.SecretKey()));
  // Lists a server's tools from the shared index, so a freshly enabled server shows tools only
  // once a listing has put them there.
  deps.tools = std::make_shared<sideIndexToolLister>(c_.side_index);
  deps.dashboard_url = c_.dashboard_url;
  deps.config = std::make_shared<configReader>(c_.cfg);
  deps.stored = std::make_shared<storedLister>(c_.secret_manager);
  return deps;
}

// The savings report as qov__metrics and GET /api/metrics ask it.
metrics::savings::ReportFunc graphBuilder::savingsReport() const {
  // Captures the reader alone, so the function stays valid after the builder is gone. It is made
  // once for the tool and once for the route, and both copies ask the same reader.
  return [reader = c_.savings_reader](const base::Context& ctx,
                                      const metrics::savings::Request& request) {
    return reader->Report(ctx, request);
  };
}

// What qov__status reads.
mgmt::StatusDeps graphBuilder::statusDeps() const {
  mgmt::StatusDeps deps;
  deps.health = c_.health;
  deps.config = std::make_shared<configReader>(c_.cfg);
  deps.catalog = c_.catalog;
  deps.dashboard_url = c_.dashboard_url;
  deps.ui_builder_enabled = NewUIBuilderState(c_.current);
  deps.secrets = NewSecretChecker(c_.resolver, c_.cfg_views, c_.current,
                                  config::ScopeFromProjectID(c_.project_id.SecretKey()));
  deps.stored = std::make_shared<storedLister>(c_.secret_manager);
  // Put together once, as none of the parts can change while the program runs. A version V,
  // distribution D and commit C read as "V (D, C)".
  deps.version_display =
      fmt::format("{} ({}, {})", kBuildVersion, kBuildDistribution, kBuildCommit);
  // The value fixed at start-up, not the one now in the configuration file. A changed setting
  // takes effect at the next start, so this is the one actually in force.
  deps.analytics_enabled = c_.analytics;
  deps.hold = std::make_shared<processHoldReader>(c_.admission);
  return deps;
}

// 13. The stdio server with its tools and handlers.
void graphBuilder::buildStdioServer() {
  // Needs the results of buildSupervisionPieces and buildTools: the filter, the signal, the engine
  // and the savings adapter are all copied into these deps as they stand now.
  sandbox::GlobalDeps sandbox_deps = sandboxDeps();
  stdio::StdioServerParams stdio_params;
  stdio_params.version = kBuildVersion;
  stdio_params.side_index = c_.side_index;
  stdio_params.health = c_.health_querier;
  stdio_params.querier = c_.querier;
  stdio_params.config = c_.current;
  stdio_params.logger = log_;
  stdio_params.discovery_ready = c_.discovery_ready;
  stdio_params.dashboard_url = c_.dashboard_url;
  stdio_params.dashboard_origin_url = c_.dashboard_origin_url;
  stdio_params.tracer_provider = c_.tracer_provider;
  stdio_params.server_meta = c_.meta_lookup;
  stdio_params.reader = c_.reader;
  stdio_params.admit_for = c_.admit_for;
  stdio_params.filter = c_.tool_filter;
  stdio_params.tools.execute = sandbox::NewExecuteTool(sandbox_deps);
  stdio_params.tools.explore = sandbox::NewExploreTool(sandbox_deps);
  stdio_params.tools.discover = c_.discover_tool;
  stdio_params.tools.enable = mgmt::NewEnableServerTool(enableServerDeps());
  // The search tool refreshes and searches through catalogSearcher and marks what is already
  // enabled through a checker over the current configuration, so its answers follow servers
  // enabled earlier in the same session.
  stdio_params.tools.search = mgmt::NewSearchCatalogTool(
      std::make_shared<catalogSearcher>(c_.catalog), kBuildVersion, NewEnabledChecker(c_.current));
  stdio_params.tools.add = mgmt::NewAddServerTool(
      c_.server_manager, c_.health, std::make_shared<sideIndexToolLister>(c_.side_index),
      c_.dashboard_url);
  // Built in place because no other tool needs this combination: the manager that writes the
  // change, and the readers that tell which inputs and secrets a server has. It is moved into the
  // tool afterwards.
  mgmt::ConfigureServerDeps configure;
  configure.configurer = c_.server_manager;
  configure.dashboard_url = c_.dashboard_url;
  configure.config = std::make_shared<configReader>(c_.cfg);
  configure.catalog = c_.catalog;
  configure.secrets = NewSecretChecker(c_.resolver, c_.cfg_views, c_.current,
                                       config::ScopeFromProjectID(c_.project_id.SecretKey()));
  configure.stored = std::make_shared<storedLister>(c_.secret_manager);
  stdio_params.tools.configure = mgmt::NewConfigureServerTool(std::move(configure));
  // One checker serves the two tools below, so disabling and restarting judge a server's state by
  // the same rule.
  auto states = std::make_shared<configStateChecker>(c_.current);
  stdio_params.tools.disable = mgmt::NewDisableServerTool(states, c_.server_manager, c_.health);
  // Disabling goes through the server manager, which writes the configuration. A restart goes
  // through the Restarter, which the reconciler also holds, and leaves the configuration as it is.
  stdio_params.tools.restart = mgmt::NewRestartServerTool(states, c_.restarter, c_.health);
  stdio_params.tools.logs =
      mgmt::NewServerLogsTool(std::make_shared<configReader>(c_.cfg), c_.health);
  stdio_params.tools.status = mgmt::NewStatusTool(statusDeps());
  stdio_params.tools.metrics = mgmt::NewMetricsTool(savingsReport());
  stdio_params.native_tool_schemas = c_.native_schemas;
  // Both this middleware and the roots handler below come from the one FanoutState. What the
  // client chose is kept there and not in the stdio server.
  stdio_params.set_level = c_.fanout->SetLevelMiddleware(c_.fanout_registry);
  stdio_params.bare_read =
      proxy::NewBareReadMiddleware(c_.side_index, lifecycle::Surface::kStdio, log_);
  // Uses the tracker that the post-session factory replays from. A subscription recorded here
  // therefore survives a restart of the downstream server; with another tracker it would be lost
  // with the old session.
  stdio_params.subscribe = proxy::NewSubscribeHandler(
      c_.querier, c_.tracker, c_.side_index, c_.admit_for, lifecycle::Surface::kStdio, log_);
  // Must have the same tracker as the subscribe handler, or a subscription the client gave up
  // would be replayed on the server's next session.
  stdio_params.unsubscribe = proxy::NewUnsubscribeHandler(
      c_.querier, c_.tracker, c_.side_index, c_.admit_for, lifecycle::Surface::kStdio, log_);
  stdio_params.complete =
      proxy::NewCompletionHandler(c_.querier, c_.side_index, c_.admit_for, log_, c_.stdio_surface);
  stdio_params.roots_list_changed = c_.fanout->RootsListChangedHandler(c_.fanout_registry);
  // From here on the server itself exists. Later steps take it from the bundle, together with its
  // surface deps, its span holder and its enabled aliases, so they cannot be moved above this
  // step.
  c_.stdio_bundle = stdio::ProvideStdioServer(stdio_params);
}

// 13a. The page and dashboard bundler: a missing esbuild ends start-up here rather than
// on the first page request or dashboard validation. Its process starts with the first
// build, which is also where a binary of another version is refused.
Error graphBuilder::buildRenderer() {
  auto esbuild = render::FindEsbuild();
  // Both failures of this step carry the same prefix, so the message says which part of start-up
  // ended, and the wrapped error says why.
  if (!esbuild) return base::Wrap(esbuild.error(), "starting the renderer");
  auto renderer = render::Renderer::Start(*esbuild);
  if (!renderer) return base::Wrap(renderer.error(), "starting the renderer");
  c_.renderer = std::move(*renderer);
  // The function holds a reference of its own and is mutable so that it can give it up. Its place
  // in the clean-up is last, after the listeners are closed, because the pages they serve are
  // built with the renderer.
  cleanup_->stop_renderer = [renderer = c_.renderer]() mutable { renderer.reset(); };
  built("renderer");
  return {};
}

// 13a. What an import is checked and planned with: the schema and runtime gates, the
// servers the project has (through the catalog's cached files), and the staging area.
dashboard::ImportDeps graphBuilder::importDeps() {
  namespace importgate = dashboard::importgate;
  // The gates take functions and not the catalog itself. The lambda shares ownership of the
  // catalog, so it stays usable for as long as the dashboard service keeps the checker.
  auto classify = [catalog = c_.catalog](const base::Context& ctx,
                                         const registry::ServerDeclaration& d,
                                         const registry::RequirementLabel& label) {
    return catalog->ClassifyProvenance(ctx, d, label);
  };
  auto resolve = [catalog = c_.catalog](const base::Context& ctx,
                                        const registry::ServerDeclaration& d,
                                        const registry::RequirementLabel& label) {
    return catalog->ResolveEffectiveVersion(ctx, d, label);
  };
  dashboard::ImportDeps deps;
  deps.schema = std::make_shared<const importgate::SchemaGate>(importgate::NewSchemaGate("1"));
  deps.satisfaction = std::make_shared<const importgate::SatisfactionChecker>(
      importgate::NewSatisfactionChecker(c_.configured_servers, classify, resolve));
  // Reads the servers through the same function as the satisfaction check above. The check and the
  // binding of an import thus judge by the same configuration source, and a server added between
  // two imports counts for the second.
  deps.alias_mapper = std::make_shared<const importgate::Mapper>(c_.configured_servers);
  deps.area = c_.import_area;
  return deps;
}

// 13b. The one dashboard store of the process, shared by the dashboard routes and the
// UI-builder tools, and those tools, which the in-process ui_builder server serves.
void graphBuilder::buildDashboardService() {
  namespace dashboardhandler = httpserver::dashboardhandler;
  // Lies under the project's own directory: for a project in /p it is /p/.qov/cache/thumbnails.
  c_.thumbnail_dir = base::JoinPath({in_.working_dir, ".qov", "cache", "thumbnails"});
  // Comes after buildRenderer, whose renderer validates pages, and after buildImportStaging, whose
  // area importDeps passes on. The aliases are read through a function over the current
  // configuration.
  c_.dashboard_service = dashboardhandler::ProvideDashboardService({
      .working_dir = in_.working_dir,
      .thumbnail_dir = c_.thumbnail_dir,
      .configured_aliases = dashboardhandler::ProvideConfiguredAliasesFunc(c_.current),
      .validator = std::make_shared<dashboard::RendererPageValidator>(c_.renderer),
      .logger = log_.Component("dashboard"),
      .deriver = dashboardhandler::ProvideExportDeriver(
          c_.current,
          [catalog = c_.catalog](const base::Context& ctx, const registry::ServerDeclaration& d,
                                 const registry::RequirementLabel& label) {
            // The same classification that importDeps gives to the import check, so a server is
            // judged alike when a dashboard is exported and when it is imported.
            return catalog->ClassifyProvenance(ctx, d, label);
          }),
      .import = importDeps(),
  });
  // Works on the service made above, so a dashboard changed by a tool is the one the web routes
  // serve. The tools are handed to the composite factory in the next step.
  c_.ui_builder_tools =
      uibuilder::NewToolSet(uibuilder::NewDashboardServicer(c_.dashboard_service), in_.working_dir,
                            c_.dashboard_url, c_.dashboard_origin_url);
  built("dashboard-service");
}

// 14. Server services: what starts one downstream server, checking its inputs against the
// catalog, and what tells the surfaces that a server went.
void graphBuilder::buildServerServices() {
  // The three lookups take ctx_ at construction because the validation function below is called
  // with an alias and an entry only. They are made once and shared by every validation.
  auto templated = std::make_shared<registry::CatalogTemplatedInputLookup>(c_.catalog, ctx_);
  auto formats = std::make_shared<registry::CatalogVariableFormatLookup>(c_.catalog, ctx_);
  auto declarations = std::make_shared<registry::CatalogInputDeclarationLookup>(c_.catalog, ctx_);
  connectivity::ServerServiceCreatorDeps creator_deps;
  creator_deps.factory = c_.providers;
  ClientOptionsDeps client_options;
  client_options.session = c_.session_handle;
  // Resource updates from downstream go to the stdio server, which is why this step must follow
  // buildStdioServer.
  client_options.server = std::make_shared<resourceUpdates>(c_.stdio_bundle.server);
  client_options.attributor = std::make_shared<callAttributor>(c_.admission);
  // A change notice from a downstream server ends in the refresh queue through this channel, the
  // same queue the post-session factory uses.
  client_options.refresh = c_.refresh;
  creator_deps.client_options = NewClientOptionsFactory(client_options);
  creator_deps.catalog_resolver = std::make_shared<connectivity::CatalogResolverAdapter>(
      NewLifecycleCatalog(c_.catalog, kBuildVersion));
  creator_deps.tracer_provider = c_.tracer_provider;
  // Keys the catalog does not know are only logged and do not stop a start. The two checks after
  // that both run and their errors are joined, so an entry that breaks a template rule and a
  // format rule is reported with both at once. Everything used is captured by value, since servers
  // start long after the builder is gone.
  creator_deps.validate_inputs = [templated, formats, declarations, log = log_](
                                     std::string_view alias, const config::Server& entry) {
    registry::LogUnknownServerInputKeys(alias, &entry, declarations.get(), log);
    return base::Join({registry::ValidateServerInputsAgainstCatalog(alias, &entry, templated.get()),
                       registry::ValidateServerInputFormats(alias, &entry, formats.get())});
  };
  creator_deps.secret_resolver = c_.resolver;
  // Lets the start of a server take its holds from the shared Admission, so a start and the calls
  // in progress for that alias take account of each other.
  creator_deps.holds = std::make_shared<connectivity::AdmissionHolds>(c_.admission);
  creator_deps.scope_lookup = c_.cfg_views;
  c_.creator = std::make_shared<connectivity::ServerServiceCreator>(creator_deps);
  CompositeServerServiceFactoryDeps composite_deps;
  // The composite stands in front of the creator: it passes real aliases on and builds the
  // in-process server itself. The reconciler is given the composite and so needs no case for
  // ui_builder.
  composite_deps.inner = c_.creator;
  composite_deps.tool_set = c_.ui_builder_tools;
  // The writers and the provider lookup on the next line are two views of the same
  // SessionProviderFactory. The session the in-process server writes for its alias is therefore
  // the one that routing and the post-session hook find.
  composite_deps.session_writers = c_.providers;
  composite_deps.providers = c_.querier;
  composite_deps.post_init = c_.post_init_factory;
  composite_deps.events = c_.lifecycle_events;
  c_.composite = std::make_shared<CompositeServerServiceFactory>(composite_deps);
  // Given the index and the function that announces changes, so that when a server goes, its
  // entries and the surfaces can be brought up to date together.
  c_.removal_notifier =
      std::make_shared<serverRemovalNotifier>(c_.side_index, c_.capabilities_changed);
}

// 15. The reconciler, which runs a server service per configured server.
void graphBuilder::buildReconciler() {
  // A pair of ends of one signal: close goes to the reconciler below, ready to shared discovery in
  // buildDiscovery. The first listing can then wait for the reconciler's first pass instead of
  // seeing no servers.
  c_.reconciler_ready = lifecycle::ProvideReconcilerReady();
  lifecycle::ReconcilerDeps reconciler_deps;
  reconciler_deps.config = c_.cfg_views;
  // Wraps the supervisor made in buildSupervisionPieces, the same one buildRoot places in the
  // tree. Services the reconciler adds thus run under the root.
  reconciler_deps.supervisor =
      std::make_shared<lifecycle::SharedServerSupervisorAdapter>(c_.servers);
  reconciler_deps.registry = c_.service_registry;
  reconciler_deps.health = c_.health;
  reconciler_deps.events = c_.lifecycle_events;
  reconciler_deps.writers = c_.providers;
  // The composite and not the creator, or the ui_builder alias would be sent to the real
  // transports.
  reconciler_deps.factory = c_.composite;
  reconciler_deps.surface = lifecycle::Surface::kStdio;
  reconciler_deps.restarter = c_.restarter;
  reconciler_deps.removal_notifier = c_.removal_notifier;
  // Probing uses the creator directly and does not pass through the composite, which implements no
  // more than the creation of a service.
  reconciler_deps.prober = c_.creator;
  reconciler_deps.logger = log_;
  reconciler_deps.ready_closer = c_.reconciler_ready.close;
  c_.reconciler = lifecycle::NewReconciler(ctx_, reconciler_deps);
  built("reconciler");
}

// 16. Metrics.
Error graphBuilder::buildMetrics() {
  // Uses the resource from buildTracing and so must come after it. A hook, if given, replaces the
  // real provider, with the same three arguments.
  auto meter = hooks_.meter_provider
                   ? hooks_.meter_provider(ctx_, c_.resource, c_.analytics)
                   : telemetry::ProvideMeterProvider(ctx_, c_.resource, c_.analytics);
  if (!meter) return meter.error();
  // Set before flush_savings, yet run after it: the order of the clean-up is fixed in
  // cleanupSteps::Run and does not depend on which was registered first.
  cleanup_->meter_shutdown = meter->shutdown;
  c_.meter_provider = meter->provider;
  c_.discovery_metrics = proxy::NewDiscoveryMetrics(c_.meter_provider.get(), log_);
  // The savings counters of this process's own record files; the last pass runs at
  // shutdown, before the meter provider's final export.
  auto savings_export = std::make_shared<metrics::savings::Export>(
      c_.savings_store, c_.meter_provider.get(), c_.analytics, log_);
  // Holds the export itself, so the last pass works even when the supervised service is gone. The
  // optional hook is called after the flush and before the meter provider is shut down.
  cleanup_->flush_savings = [savings_export, flushed = hooks_.savings_flushed] {
    savings_export->Flush();
    if (flushed) flushed();
  };
  // The supervised service and the clean-up step share one Export object, so the final pass
  // continues from where the service stopped.
  c_.savings_export = std::make_shared<metrics::savings::ExportService>(savings_export, log_);
  built("metrics");
  return {};
}

// 17. Discovery: the first listing of every server and the refreshes after it.
void graphBuilder::buildDiscovery() {
  // One tracker for the first listing and for the refreshes after it, so a server's readiness is
  // judged over both. It writes its findings to the health registry.
  auto readiness = std::make_shared<proxy::ReadinessTracker>(proxy::NewReadinessWriter(c_.health));
  proxy::SharedDiscoveryDeps discovery_deps;
  discovery_deps.querier = c_.querier;
  discovery_deps.config = c_.current;
  discovery_deps.side_index = c_.side_index;
  // Only the waiting end is passed on; closing it stays with the reconciler.
  discovery_deps.reconciler_ready = c_.reconciler_ready.ready;
  discovery_deps.discovery_ready = c_.discovery_ready;
  discovery_deps.limit = 10;
  discovery_deps.metrics = c_.discovery_metrics;
  discovery_deps.readiness = readiness;
  discovery_deps.refresh = c_.refresh;
  discovery_deps.admit = c_.shared_admit;
  discovery_deps.logger = log_;
  c_.shared_discovery = std::make_shared<proxy::SharedDiscoveryService>(discovery_deps);
  // Gets the same querier, index, admission, configuration and readiness as the first listing, so
  // a refresh works on the entries that listing made and under the same holds.
  proxy::RefreshServiceParams refresh_params;
  refresh_params.ch = c_.refresh;
  refresh_params.querier = c_.querier;
  refresh_params.side_index = c_.side_index;
  refresh_params.metrics = c_.discovery_metrics;
  refresh_params.config = c_.current;
  // The refresh service is given the event channel and shared discovery is not: what the first
  // listing finds is registered by the start-up services from the index, while later changes have
  // to be announced.
  refresh_params.surface_events = c_.surface_events;
  refresh_params.discovery_ready = c_.discovery_ready;
  refresh_params.admit = c_.shared_admit;
  refresh_params.readiness = readiness;
  refresh_params.logger = log_;
  c_.refresh_service = std::make_shared<proxy::RefreshService>(refresh_params);
  built("discovery");
}

// 17a. The web server: the route groups in the route table's order, the dashboards' MCP
// endpoint, and the guarded server on the listener.
std::vector<httpserver::RouteGroup> graphBuilder::routeGroups() const {
  // Filled by position, so the arguments must keep the order of the route's fields. The contention
  // reader wraps the shared Admission.
  httpserver::healthhandler::Route health{c_.health, std::make_shared<configReader>(c_.cfg),
                                          c_.catalog,
                                          std::make_shared<contentionReader>(c_.admission)};
  httpserver::caphandler::Route capabilities{
      std::make_shared<capabilityLister>(c_.side_index, c_.health, c_.current)};
  httpserver::serverhandler::Route servers;
  servers.config = std::make_shared<configReader>(c_.cfg);
  servers.catalog = c_.catalog;
  servers.versions = std::make_shared<catalogVersions>(c_.catalog);
  // One server manager fills six roles of these routes: enabling, adding, configuring, removing,
  // re-enabling and disabling. It is the one the tools use, so a change from the browser and one
  // from the client go through the same writer.
  servers.enabler = c_.server_manager;
  servers.adder = c_.server_manager;
  servers.configurer = c_.server_manager;
  servers.remover = c_.server_manager;
  servers.reenabler = c_.server_manager;
  servers.disabler = c_.server_manager;
  servers.restarter = c_.restarter;
  servers.stored_lister = std::make_shared<storedLister>(c_.secret_manager);
  // Whether a server is still wanted is checked from the three configuration files by path, not
  // from the current snapshot as with the other views here. The providers are passed along with
  // the index, so both the sessions and the capabilities of a removed server can be dealt with.
  servers.removal_notifier = std::make_shared<sideIndexRemovalNotifier>(
      c_.side_index, c_.capabilities_changed, c_.providers,
      NewMergedDesiredChecker(global_config_path_, project_config_path_, local_config_path_), log_);
  servers.secret_purger = std::make_shared<secretPurger>(c_.secret_manager);
  servers.secrets = NewSecretChecker(c_.resolver, c_.cfg_views, c_.current,
                                     config::ScopeFromProjectID(c_.project_id.SecretKey()));
  // The same re-pin and tools-override checks as qov__configure_server's.
  servers.tools_patch = mgmt::ParseToolsPatch;
  // The check's value is dropped and just its error is kept, as the route only needs to know
  // whether the version is allowed. The lambda owns both objects, so the plain pointers passed to
  // the check are valid for the whole call.
  servers.version_repin = [config = servers.config, catalog = c_.catalog](
                              const base::Context& ctx, std::string_view alias,
                              std::string_view version) -> Error {
    auto checked = mgmt::ValidateVersionRepin(ctx, alias, version, config.get(), catalog.get());
    return checked ? Error() : checked.error();
  };
  auto catalog_view = std::make_shared<catalogRoutesView>(c_.catalog);
  // Filled by position: the view appears four times, once for each interface it implements, with
  // the catalog and the configuration reader between them. A field moved in the route needs the
  // same move here.
  httpserver::cataloghandler::Route catalog{catalog_view, c_.catalog,     catalog_view,
                                            catalog_view, servers.config, catalog_view};
  httpserver::secrethandler::Route secret_routes;
  secret_routes.manager = c_.secret_manager;
  secret_routes.config = servers.config;
  secret_routes.toucher = std::make_shared<configToucher>(project_config_path_);
  secret_routes.catalog = c_.catalog;
  secret_routes.configurer = c_.server_manager;
  secret_routes.logger = log_;
  httpserver::backendhandler::Route backend{c_.secret_backend};
  httpserver::metricshandler::Route savings{savingsReport()};
  httpserver::mgmthandler::Route pages = pageRoutes();
  httpserver::resourcehandler::Route resources = resourceRoutes();
  // Each lambda holds its route by value, so the groups stay usable after this function returns,
  // and gives the result of Register back to the caller that builds the mux. The order of the list
  // is the order of registration, with the dashboard routes last.
  return {[health](httpserver::Router& router) { return health.Register(router); },
          [pages](httpserver::Router& router) { return pages.Register(router); },
          [servers](httpserver::Router& router) { return servers.Register(router); },
          [catalog](httpserver::Router& router) { return catalog.Register(router); },
          [secret_routes](httpserver::Router& router) { return secret_routes.Register(router); },
          [backend](httpserver::Router& router) { return backend.Register(router); },
          [capabilities](httpserver::Router& router) { return capabilities.Register(router); },
          [savings](httpserver::Router& router) { return savings.Register(router); },
          [resources](httpserver::Router& router) { return resources.Register(router); },
          [dashboards = dashboardRoutes()](httpserver::Router& router) {
            return dashboards.Register(router);
          }};
}

// The resource reads of the web app, and of the dashboards' client (its resource links).
httpserver::resourcehandler::Route graphBuilder::resourceRoutes() const {
  // Called once for the web app and once for the dashboards' origin. The two routes are separate
  // objects over the same reader and the same Admission, so reads through either meet the same
  // holds.
  return httpserver::resourcehandler::Route(
      std::make_shared<resourceReader>(c_.reader), std::make_shared<sharedAdmitter>(c_.admission),
      std::chrono::seconds(30), c_.meta_lookup, c_.tracer_provider);
}

// The dashboards' origin: the pages dashboards run in, their bundles and files, and the
// resource reads that the browser client's resource links name (a dashboard reads the
// same resources through the MCP endpoint anyway). Nothing else of the web API.
std::vector<httpserver::RouteGroup> graphBuilder::dashboardOriginGroups() const {
  // Calls RegisterDashboardOrigin where routeGroups calls Register on the same kind of route. That
  // call, not a different route object, is what limits this origin to its part of the dashboard
  // API.
  return {[dashboards = dashboardRoutes()](httpserver::Router& router) {
            return dashboards.RegisterDashboardOrigin(router);
          },
          [resources = resourceRoutes()](httpserver::Router& router) {
            return resources.Register(router);
          }};
}

// The dashboard routes over the one store, registered after every other group.
httpserver::dashboardhandler::Route graphBuilder::dashboardRoutes() const {
  // Runs twice, for the web app and for the dashboards' origin. Each result has its own page
  // builder, but both use the one dashboard service and the one renderer, so a saved dashboard is
  // visible on both.
  httpserver::dashboardhandler::Route routes;
  routes.working_dir = in_.working_dir;
  routes.service = c_.dashboard_service;
  // Must name the same directory as buildDashboardService does, because the service and these
  // routes both work with the thumbnails in it.
  routes.thumbnail_dir = base::JoinPath({in_.working_dir, ".qov", "cache", "thumbnails"});
  routes.ui_builder_state = NewUIBuilderState(c_.current);
  routes.renderer = c_.renderer;
  routes.logger = log_.Component("dashboardhandler");
  auto builder = std::make_shared<httpserver::mgmthandler::RendererPageBuilder>(
      c_.renderer, std::make_shared<httpserver::mgmthandler::EmbeddedSources>());
  // The builder is captured by shared pointer and so lives as long as a copy of the routes does.
  // Each call builds the frame page with the caller's context.
  routes.frame_page = [builder](const base::Context& ctx) {
    return builder->BuildPage(ctx, httpserver::dashboardhandler::kFramePage);
  };
  int app_port = httpserver::ListenerPort(*c_.listener);
  routes.app_origins = {fmt::format("http://localhost:{}", app_port),
                        fmt::format("http://127.0.0.1:{}", app_port),
                        fmt::format("http://[::1]:{}", app_port)};
  return routes;
}

// The web app's page addresses: the app built from the carried sources on every request,
// and the error page script built once, when first needed.
httpserver::mgmthandler::Route graphBuilder::pageRoutes() const {
  namespace mgmthandler = httpserver::mgmthandler;
  // One builder serves both the pages and the error script, so both come from the same carried
  // sources and the same renderer.
  auto builder = std::make_shared<mgmthandler::RendererPageBuilder>(
      c_.renderer, std::make_shared<mgmthandler::EmbeddedSources>());
  mgmthandler::Route pages;
  pages.working_dir = in_.working_dir;
  pages.dashboard_url = c_.dashboard_url;
  pages.dashboard_origin_url = c_.dashboard_origin_url;
  pages.error_js = mgmthandler::ProvideMgmtPages(builder).error_js;
  pages.pages = builder;
  pages.config_reader = std::make_shared<configReader>(c_.cfg);
  return pages;
}

// Builds two web servers, one per listener, over the one dashboard MCP server. The route groups
// take in nearly all earlier results, so this runs late. Each content security policy is made with
// the other listener's port: the web app's has to name the dashboards' origin, and theirs the web
// app's. Passing a server its own port would break the tie between the two.
Error graphBuilder::buildHTTPServer() {
  c_.dashboard_mcp = ProvideDashboardServer(c_.tracer_provider);
  auto mux = httpserver::ProvideHTTPMux(routeGroups(), c_.dashboard_mcp.server);
  if (!mux) return mux.error();
  // The start context may carry a function to call when the server is up. Only the web app's
  // server gets it, and an empty one stands in when the context has none; the dashboards' server
  // is always given the empty one.
  const httpserver::HTTPReady* on_ready = ctx_.Value(httpserver::kHTTPReadyKey);
  c_.http_server = std::make_shared<httpserver::HTTPServer>(
      c_.listener, *mux, on_ready ? *on_ready : httpserver::HTTPReady{}, log_,
      httpserver::AppContentSecurityPolicy(httpserver::ListenerPort(*c_.dashboard_listener)));
  auto dashboard_mux =
      httpserver::ProvideDashboardMux(dashboardOriginGroups(), c_.dashboard_mcp.server);
  // Both listeners are still open here and have clean-up steps, so returning the error is enough
  // to have them closed.
  if (!dashboard_mux) return dashboard_mux.error();
  c_.dashboard_http_server = std::make_shared<httpserver::HTTPServer>(
      c_.dashboard_listener, *dashboard_mux, httpserver::HTTPReady{}, log_,
      httpserver::DashboardContentSecurityPolicy(httpserver::ListenerPort(*c_.listener)));
  built("http-server");
  return {};
}

// 18. Surfaces: the broker copies every surface event to one channel per surface; the
// stdio surface (not in view mode) gets its registrar and its start-up service.
void graphBuilder::buildSurfaces() {
  // One channel per surface, because an event taken from a shared channel would be gone for the
  // other surface. The broker puts a copy of each event into both.
  auto stdio_events =
      std::make_shared<proxy::SurfaceEventChannel>(proxy::kSurfaceEventSubscriberCapacity);
  auto dashboard_events =
      std::make_shared<proxy::SurfaceEventChannel>(proxy::kSurfaceEventSubscriberCapacity);
  c_.broker = std::make_shared<proxy::SurfaceEventBroker>(
      c_.surface_events,
      std::vector<std::shared_ptr<proxy::SurfaceEventChannel>>{stdio_events, dashboard_events});
  // Comes before the check for view mode, since the dashboard surface exists in both modes.
  buildDashboardSurface(dashboard_events);
  if (in_.view_mode) return;

  proxy::RegistrarDeps registrar_deps;
  registrar_deps.surface = c_.stdio_bundle.surface_deps;
  registrar_deps.admit_for = c_.admit_for;
  registrar_deps.subscriber_ch = stdio_events;
  registrar_deps.server = c_.stdio_bundle.server;
  registrar_deps.side_index = c_.side_index;
  registrar_deps.querier = c_.querier;
  c_.stdio_registrar =
      std::make_shared<proxy::StdioRegistrar>(registrar_deps, c_.tool_filter, c_.cfg_views);

  // Uses the same surface deps, admission, server and filter as the registrar above, so tools
  // registered at start-up and tools registered after a change are wrapped and filtered alike.
  proxy::RegistrationDeps registration{c_.stdio_bundle.surface_deps, c_.admit_for,
                                       c_.stdio_bundle.server, c_.tool_filter};
  stdio::StdioStartupDeps startup;
  startup.server = c_.stdio_bundle.server;
  startup.notifier = c_.notifier;
  startup.streams = stdio::StreamsFromContext(ctx_);
  startup.discovery_ready = c_.discovery_ready;
  // The registration deps are copied into the lambda, which the start-up service calls after this
  // function and the builder are gone. It reads the index when called and not now, when discovery
  // has not run yet.
  startup.register_from_side_index = [side_index = c_.side_index, registration,
                                      querier = c_.querier] {
    proxy::RegisterFromSharedIndex(*side_index, registration, *querier);
  };
  // The very handle that buildServerServices put into the client options. Through it, options made
  // before there was a client come to see the client's session.
  startup.session_handle = c_.session_handle;
  startup.mcp_handler = in_.mcp_log_handler;
  startup.session_span_holder = c_.stdio_bundle.session_span_holder;
  startup.tracer_provider = c_.tracer_provider;
  startup.enabled_aliases = c_.stdio_bundle.enabled_aliases;
  startup.logger = log_;
  c_.stdio_startup = std::make_shared<stdio::StdioStartupService>(startup);
}

// The dashboard surface: its registrar follows capability changes; its start-up service
// registers what discovery found and, in view mode, prints the URL and opens a browser.
void graphBuilder::buildDashboardSurface(std::shared_ptr<proxy::SurfaceEventChannel> events) {
  // A copy, so the change on the next line leaves the stdio surface's deps as they were.
  proxy::SurfaceDeps surface = c_.stdio_surface;
  surface.surface = lifecycle::Surface::kDashboard;
  proxy::RegistrarDeps registrar_deps;
  registrar_deps.surface = surface;
  registrar_deps.admit_for = c_.admit_for;
  registrar_deps.subscriber_ch = std::move(events);
  registrar_deps.server = c_.dashboard_mcp.server;
  registrar_deps.side_index = c_.side_index;
  registrar_deps.querier = c_.querier;
  c_.dashboard_registrar =
      std::make_shared<proxy::DashboardRegistrar>(registrar_deps, c_.tool_filter, c_.cfg_views);

  proxy::RegistrationDeps registration{surface, c_.admit_for, c_.dashboard_mcp.server,
                                       c_.tool_filter};
  httpserver::DashboardStartupDeps startup;
  startup.discovery_ready = c_.discovery_ready;
  // As for the stdio surface, the index is read when the service calls this, not when the graph is
  // built. The two surfaces differ only in the deps captured, and both register from the one
  // index.
  startup.register_from_side_index = [side_index = c_.side_index, registration,
                                      querier = c_.querier] {
    proxy::RegisterFromSharedIndex(*side_index, registration, *querier);
  };
  startup.ready_closer = httpserver::ProvideDashboardReadiness().close;
  startup.view_mode = in_.view_mode;
  startup.dashboard_url = c_.dashboard_url;
  startup.dashboard_origin_url = c_.dashboard_origin_url;
  startup.output = ProvideViewProcessOutput(ctx_);
  // The start context can replace the function that opens the browser. Both cases without a usable
  // one, no value and an empty function, fall back to openBrowser.
  const BrowserOpener* opener = ctx_.Value(kBrowserOpenerKey);
  startup.browser_opener = opener && *opener ? *opener : BrowserOpener(openBrowser);
  // Wraps the opener chosen above. The lambda captures a copy of it under another name before the
  // field is overwritten, so it calls the former opener and not itself.
  if (in_.view_mode) {
    // The browser asks for a page as soon as it is up: the bundler starts meanwhile.
    startup.browser_opener = [open = startup.browser_opener,
                              renderer = std::weak_ptr(c_.renderer)](const std::string& url) {
      Error err = open(url);
      // The renderer is held weakly, so the opener does not keep it alive past the clean-up; if it
      // is gone, preparing is skipped. The browser is opened first, and its error is returned
      // whether or not the preparation ran.
      if (auto r = renderer.lock()) r->Prepare();
      return err;
    };
  }
  startup.logger = log_;
  c_.dashboard_startup = std::make_shared<httpserver::DashboardStartupService>(std::move(startup));
}

// 19. Root.
AppGraph graphBuilder::buildRoot() {
  // Hands each service to the root supervisor by role. The services have been built but not run:
  // nothing in this function calls Serve, so the work begins when the caller runs the root.
  supervisor::RootDeps root;
  root.logger = log_;
  root.servers = c_.servers;
  root.view_mode = in_.view_mode;
  root.config = std::make_shared<servedBy<config::ConfigService>>(c_.cfg, "ConfigService");
  root.catalog = c_.catalog;
  root.http_server = c_.http_server;
  // Wrapped to give it a name of its own, since the other web server is of the same type and goes
  // to the root directly.
  root.dashboard_http_server = std::make_shared<servedBy<httpserver::HTTPServer>>(
      c_.dashboard_http_server, "DashboardHTTPServer");
  root.health_observer = c_.health_observer;
  root.reconciler = c_.reconciler;
  root.savings_export = c_.savings_export;
  root.shared_discovery = c_.shared_discovery;
  root.refresh = c_.refresh_service;
  root.surface_event_broker = c_.broker;
  root.dashboard_registrar = c_.dashboard_registrar;
  root.dashboard_startup = c_.dashboard_startup;
  // Both stdio fields are null in view mode, where buildSurfaces returned before making them.
  root.stdio_registrar = c_.stdio_registrar;
  root.stdio_startup = c_.stdio_startup;

  AppGraph graph;
  graph.root = supervisor::NewRootSupervisor(std::move(root));
  // The tools hold the engine by pointer: the clean-up owns it, after the root stopped.
  graph.cleanup = [cleanup = cleanup_, script_engine = c_.script_engine]() mutable {
    // The engine goes after all other steps and is the last thing released here. A second call
    // does no harm: Run finds its steps cleared, and the engine pointer is already empty. Errors
    // inside the steps are not reported, as the function returns success in each case.
    cleanup->Run();
    script_engine.reset();
    return Error{};
  };
  built("root");
  return graph;
}

}  // namespace

// The entry point that takes hooks: a caller can replace the loading of the install identifier and
// the tracer and meter providers, or follow the steps as they are reported. On an error, what had
// been opened is already closed again.
base::Result<AppGraph> initAppWith(const base::Context& ctx, const GraphInputs& in,
                                   const GraphHooks& hooks) {
  return graphBuilder(ctx, in, hooks).Build();
}

base::Result<AppGraph> initApp(const base::Context& ctx, const GraphInputs& in) {
  // The default hooks are a temporary that lives until the end of this statement. That is long
  // enough, because the builder that refers to them has finished and is gone by then.
  return initAppWith(ctx, in, GraphHooks{});
}

}  // namespace qov::app
