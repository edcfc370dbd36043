#include "proxy/refresh_service.h"

#include <thread>

#include "base/check.h"
#include "base/panic.h"
#include "base/scope_exit.h"
#include "proxy/refresh_capabilities.h"

namespace qov::proxy {

RefreshService::RefreshService(RefreshServiceParams params) : p_(std::move(params)) {
  if (!p_.side_index || !p_.ch.Signal())
    base::Fatal("refresh service built without a side index or a refresh queue");
}

void RefreshService::waitForWork(const base::Context& ctx, const base::Signal* also) const {
  auto bounded = base::WithTimeout(ctx, p_.period);
  base::DoneCallback on_also;
  if (also) on_also = also->OnClosed([cancel = bounded.cancel] { cancel(); });
  (void)p_.ch.Signal()->Receive(bounded.ctx);
  on_also.Stop();
  bounded.cancel();
}

base::Error RefreshService::Serve(const base::Context& ctx) {
  if (p_.discovery_ready) {
    if (base::Error err = serveStartup(ctx)) return err;
  }
  for (;;) {
    if (base::Error err = processRequests(ctx, p_.ch.DrainPending())) return err;
    waitForWork(ctx, nullptr);
    if (ctx.Done()) return ctx.Err();
  }
}

base::Error RefreshService::processRequests(const base::Context& ctx,
                                            const std::vector<RefreshRequest>& list) {
  size_t next = 0;
  // Whatever was not processed goes back, forced, for the next pass or run.
  base::ScopeExit put_back([&] {
    for (size_t i = next; i < list.size(); ++i) {
      RefreshRequest again = list[i];
      again.forced = true;
      p_.ch.Add(again);
    }
  });
  for (; next < list.size(); ++next) {
    if (ctx.Done()) return ctx.Err();
    const RefreshRequest& request = list[next];
    try {
      processRefresh(ctx, request);
    } catch (...) {
      p_.logger.Error("refresh re-query panicked; request dropped",
                      logging::String("server", request.alias));
      ++next;  // the request that panicked is lost; the ones after it are put back
      throw;
    }
  }
  return {};
}

void RefreshService::processRefresh(const base::Context& ctx, const RefreshRequest& request) {
  if (!p_.querier) return;
  auto provider = p_.querier->GetSessionProvider(request.alias);
  if (!provider) return;
  AttemptKind kind = request.kind;
  if (kind == AttemptKind::kRefreshing && !p_.side_index->LookupAlias(request.alias))
    kind = AttemptKind::kEstablishing;
  uint64_t attempt = p_.readiness ? p_.readiness->BeginAttempt(request.alias, kind) : 0;
  DiscoveryRecord record;
  base::ScopeExit complete([&] {
    if (p_.readiness) p_.readiness->CompleteAttempt(request.alias, attempt, record);
  });
  auto bounded = base::WithTimeout(ctx, p_.refresh_bound);
  base::ScopeExit release([&] { bounded.cancel(); });

  RefreshDeps deps;
  deps.side_index = p_.side_index;
  if (p_.config) {
    if (auto cfg = p_.config(); cfg && cfg->servers)
      for (const auto& [alias, entry] : *cfg->servers)
        deps.meta[alias] = ServerMeta{entry.source, entry.source.empty() ? "manual" : "discovery"};
  }
  deps.metrics = p_.metrics;
  deps.queue = p_.ch;
  deps.admit = p_.admit;
  deps.retry = request.retry;
  deps.logger = p_.logger;
  record =
      RefreshCapabilities(bounded.ctx, request.alias, *provider, p_.surface_events.get(), deps);
}

bool RefreshService::aliasPopulated(std::string_view alias) const {
  auto caps = p_.side_index->LookupAlias(alias);
  return caps && (!caps->tools.empty() || !caps->prompts.empty() || !caps->resources.empty() ||
                  !caps->resource_templates.empty());
}

bool RefreshService::entryDescribesLiveSession(std::string_view alias) const {
  auto entry_generation = p_.side_index->SessionGeneration(alias);
  if (!entry_generation || !p_.querier) return false;
  auto provider = p_.querier->GetSessionProvider(alias);
  if (!provider) return false;
  uint64_t live = provider->PeekClientSession().generation;
  if (live == *entry_generation) return true;
  p_.logger.Warn("side index entry describes a superseded session; re-querying",
                 logging::String("server", alias),
                 logging::Uint("entry_session", *entry_generation),
                 logging::Uint("live_session", live));
  return false;
}

std::vector<RefreshRequest> RefreshService::classifySettled(startupPhase& phase) {
  for (const RefreshRequest& r : p_.ch.DrainPending()) {
    auto [it, fresh] = phase.held.try_emplace(r.alias, r);
    if (!fresh) MergeRefresh(it->second, r);
  }
  std::vector<RefreshRequest> out;
  for (auto it = phase.held.begin(); it != phase.held.end();) {
    const std::string& alias = it->first;
    bool released_before = phase.released.contains(alias);
    bool settled = p_.readiness && p_.readiness->AttemptSettled(alias);
    if (!released_before && !phase.ready_seen && !settled) {
      ++it;
      continue;
    }
    RefreshRequest held = it->second;
    it = phase.held.erase(it);
    if (released_before) {
      held.forced = true;
      out.push_back(held);
      continue;
    }
    phase.released.insert(held.alias);
    bool populated = aliasPopulated(held.alias);
    if (populated && p_.surface_events)
      (void)p_.surface_events->TryOffer(CapabilitiesChangedEvent(held.alias));
    if (!held.forced && populated && entryDescribesLiveSession(held.alias)) continue;
    held.forced = true;
    out.push_back(held);
  }
  return out;
}

base::Error RefreshService::serveStartup(const base::Context& ctx) {
  startupPhase phase;
  base::ScopeExit flush([&] {
    for (const auto& [alias, request] : phase.held) p_.ch.Add(request);
    phase.held.clear();
  });
  // The tracker's settle signal wakes this phase's waits: forwarded to the queue's wake
  // signal while the phase lasts (a spare wake costs one empty pass at most).
  auto forwarding = base::WithCancel(ctx);
  std::thread forwarder;
  if (p_.readiness) {
    forwarder = std::thread([this, c = forwarding.ctx] {
      while (p_.readiness->SettleSignal().Receive(c)) (void)p_.ch.Signal()->TryOffer(true);
    });
  }
  base::ScopeExit stop_forwarding([&] {
    forwarding.cancel();
    if (forwarder.joinable()) forwarder.join();
  });

  for (;;) {
    if (!phase.ready_seen && p_.discovery_ready->Closed()) phase.ready_seen = true;
    std::vector<RefreshRequest> run = classifySettled(phase);
    if (phase.ready_seen) {
      for (const RefreshRequest& r : run) p_.ch.Add(r);
      if (p_.readiness) p_.readiness->Reevaluate();
      return {};
    }
    if (base::Error err = processRequests(ctx, run)) return err;
    waitForWork(ctx, p_.discovery_ready.get());
    if (ctx.Done()) return ctx.Err();
    if (p_.discovery_ready->Closed()) phase.ready_seen = true;
  }
}

}  // namespace qov::proxy
