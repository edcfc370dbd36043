#include "connectivity/server_factory.h"

#include <fmt/format.h>

#include "admission/admission.h"
#include "base/check.h"
#include "base/format.h"

namespace qov::connectivity {
namespace {

using namespace std::chrono_literals;

// The start's session writer as the admission middleware asks it.
class WriterPublication final : public CyclePublication {
 public:
  explicit WriterPublication(std::shared_ptr<lifecycle::SessionWriter> writer)
      : writer_(std::move(writer)) {}
  bool Published() const override { return writer_->Published(); }

 private:
  std::shared_ptr<lifecycle::SessionWriter> writer_;
};

// The middleware refers to the publication and the querier by pointer; the sessions a
// client makes may outlive the start's service, so every handler keeps both alive.
mcp::SendingMiddleware admissionMiddleware(std::string alias,
                                           std::shared_ptr<const CyclePublication> publication,
                                           std::shared_ptr<const AdmissionQuerier> holds) {
  mcp::SendingMiddleware inner =
      NewAdmissionMiddleware(std::move(alias), publication.get(), holds.get());
  return [inner, publication, holds](mcp::SendHandler next) -> mcp::SendHandler {
    mcp::SendHandler handler = inner(std::move(next));
    return [handler, publication, holds](const base::Context& ctx, mcp::Outgoing& out) {
      return handler(ctx, out);
    };
  };
}

}  // namespace

const base::Error kErrTransportUnavailable = base::Error::New("transport unavailable");

TransportType ChooseTransport(const config::Server& entry) {
  if (!entry.image.empty()) return TransportType::kContainer;
  if (entry.url.empty()) return TransportType::kStdio;
  if (entry.transport == config::kTransportSse) return TransportType::kRemoteSSE;
  return TransportType::kRemoteHTTP;
}

std::chrono::nanoseconds InitTimeoutFor(TransportType type) {
  switch (type) {
    case TransportType::kStdio:
      return 300s;
    case TransportType::kContainer:
      return 60s;
    case TransportType::kRemoteHTTP:
    case TransportType::kRemoteSSE:
      return 30s;
  }
  base::Fatal(fmt::format("unhandled TransportType({})", int(type)));
}

bool AdmissionHolds::Holds(const base::Context& ctx, std::string_view alias) const {
  return admission_ && admission_->Holds(ctx, alias);
}

SessionProviderFactory::SessionProviderFactory(Options options) : o_(std::move(options)) {
  if (!o_.events || !o_.restarter)
    base::Fatal("connectivity: session-provider factory needs an event channel and a restarter");
}

SessionProviderFactory::ProviderEntry SessionProviderFactory::getOrCreateProvider(
    std::string_view alias) {
  std::lock_guard lock(mu_);
  if (auto it = providers_.find(alias); it != providers_.end()) return it->second;
  lifecycle::SessionProviderViews views =
      lifecycle::NewSessionProvider(std::string(alias), o_.restarter, o_.shutdown);
  ProviderEntry entry{views.provider, views.issuer, {}};
  if (o_.post_init_factory) entry.post_init = o_.post_init_factory(alias, entry.provider);
  providers_.emplace(std::string(alias), entry);
  return entry;
}

std::shared_ptr<lifecycle::SessionProvider> SessionProviderFactory::GetSessionProvider(
    std::string_view alias) const {
  std::lock_guard lock(mu_);
  auto it = providers_.find(alias);
  return it == providers_.end() ? nullptr : it->second.provider;
}

std::vector<std::string> SessionProviderFactory::ProviderAliases() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [alias, entry] : providers_) out.push_back(alias);
  return out;
}

std::shared_ptr<lifecycle::SessionWriter> SessionProviderFactory::GetSessionWriter(
    std::string_view alias) {
  ProviderEntry entry = getOrCreateProvider(alias);
  return entry.writers->IssueWriter("");
}

bool SessionProviderFactory::WriterDisabled(std::string_view alias) const {
  std::shared_ptr<lifecycle::SessionWriterIssuer> writers;
  {
    std::lock_guard lock(mu_);
    auto it = providers_.find(alias);
    if (it == providers_.end()) return false;
    writers = it->second.writers;
  }
  return writers->Disabled();
}

bool SessionProviderFactory::LastTransportType(std::string_view alias, TransportType* type) const {
  std::lock_guard lock(mu_);
  auto it = last_transport_.find(alias);
  if (it == last_transport_.end()) return false;
  if (type) *type = it->second;
  return true;
}

bool SessionProviderFactory::LastConfig(std::string_view alias, config::Server* entry) const {
  std::lock_guard lock(mu_);
  auto it = last_config_.find(alias);
  if (it == last_config_.end()) return false;
  if (entry) *entry = it->second;
  return true;
}

std::shared_ptr<lifecycle::TransportFactory> SessionProviderFactory::selectFactory(
    TransportType type) const {
  switch (type) {
    case TransportType::kStdio:
      return o_.stdio;
    case TransportType::kContainer:
      return o_.container;
    case TransportType::kRemoteHTTP:
      return o_.remote_http;
    case TransportType::kRemoteSSE:
      return o_.remote_sse;
  }
  base::Fatal(fmt::format("unhandled TransportType({})", int(type)));
}

