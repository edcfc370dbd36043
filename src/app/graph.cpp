// The composition root: every long-lived object of the process, built once in
// dependency order, each consumer handed the small view it declared.
#include "app/graph.h"

#include <memory>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "app/adapters.h"
#include "app/admit.h"
#include "app/build_info.h"
#include "app/closures.h"
#include "app/composite_factory.h"
#include "base/channel.h"
#include "config/project.h"
#include "config/service.h"
#include "connectivity/container_launcher.h"
#include "connectivity/launch_resolve.h"
#include "connectivity/remote_transport.h"
#include "connectivity/server_factory.h"
#include "connectivity/stdio_transport.h"
#include "connectivity/subprocess.h"
#include "lifecycle/health.h"
#include "lifecycle/health_observer.h"
#include "lifecycle/reconciler.h"
#include "lifecycle/restarter.h"
#include "logging/logger.h"
#include "logging/mcp_handler.h"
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
#include "registry/validation_lookups.h"
#include "registry/wiring/fetchers.h"
#include "sandbox/execute.h"
#include "sandbox/explore.h"
#include "sandbox/global_deps.h"
#include "sandbox/vm/engine.h"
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

namespace qov::app {

using base::Error;
using logging::Logger;

namespace {

// Serves a component that has a Serve operation but is no supervisor service itself.
template <typename T>
class servedBy final : public supervisor::Service {
 public:
  servedBy(std::shared_ptr<T> component, std::string name)
      : component_(std::move(component)), name_(std::move(name)) {}
  std::string String() const override { return name_; }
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
    server_->ResourceUpdated(ctx, uri);
    return {};
  }

 private:
  std::shared_ptr<mcp::Server> server_;
};

// The configured aliases, for what a child server is told about its siblings.
class configuredAliases final : public connectivity::ConfiguredAliases {
 public:
  explicit configuredAliases(CurrentConfigFunc current) : current_(std::move(current)) {}
  std::vector<std::string> Aliases() const override {
    std::vector<std::string> out;
    if (auto cfg = current_(); cfg && cfg->servers)
      for (const auto& [alias, entry] : *cfg->servers) out.push_back(alias);
    return out;
  }

 private:
  CurrentConfigFunc current_;
};

// The clean-up steps taken so far, run in the documented order whether start-up
// finished or stopped half-way.
struct cleanupSteps {
  std::function<void()> flush_savings;
  std::function<void()> meter_shutdown;
  std::function<void()> discard_staged_import;
  std::function<void()> tracer_shutdown;
  std::function<void()> close_listener;

  void Run() {
    for (auto* step : {&flush_savings, &meter_shutdown, &discard_staged_import, &tracer_shutdown,
                       &close_listener}) {
      if (*step) {
        auto run = std::move(*step);
        *step = nullptr;
        run();
      }
    }
  }
};

}  // namespace

