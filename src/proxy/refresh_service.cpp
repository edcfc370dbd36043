#include "proxy/refresh_service.h"

#include <thread>

#include "base/check.h"
#include "base/panic.h"
#include "base/scope_exit.h"
#include "proxy/refresh_capabilities.h"

namespace qov::proxy {

RefreshService::RefreshService(RefreshServiceParams params) : p_(std::move(params)) {
  if (!p_.SideIndex || !p_.Ch.Signal())
    base::Fatal("refresh service built without a side index or a refresh queue");
}

void RefreshService::waitForWork(const base::Context& ctx, const base::Signal* also) const {
  auto bounded = base::WithTimeout(ctx, p_.Period);
  base::DoneCallback on_also;
  if (also) on_also = also->OnClosed([cancel = bounded.cancel] { cancel(); });
  (void)p_.Ch.Signal()->Receive(bounded.ctx);
  on_also.Stop();
  bounded.cancel();
}

base::Error RefreshService::Serve(const base::Context& ctx) {
  if (p_.DiscoveryReady) {
    if (base::Error err = serveStartup(ctx)) return err;
  }
  for (;;) {
    if (base::Error err = processRequests(ctx, p_.Ch.DrainPending())) return err;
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
      again.Forced = true;
      p_.Ch.Add(again);
    }
  });
  for (; next < list.size(); ++next) {
    if (ctx.Done()) return ctx.Err();
    const RefreshRequest& request = list[next];
    try {
      processRefresh(ctx, request);
    } catch (...) {
      p_.Logger.Error("refresh re-query panicked; request dropped",
                      logging::String("server", request.Alias));
      ++next;  // the request that panicked is lost; the ones after it are put back
      throw;
    }
  }
  return {};
}

void RefreshService::processRefresh(const base::Context& ctx, const RefreshRequest& request) {
  if (!p_.Querier) return;
  auto provider = p_.Querier->GetSessionProvider(request.Alias);
  if (!provider) return;
  AttemptKind kind = request.Kind;
  if (kind == AttemptKind::kRefreshing && !p_.SideIndex->LookupAlias(request.Alias))
    kind = AttemptKind::kEstablishing;
  uint64_t attempt = p_.Readiness ? p_.Readiness->BeginAttempt(request.Alias, kind) : 0;
  DiscoveryRecord record;
  base::ScopeExit complete([&] {
    if (p_.Readiness) p_.Readiness->CompleteAttempt(request.Alias, attempt, record);
  });
  auto bounded = base::WithTimeout(ctx, p_.RefreshBound);
  base::ScopeExit release([&] { bounded.cancel(); });

  RefreshDeps deps;
  deps.side_index = p_.SideIndex;
  if (p_.Config) {
    if (auto cfg = p_.Config(); cfg && cfg->servers)
      for (const auto& [alias, entry] : *cfg->servers)
        deps.meta[alias] = ServerMeta{entry.source, entry.source.empty() ? "manual" : "discovery"};
  }
  deps.metrics = p_.Metrics;
  deps.queue = p_.Ch;
  deps.admit = p_.Admit;
  deps.retry = request.Retry;
  deps.logger = p_.Logger;
  record = RefreshCapabilities(bounded.ctx, request.Alias, *provider, p_.SurfaceEvents.get(), deps);
}

bool RefreshService::aliasPopulated(std::string_view alias) const {
  auto caps = p_.SideIndex->LookupAlias(alias);
  return caps && (!caps->Tools.empty() || !caps->Prompts.empty() || !caps->Resources.empty() ||
                  !caps->ResourceTemplates.empty());
}

bool RefreshService::entryDescribesLiveSession(std::string_view alias) const {
  auto entry_generation = p_.SideIndex->SessionGeneration(alias);
  if (!entry_generation || !p_.Querier) return false;
  auto provider = p_.Querier->GetSessionProvider(alias);
  if (!provider) return false;
  uint64_t live = provider->PeekClientSession().generation;
  if (live == *entry_generation) return true;
  p_.Logger.Warn("side index entry describes a superseded session; re-querying",
                 logging::String("server", alias),
                 logging::Uint("entry_session", *entry_generation),
                 logging::Uint("live_session", live));
  return false;
}

std::vector<RefreshRequest> RefreshService::classifySettled(startupPhase& phase) {
  for (const RefreshRequest& r : p_.Ch.DrainPending()) {
    auto [it, fresh] = phase.held.try_emplace(r.Alias, r);
    if (!fresh) MergeRefresh(it->second, r);
  }
  std::vector<RefreshRequest> out;
  for (auto it = phase.held.begin(); it != phase.held.end();) {
    const std::string& alias = it->first;
    bool released_before = phase.released.contains(alias);
    bool settled = p_.Readiness && p_.Readiness->AttemptSettled(alias);
    if (!released_before && !phase.ready_seen && !settled) {
      ++it;
      continue;
    }
    RefreshRequest held = it->second;
    it = phase.held.erase(it);
    if (released_before) {
      held.Forced = true;
      out.push_back(held);
      continue;
    }
    phase.released.insert(held.Alias);
    bool populated = aliasPopulated(held.Alias);
    if (populated && p_.SurfaceEvents)
      (void)p_.SurfaceEvents->TryOffer(CapabilitiesChangedEvent(held.Alias));
    if (!held.Forced && populated && entryDescribesLiveSession(held.Alias)) continue;
    held.Forced = true;
    out.push_back(held);
  }
  return out;
}

base::Error RefreshService::serveStartup(const base::Context& ctx) {
  startupPhase phase;
  base::ScopeExit flush([&] {
    for (const auto& [alias, request] : phase.held) p_.Ch.Add(request);
    phase.held.clear();
  });
  // The tracker's settle signal wakes this phase's waits: forwarded to the queue's wake
  // signal while the phase lasts (a spare wake costs one empty pass at most).
  auto forwarding = base::WithCancel(ctx);
  std::thread forwarder;
  if (p_.Readiness) {
    forwarder = std::thread([this, c = forwarding.ctx] {
      while (p_.Readiness->SettleSignal().Receive(c)) (void)p_.Ch.Signal()->TryOffer(true);
    });
  }
  base::ScopeExit stop_forwarding([&] {
    forwarding.cancel();
    if (forwarder.joinable()) forwarder.join();
  });

  for (;;) {
    if (!phase.ready_seen && p_.DiscoveryReady->Closed()) phase.ready_seen = true;
    std::vector<RefreshRequest> run = classifySettled(phase);
    if (phase.ready_seen) {
      for (const RefreshRequest& r : run) p_.Ch.Add(r);
      if (p_.Readiness) p_.Readiness->Reevaluate();
      return {};
    }
    if (base::Error err = processRequests(ctx, run)) return err;
    waitForWork(ctx, p_.DiscoveryReady.get());
    if (ctx.Done()) return ctx.Err();
    if (p_.DiscoveryReady->Closed()) phase.ready_seen = true;
  }
}

}  // namespace qov::proxy
