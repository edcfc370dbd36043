#include "app/closures.h"

#include "proxy/replay.h"
#include "registry/catalog_service.h"
#include "registry/selection.h"
#include "registry/version.h"

namespace qov::app {

namespace {

void queueRefresh(const proxy::RefreshChannel& refresh, std::string alias,
                  std::string_view capability) {
  refresh.Add({alias, /*Forced=*/true, proxy::AttemptKind::kRefreshing, /*Retry=*/false});
  logging::Default().Debug("list_changed refresh queued", logging::String("server", alias),
                           logging::String("capability", capability));
}

class providerQuerier final : public proxy::SessionProviderEnumerator {
 public:
  explicit providerQuerier(std::shared_ptr<connectivity::SessionProviderFactory> providers)
      : providers_(std::move(providers)) {}
  std::shared_ptr<lifecycle::SessionProvider> GetSessionProvider(
      std::string_view alias) const override {
    return providers_->GetSessionProvider(alias);
  }
  std::vector<std::string> ProviderAliases() const override {
    return providers_->ProviderAliases();
  }

 private:
  std::shared_ptr<connectivity::SessionProviderFactory> providers_;
};

class lifecycleCatalog final : public lifecycle::CatalogService {
 public:
  lifecycleCatalog(std::shared_ptr<registry::CatalogService> catalog, std::string running)
      : catalog_(std::move(catalog)), running_(std::move(running)) {}

  base::Result<lifecycle::CatalogEntry> GetEntry(const base::Context& ctx, std::string_view source,
                                                 std::string_view version,
                                                 std::string_view registry) const override {
    auto entry = catalog_->GetEntry(ctx, source, version, registry);
    if (!entry) return std::unexpected(entry.error());
    const registry::ExecutionMeta& m = entry->execution;
    lifecycle::CatalogEntry out;
    out.description = entry->description;
    lifecycle::ServerConfig& e = out.execution;
    e.command = m.command;
    e.args = m.args;
    e.arg_input_names = m.arg_input_names;
    e.env = m.env;
    e.image = m.image;
    e.runtime_args = m.runtime_args;
    e.runtime_arg_input_names = m.runtime_arg_input_names;
    e.url = m.url;
    e.headers = m.headers;
    e.transport = m.transport;
    e.registry_values = m.registry_values;
    e.variable_defaults = m.variable_defaults;
    e.secret_slots = m.secret_slots;
    e.description = entry->description;
    e.source = std::string(source);
    return out;
  }

  lifecycle::CatalogFailure Classify(const base::Error& err) const override {
    using Kind = lifecycle::CatalogFailure::Kind;
    if (const auto* min = base::As<registry::MinVersionError>(err))
      return {Kind::kMinVersion, min->required, min->running.empty() ? running_ : min->running};
    if (base::Is(err, registry::kErrMinVersionIncompatible))
      return {Kind::kMinVersion, "", running_};
    if (base::Is(err, registry::kErrSourceUnavailable)) return {Kind::kSourceUnavailable, "", ""};
    if (base::Is(err, registry::kErrNoCompatiblePackage))
      return {Kind::kNoCompatiblePackage, "", ""};
    return {};
  }

 private:
  std::shared_ptr<registry::CatalogService> catalog_;
  std::string running_;
};

}  // namespace

connectivity::ClientOptionsFactory NewClientOptionsFactory(ClientOptionsDeps deps) {
  return [deps](std::string_view alias_view) {
    std::string alias(alias_view);
    const proxy::RefreshChannel& refresh = deps.refresh;
    mcp::ClientOptions options;
    options.on_tools_changed = [refresh, alias](const base::Context&, const base::json::RawJson&) {
      queueRefresh(refresh, alias, "tools");
    };
    options.on_prompts_changed = [refresh, alias](const base::Context&,
                                                  const base::json::RawJson&) {
      queueRefresh(refresh, alias, "prompts");
    };
    options.on_resources_changed = [refresh, alias](const base::Context&,
                                                    const base::json::RawJson&) {
      queueRefresh(refresh, alias, "resources");
    };
    if (auto h =
            proxy::NewReverseNotificationHandlers(deps.surface, alias, deps.session, deps.server)) {
      options.on_log_message = h->logging_message;
      options.on_progress = h->progress;
      options.on_resource_updated = h->resource_updated;
    }
    if (auto cb = proxy::NewReverseCallbacks(deps.surface, alias, deps.session, deps.attributor)) {
      options.create_message = cb->create_message;
      options.elicit = cb->elicit;
    }
    return options;
  };
}

connectivity::PostInitFactory NewPostInitFactory(
    proxy::RefreshChannel refresh, std::shared_ptr<proxy::SubscriptionTracker> tracker,
    admission::Admit shared_admit) {
  return [refresh, tracker, shared_admit](
             std::string_view alias_view,
             const std::shared_ptr<lifecycle::SessionProvider>& provider) {
    std::string alias(alias_view);
    return proxy::BuildPostInitCallback(
        alias, tracker, provider, shared_admit, logging::Default(), [refresh, alias] {
          refresh.Add({alias, /*Forced=*/false, proxy::AttemptKind::kEstablishing,
                       /*Retry=*/false});
        });
  };
}

connectivity::StderrFactory NewStderrFactory(std::shared_ptr<lifecycle::HealthRegistry> health) {
  return [health](std::string_view alias) -> std::shared_ptr<base::Writer> {
    return health->GetOrCreateBuffer(alias);
  };
}

std::shared_ptr<proxy::SessionProviderEnumerator> NewSessionProviderQuerier(
    std::shared_ptr<connectivity::SessionProviderFactory> providers) {
  return std::make_shared<providerQuerier>(std::move(providers));
}

std::shared_ptr<const lifecycle::CatalogService> NewLifecycleCatalog(
    std::shared_ptr<registry::CatalogService> catalog, std::string running_version) {
  return std::make_shared<lifecycleCatalog>(std::move(catalog), std::move(running_version));
}

dashboard::importgate::ConfiguredServersFunc ProvideConfiguredServersFunc(
    CurrentConfigFunc current) {
  return [current = std::move(current)] {
    std::shared_ptr<const config::Config> snapshot = current ? current() : nullptr;
    return dashboard::importgate::ConfiguredCandidates(snapshot.get());
  };
}

}  // namespace qov::app