void SessionProviderFactory::record(std::string_view alias, TransportType type,
                                    const config::Server& entry, std::string fingerprint) {
  std::lock_guard lock(mu_);
  last_transport_[std::string(alias)] = type;
  last_config_[std::string(alias)] = entry;
  last_fingerprint_[std::string(alias)] = std::move(fingerprint);
}

bool SessionProviderFactory::fingerprint(std::string_view alias, std::string* out) const {
  std::lock_guard lock(mu_);
  auto it = last_fingerprint_.find(alias);
  if (it == last_fingerprint_.end()) return false;
  *out = it->second;
  return true;
}

ServerServiceCreator::ServerServiceCreator(ServerServiceCreatorDeps deps) : d_(std::move(deps)) {
  if (!d_.holds) base::Fatal("connectivity: server service creator has no admission table");
  if (!d_.factory)
    base::Fatal("connectivity: server service creator has no session-provider factory");
}

config::Scope ServerServiceCreator::scopeFor(std::string_view alias) const {
  return d_.scope_lookup ? d_.scope_lookup->ScopeFor(alias) : config::Scope();
}

std::shared_ptr<supervisor::Service> ServerServiceCreator::NewServerService(
    const base::Context& ctx, std::string_view alias, const config::Server& entry,
    std::string_view reason, uint64_t instance_id) {
  // 1. Resolution (catalog-sourced entries only).
  config::Server effective = entry;
  base::Error pre_start;
  std::string description;
  if (!entry.source.empty() && d_.catalog_resolver) {
    auto resolved =
        d_.catalog_resolver->ResolveExecution(ctx, entry.source, entry.version, entry.registry);
    if (!resolved) {
      pre_start = resolved.error();
    } else {
      effective = MergeResolvedConfig(entry, *resolved);
      description = resolved->description;
      config::ResolveServerSecrets(effective, d_.secret_resolver.get(), scopeFor(alias), alias);
      if (d_.validate_inputs) pre_start = d_.validate_inputs(alias, entry);
    }
  }
  // 2-3. Transport and provider.
  const TransportType type = ChooseTransport(effective);
  SessionProviderFactory::ProviderEntry provider = d_.factory->getOrCreateProvider(alias);
  std::shared_ptr<lifecycle::TransportFactory> transport = d_.factory->selectFactory(type);
  if (!transport && !pre_start)
    pre_start = base::Wrapf(kErrTransportUnavailable, "no transport of type {} for {}", int(type),
                            base::Quote(alias));
  // 4-6. Launch description, stderr sink, init time-out.
  ServerConfig launch = ToServerConfig(effective);
  std::shared_ptr<base::Writer> stderr_sink;
  if (d_.factory->o_.stderr_factory) stderr_sink = d_.factory->o_.stderr_factory(alias);
  // 7-10. Writer, admission middleware, client factory.
  std::shared_ptr<lifecycle::SessionWriter> writer = provider.writers->IssueWriter(description);
  mcp::SendingMiddleware middleware = admissionMiddleware(
      std::string(alias), std::make_shared<WriterPublication>(writer), d_.holds);
  mcp::ClientOptions options;
  if (d_.client_options) options = d_.client_options(alias);
  options.info = {"qov", "0.0.0", ""};
  options.server = std::string(alias);
  lifecycle::ClientFactory client_factory = [options, middleware] {
    auto client = std::make_unique<mcp::Client>(options);
    client->AddSendingMiddleware(middleware);
    return client;
  };
  // 11. What was launched, for the probe and the status views.
  d_.factory->record(alias, type, entry, FingerprintServerConfig(launch));
  // 12-13.
  lifecycle::ServerServiceParams p;
  p.alias = std::string(alias);
  p.start_reason = std::string(reason);
  p.config = std::move(launch);
  p.factory = std::move(transport);
  p.client_factory = std::move(client_factory);
  p.events = d_.factory->o_.events;
  p.session_writer = std::move(writer);
  p.stderr_sink = std::move(stderr_sink);
  p.init_timeout = InitTimeoutFor(type);
  p.post_init = provider.post_init;
  p.pre_start_error = std::move(pre_start);
  if (d_.tracer_provider) p.tracer = d_.tracer_provider->GetTracer("qov.lifecycle");
  p.instance_id = instance_id;
  return std::make_shared<lifecycle::ServerService>(std::move(p));
}

base::Result<ServerConfig> ServerServiceCreator::resolveEffectiveServerConfig(
    const base::Context& ctx, std::string_view alias, const config::Server& entry) const {
  if (entry.source.empty() || !d_.catalog_resolver) return ToServerConfig(entry);
  auto resolved =
      d_.catalog_resolver->ResolveExecution(ctx, entry.source, entry.version, entry.registry);
  if (!resolved) return base::Fail(resolved.error());
  config::Server merged = MergeResolvedConfig(entry, *resolved);
  config::ResolveServerSecrets(merged, d_.secret_resolver.get(), scopeFor(alias), alias);
  return ToServerConfig(merged);
}

bool ServerServiceCreator::ResolvedConfigChanged(const base::Context& ctx, std::string_view alias,
                                                 const config::Server& entry) {
  if (entry.source.empty()) return false;
  std::string recorded;
  if (!d_.factory->fingerprint(alias, &recorded)) return false;
  auto now = resolveEffectiveServerConfig(ctx, alias, entry);
  if (!now) return false;
  return FingerprintServerConfig(*now) != recorded;
}

}  // namespace qov::connectivity