base::Result<AppGraph> initAppWith(const base::Context& ctx, const GraphInputs& in,
                                   const GraphHooks& hooks) {
  Logger log = logging::Default();
  auto built = [&hooks](std::string_view step) {
    if (hooks.built) hooks.built(step);
  };
  auto cleanup = std::make_shared<cleanupSteps>();
  // Whatever was opened is closed again when a fatal constructor fails.
  auto fail = [&cleanup](Error err) -> base::Result<AppGraph> {
    cleanup->Run();
    return std::unexpected(std::move(err));
  };

  // 1. Configuration and identity.
  auto global_path = config::ProvideGlobalConfigPath();
  auto project_path = config::ProvideProjectConfigPath(in.working_dir);
  auto local_path = config::ProvideLocalConfigPath(in.working_dir);
  config::ProjectID project_id = config::ProvideProjectID(ctx, in.working_dir);
  auto keychain = secrets::ProvideSecretStore(ctx);
  auto file_store = secrets::ProvideFileSecretStore(ctx, log);
  auto resolver = secrets::ProvideSecretResolver(ctx, keychain, file_store);
  auto config_service = config::NewConfigService(ctx, global_path, project_path, local_path, log,
                                                 project_id, resolver);
  if (!config_service) return fail(config_service.error());
  std::shared_ptr<config::ConfigService> cfg = *config_service;
  auto cfg_views = std::make_shared<lifecycle::ConfigServiceAdapter>(cfg);
  CurrentConfigFunc current = [cfg] { return cfg->Current(); };
  built("config");

  // 2. Catalog.
  auto catalog = registry::ProvideCatalogService(
      ctx, cfg, kBuildVersion, registry::wiring::ProvideRegistryFetcherFactories(), log,
      registry::wiring::ProvideBuiltinFetcher(ctx));
  built("catalog");

  // 3. Health and admission. The dashboard URL names the project's port.
  auto health = lifecycle::ProvideHealthRegistry(ctx);
  auto admission = std::make_shared<admission::Admission>(log);
  std::string dashboard_url = config::ProvideDashboardURL(project_id.Port()).value;
  built("health");

  // 5. Restarts.
  auto restarter = std::make_shared<lifecycle::Restarter>();

  // 6. Gateway core.
  auto side_index = std::make_shared<proxy::SideIndex>();
  auto surface_events =
      std::make_shared<proxy::SurfaceEventChannel>(proxy::kSurfaceEventChannelCapacity);
  CapabilitiesChangedFunc capabilities_changed = [surface_events](std::string_view alias) {
    (void)surface_events->TryOffer(proxy::CapabilitiesChangedEvent(std::string(alias)));
  };
  built("gateway-core");

  // 7. Telemetry settings, read once: a change takes effect at the next start.
  auto first = cfg->Current();
  bool analytics = first ? telemetry::ProvideAnalyticsConfig(*first).enabled : true;
  auto child_export = telemetry::ProvideDownstreamExportConfig(ctx, analytics);
  auto install_id =
      hooks.load_install_id ? hooks.load_install_id() : telemetry::LoadOrCreateInstallID();
  if (!install_id) return fail(install_id.error());
  auto install_uuid = telemetry::ParseUuid(*install_id);
  if (!install_uuid) return fail(install_uuid.error());
  built("install-id");

  // 8. Transports.
  connectivity::SubprocessLauncher::Options launch;
  launch.project_dir = in.working_dir;
  launch.version = kBuildVersion;
  launch.telemetry = child_export;
  launch.instance_id_deriver = telemetry::DownstreamInstanceIDDeriver(*install_uuid);
  launch.configured_aliases = std::make_shared<configuredAliases>(current);
  auto launcher = std::make_shared<connectivity::SubprocessLauncher>(launch);
  auto stdio_transport = std::make_shared<connectivity::StdioTransportFactory>(launcher);
  auto container_transport = std::make_shared<connectivity::ContainerTransportAdapter>(
      connectivity::ProvideContainerLauncher(
          in.working_dir, kBuildVersion, child_export,
          telemetry::DownstreamInstanceIDDeriver(*install_uuid)));
  auto lifecycle_events =
      std::make_shared<lifecycle::LifecycleChannel>(lifecycle::kLifecycleChannelCapacity);
  built("transports");

  // 9. Refresh and sessions.
  auto refresh_queue = std::make_shared<proxy::RefreshQueue>();
  proxy::RefreshChannel refresh(refresh_queue, log);
  admission::Admit shared_admit = [admission](const base::Context& c, std::string_view alias) {
    return admission->Shared(c, alias);
  };
  connectivity::SessionProviderFactory::Options provider_options;
  provider_options.stdio = stdio_transport;
  provider_options.container = container_transport;
  provider_options.remote_http = connectivity::NewRemoteHTTPFactory();
  provider_options.remote_sse = connectivity::NewRemoteHTTPSSEFactory();
  provider_options.events = lifecycle_events;
  provider_options.restarter = restarter;
  provider_options.shutdown = lifecycle::ShutdownSignal(ctx);
  auto tracker =
      std::make_shared<proxy::SubscriptionTracker>(proxy::NewSurfaceEventNotifier(surface_events));
  provider_options.post_init_factory = NewPostInitFactory(refresh, tracker, shared_admit);
  provider_options.stderr_factory = NewStderrFactory(health);
  auto providers = std::make_shared<connectivity::SessionProviderFactory>(provider_options);
  auto querier = NewSessionProviderQuerier(providers);
  built("sessions");

  // 11. Tracing and resources.
  telemetry::Resource resource = telemetry::ProvideResource(
      kBuildVersion, kBuildDistribution, *install_id, telemetry::kTokenizerIdentity);
  auto tracer = hooks.tracer_provider ? hooks.tracer_provider(ctx, resource, analytics)
                                      : telemetry::ProvideTracerProvider(ctx, resource, analytics);
  if (!tracer) return fail(tracer.error());
  cleanup->tracer_shutdown = tracer->shutdown;
  std::shared_ptr<telemetry::TracerProvider> tracer_provider = tracer->provider;
  auto health_querier = proxy::NewHealthQuerier(health);
  auto reader = std::make_shared<proxy::ReadResource>(querier, health_querier, tracer_provider);
  auto meta_lookup = std::make_shared<serverMetaLookup>(current);
  built("tracing");

  // 14. Supervision pieces, tools and services.
  supervisor::SharedServerSupervisor servers = supervisor::ProvideServerSupervisor(
      [events = lifecycle_events](supervisor::ServerPanic p) {
        return events->TryOffer(
            {p.alias, lifecycle::Panicked{std::move(p.value), std::move(p.stack)}, 0});
      },
      log);
  auto notifier = std::make_shared<stdio::Notifier>();
  auto health_observer =
      std::make_shared<lifecycle::HealthObserver>(lifecycle_events, health, notifier, log);
  auto service_registry = std::make_shared<lifecycle::ServiceRegistry>();
  auto discovery_ready = std::make_shared<base::Signal>();
  auto session_handle = std::make_shared<proxy::LazySessionHandle>();
  AdmitFor admit_for = ProvideAdmitFor(ctx, std::make_shared<surfaceAdmission>(admission));
  proxy::FilterFunc tool_filter = NewToolFilter(current);
  auto fanout = std::make_shared<proxy::FanoutState>(
      in.mcp_log_handler ? std::make_shared<levelSetter>(in.mcp_log_handler) : nullptr,
      log.Component("fanout"), shared_admit, std::chrono::seconds(30));
  auto fanout_registry = std::make_shared<proxy::SessionFanoutRegistry>(querier, health_querier);
  proxy::SurfaceDeps stdio_surface;
  stdio_surface.health = health_querier;
  stdio_surface.logger = log;
  stdio_surface.tracer_provider = tracer_provider;
  stdio_surface.server_meta = meta_lookup;
  stdio_surface.reader = reader;
  stdio_surface.surface = lifecycle::Surface::kStdio;

  auto discover_tool =
      proxy::NewDiscoverTool(proxy::NewCatalogQuerier(catalog), in.working_dir, proxy::OSStat);
  // The interpreter is initialised once per process; every run gets a fresh global.
  auto engine = sandbox::vm::Engine::Create({.loop_threads = 4});
  if (!engine) return fail(base::Wrap(engine.error(), "starting the script engine"));
  std::shared_ptr<sandbox::vm::Engine> script_engine = std::move(*engine);
  sandbox::GlobalDeps sandbox_deps;
  sandbox_deps.side_index = side_index;
  sandbox_deps.filter = tool_filter;
  sandbox_deps.querier = querier;
  sandbox_deps.health = health_querier;
  sandbox_deps.tracer_provider = tracer_provider;
  sandbox_deps.server_meta = meta_lookup;
  sandbox_deps.admit_process = [admission](const base::Context& c) {
    return admission->Process(c);
  };
  sandbox_deps.logger = log;
  sandbox_deps.engine = script_engine.get();
  auto native_schemas = std::make_shared<stdio::NativeToolSchemas>();

  stdio::StdioServerParams stdio_params;
  stdio_params.version = kBuildVersion;
  stdio_params.side_index = side_index;
  stdio_params.health = health_querier;
  stdio_params.querier = querier;
  stdio_params.config = current;
  stdio_params.logger = log;
  stdio_params.discovery_ready = discovery_ready;
  stdio_params.dashboard_url = dashboard_url;
  stdio_params.tracer_provider = tracer_provider;
  stdio_params.server_meta = meta_lookup;
  stdio_params.reader = reader;
  stdio_params.admit_for = admit_for;
  stdio_params.filter = tool_filter;
  stdio_params.tools.execute = sandbox::NewExecuteTool(sandbox_deps);
  stdio_params.tools.explore = sandbox::NewExploreTool(sandbox_deps);
  stdio_params.tools.discover = discover_tool;
  stdio_params.native_tool_schemas = native_schemas;
  stdio_params.set_level = fanout->SetLevelMiddleware(fanout_registry);
  stdio_params.bare_read =
      proxy::NewBareReadMiddleware(side_index, lifecycle::Surface::kStdio, log);
  stdio_params.subscribe = proxy::NewSubscribeHandler(querier, tracker, side_index, admit_for,
                                                      lifecycle::Surface::kStdio, log);
  stdio_params.unsubscribe = proxy::NewUnsubscribeHandler(querier, tracker, side_index, admit_for,
                                                          lifecycle::Surface::kStdio, log);
  stdio_params.complete =
      proxy::NewCompletionHandler(querier, side_index, admit_for, log, stdio_surface);
  stdio_params.roots_list_changed = fanout->RootsListChangedHandler(fanout_registry);
  stdio::StdioServerBundle stdio_bundle = stdio::ProvideStdioServer(stdio_params);

  auto templated = std::make_shared<registry::CatalogTemplatedInputLookup>(catalog, ctx);
  auto formats = std::make_shared<registry::CatalogVariableFormatLookup>(catalog, ctx);
  auto declarations = std::make_shared<registry::CatalogInputDeclarationLookup>(catalog, ctx);
  connectivity::ServerServiceCreatorDeps creator_deps;
  creator_deps.factory = providers;
  ClientOptionsDeps client_options;
  client_options.session = session_handle;
  client_options.server = std::make_shared<resourceUpdates>(stdio_bundle.server);
  client_options.attributor = std::make_shared<callAttributor>(admission);
  client_options.refresh = refresh;
  creator_deps.client_options = NewClientOptionsFactory(client_options);
  creator_deps.catalog_resolver = std::make_shared<connectivity::CatalogResolverAdapter>(
      NewLifecycleCatalog(catalog, kBuildVersion));
  creator_deps.tracer_provider = tracer_provider;
  creator_deps.validate_inputs = [templated, formats, declarations, log](
                                     std::string_view alias, const config::Server& entry) {
    registry::LogUnknownServerInputKeys(alias, &entry, declarations.get(), log);
    return base::Join({registry::ValidateServerInputsAgainstCatalog(alias, &entry, templated.get()),
                       registry::ValidateServerInputFormats(alias, &entry, formats.get())});
  };
  creator_deps.secret_resolver = resolver;
  creator_deps.holds = std::make_shared<connectivity::AdmissionHolds>(admission);
  creator_deps.scope_lookup = cfg_views;
  auto creator = std::make_shared<connectivity::ServerServiceCreator>(creator_deps);
  CompositeServerServiceFactoryDeps composite_deps;
  composite_deps.inner = creator;
  composite_deps.session_writers = providers;
  composite_deps.providers = querier;
  composite_deps.post_init = provider_options.post_init_factory;
  composite_deps.events = lifecycle_events;
  auto composite = std::make_shared<CompositeServerServiceFactory>(composite_deps);
  auto removal_notifier = std::make_shared<serverRemovalNotifier>(side_index, capabilities_changed);

  lifecycle::ReconcilerReady reconciler_ready = lifecycle::ProvideReconcilerReady();
  lifecycle::ReconcilerDeps reconciler_deps;
  reconciler_deps.config = cfg_views;
  reconciler_deps.supervisor = std::make_shared<lifecycle::SharedServerSupervisorAdapter>(servers);
  reconciler_deps.registry = service_registry;
  reconciler_deps.health = health;
  reconciler_deps.events = lifecycle_events;
  reconciler_deps.writers = providers;
  reconciler_deps.factory = composite;
  reconciler_deps.surface = lifecycle::Surface::kStdio;
  reconciler_deps.restarter = restarter;
  reconciler_deps.removal_notifier = removal_notifier;
  reconciler_deps.prober = creator;
  reconciler_deps.logger = log;
  reconciler_deps.ready_closer = reconciler_ready.close;
  auto reconciler = lifecycle::NewReconciler(ctx, reconciler_deps);
  built("reconciler");

  auto meter = hooks.meter_provider ? hooks.meter_provider(ctx, resource, analytics)
                                    : telemetry::ProvideMeterProvider(ctx, resource, analytics);
  if (!meter) return fail(meter.error());
  cleanup->meter_shutdown = meter->shutdown;
  proxy::DiscoveryMetrics discovery_metrics =
      proxy::NewDiscoveryMetrics(meter->provider.get(), log);
  built("metrics");

  auto readiness = std::make_shared<proxy::ReadinessTracker>(proxy::NewReadinessWriter(health));
  proxy::SharedDiscoveryDeps discovery_deps;
  discovery_deps.querier = querier;
  discovery_deps.config = current;
  discovery_deps.side_index = side_index;
  discovery_deps.reconciler_ready = reconciler_ready.ready;
  discovery_deps.discovery_ready = discovery_ready;
  discovery_deps.limit = 10;
  discovery_deps.metrics = discovery_metrics;
  discovery_deps.readiness = readiness;
  discovery_deps.refresh = refresh;
  discovery_deps.admit = shared_admit;
  discovery_deps.logger = log;
  auto shared_discovery = std::make_shared<proxy::SharedDiscoveryService>(discovery_deps);
  proxy::RefreshServiceParams refresh_params;
  refresh_params.ch = refresh;
  refresh_params.querier = querier;
  refresh_params.side_index = side_index;
  refresh_params.metrics = discovery_metrics;
  refresh_params.config = current;
  refresh_params.surface_events = surface_events;
  refresh_params.discovery_ready = discovery_ready;
  refresh_params.admit = shared_admit;
  refresh_params.readiness = readiness;
  refresh_params.logger = log;
  auto refresh_service = std::make_shared<proxy::RefreshService>(refresh_params);
  built("discovery");

  // The broker copies every surface event to one channel per surface.
  auto stdio_events =
      std::make_shared<proxy::SurfaceEventChannel>(proxy::kSurfaceEventSubscriberCapacity);
  auto dashboard_events =
      std::make_shared<proxy::SurfaceEventChannel>(proxy::kSurfaceEventSubscriberCapacity);
  auto broker = std::make_shared<proxy::SurfaceEventBroker>(
      surface_events,
      std::vector<std::shared_ptr<proxy::SurfaceEventChannel>>{stdio_events, dashboard_events});

  std::shared_ptr<proxy::StdioRegistrar> stdio_registrar;
  std::shared_ptr<stdio::StdioStartupService> stdio_startup;
  if (!in.view_mode) {
    proxy::RegistrarDeps registrar_deps;
    registrar_deps.surface = stdio_bundle.surface_deps;
    registrar_deps.admit_for = admit_for;
    registrar_deps.subscriber_ch = stdio_events;
    registrar_deps.server = stdio_bundle.server;
    registrar_deps.side_index = side_index;
    registrar_deps.querier = querier;
    stdio_registrar =
        std::make_shared<proxy::StdioRegistrar>(registrar_deps, tool_filter, cfg_views);

    proxy::RegistrationDeps registration{stdio_bundle.surface_deps, admit_for, stdio_bundle.server,
                                         tool_filter};
    stdio::StdioStartupDeps startup;
    startup.server = stdio_bundle.server;
    startup.notifier = notifier;
    startup.streams = stdio::StreamsFromContext(ctx);
    startup.discovery_ready = discovery_ready;
    startup.register_from_side_index = [side_index, registration, querier] {
      proxy::RegisterFromSharedIndex(*side_index, registration, *querier);
    };
    startup.session_handle = session_handle;
    startup.mcp_handler = in.mcp_log_handler;
    startup.session_span_holder = stdio_bundle.session_span_holder;
    startup.tracer_provider = tracer_provider;
    startup.enabled_aliases = stdio_bundle.enabled_aliases;
    startup.logger = log;
    stdio_startup = std::make_shared<stdio::StdioStartupService>(startup);
  }

  // 15. Root.
  supervisor::RootDeps root;
  root.logger = log;
  root.servers = servers;
  root.view_mode = in.view_mode;
  root.config = std::make_shared<servedBy<config::ConfigService>>(cfg, "ConfigService");
  root.catalog = catalog;
  root.health_observer = health_observer;
  root.reconciler = reconciler;
  root.shared_discovery = shared_discovery;
  root.refresh = refresh_service;
  root.surface_event_broker = broker;
  root.stdio_registrar = stdio_registrar;
  root.stdio_startup = stdio_startup;

  AppGraph graph;
  graph.root = supervisor::NewRootSupervisor(std::move(root));
  // The tools hold the engine by pointer: the clean-up owns it, after the root stopped.
  graph.cleanup = [cleanup, script_engine]() mutable {
    cleanup->Run();
    script_engine.reset();
    return Error{};
  };
  built("root");
  return graph;
}

base::Result<AppGraph> initApp(const base::Context& ctx, const GraphInputs& in) {
  return initAppWith(ctx, in, GraphHooks{});
}

}  // namespace qov::app
