#include "proxy/shared_discovery.h"

#include <atomic>
#include <map>

#include "base/check.h"
#include "proxy/names.h"

namespace qov::proxy {

SharedDiscoveryService::SharedDiscoveryService(SharedDiscoveryDeps deps)
    : deps_(std::move(deps)), discovery_ready_(deps_.discovery_ready) {
  if (!deps_.querier || !deps_.config || !deps_.side_index || !deps_.reconciler_ready)
    base::Fatal("shared discovery built without querier, config, side index or reconciler-ready");
  if (!discovery_ready_) discovery_ready_ = std::make_shared<base::Signal>();
}

SharedDiscoveryService::Snapshot SharedDiscoveryService::buildServerEntries() const {
  Snapshot out;
  std::shared_ptr<const config::Config> cfg = deps_.config();
  if (!cfg || !cfg->servers) return out;
  for (const auto& [alias, server] : *cfg->servers) {
    out.meta[alias] = ServerMeta{server.source, server.source.empty() ? "manual" : "discovery"};
    if (!server.enabled.value_or(false)) continue;
    auto provider = deps_.querier->GetSessionProvider(alias);
    if (!provider) continue;
    out.entries.push_back({alias, std::move(provider)});
  }
  return out;
}

base::Error SharedDiscoveryService::Serve(const base::Context& ctx) {
  if (base::Error err = deps_.reconciler_ready->Wait(ctx)) {
    CloseDiscoveryReady();
    return err;
  }
  const logging::Logger& logger = deps_.logger;
  const Snapshot snapshot = buildServerEntries();

  // Every enabled server shows `discovering` before the first one is contacted. The
  // numbers are written here, before the tasks start, and only read by them.
  std::map<std::string, uint64_t, std::less<>> attempts;
  ReadinessTracker* readiness = deps_.readiness.get();
  if (readiness) {
    for (const ServerEntry& e : snapshot.entries)
      attempts[e.alias] = readiness->BeginAttempt(e.alias, AttemptKind::kEstablishing);
  }

  auto source_of = [&](std::string_view alias) -> std::string_view {
    auto it = snapshot.meta.find(alias);
    return it == snapshot.meta.end() ? std::string_view{} : std::string_view(it->second.source);
  };

  SinkFactory sinks = [&](std::string_view alias_view) {
    std::string alias(alias_view);
    const uint64_t kept_generation = deps_.side_index->Generation(alias);
    AttemptSink sink;
    sink.store = [this, &ctx, &logger, &source_of, alias, kept_generation](
                     const DiscoveryResult& result, const lifecycle::SessionSample& sample) {
      base::Error err =
          deps_.side_index->Commit(alias, kept_generation, SurfaceRecord(alias, result),
                                   {sample.generation, sample.description});
      if (err) {
        logger.Warn("discovery store discarded, re-arming refresh",
                    logging::String("server", alias), logging::Err(err));
        deps_.refresh.Add({alias, true, AttemptKind::kRefreshing, false});
        return false;
      }
      deps_.metrics.EmitGauges(ctx, alias, source_of(alias), result);
      return true;
    };
    if (readiness) {
      auto it = attempts.find(alias);
      const uint64_t attempt = it == attempts.end() ? 0 : it->second;
      sink.failed = [this, &logger, readiness, alias, attempt, kept_generation] {
        if (!readiness->AttemptCurrent(alias, attempt)) return;
        if (deps_.side_index->Generation(alias) == kept_generation) return;
        logger.Warn("discovery attempt failed over a newer commit, re-arming refresh",
                    logging::String("server", alias));
        deps_.refresh.Add({alias, true, AttemptKind::kRefreshing, true});
      };
    }
    return sink;
  };

  RecordCallback on_record;
  if (readiness) {
    on_record = [&](std::string_view alias, const DiscoveryRecord& record) {
      auto it = attempts.find(alias);
      if (it != attempts.end()) readiness->CompleteAttempt(alias, it->second, record);
    };
  }

  // A server whose start has already failed is not restarted and waited for here: it is
  // recorded as unavailable at once and left to the refresh service.
  const base::Context discover_ctx = ctx.WithValue(lifecycle::kAcquireStartedOnlyKey, true);
  auto kept = DiscoverCapabilities(discover_ctx, snapshot.entries, deps_.limit, deps_.admit, sinks,
                                   on_record, logger);
  logger.Info("shared discovery complete", logging::Int("servers_discovered", int64_t(kept.size())),
              logging::Int("servers_total", int64_t(snapshot.entries.size())));
  CloseDiscoveryReady();

  return supervisor::Park([] { return base::Error(); });
}

}  // namespace qov::proxy
