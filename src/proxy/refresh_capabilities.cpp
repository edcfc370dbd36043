#include "proxy/refresh_capabilities.h"

#include "mcp/client.h"
#include "proxy/discovery.h"

namespace qov::proxy {
namespace {

enum class outcome { kSessionFailed, kNotListed, kStale, kCommitted };

struct attempt {
  DiscoveryRecord record;
  outcome result = outcome::kSessionFailed;
};

constexpr DiscoveryRecord kAllListed{true, true, true, true};

void emitRefreshMetrics(const base::Context& ctx, std::string_view alias,
                        const DiscoveryResult& stored, const RefreshDeps& deps) {
  auto it = deps.meta.find(alias);
  deps.metrics.EmitGauges(ctx, alias, it == deps.meta.end() ? "" : it->second.source, stored);
}

attempt refreshAttempt(const base::Context& ctx, std::string_view alias,
                       lifecycle::SessionProvider& provider, const RefreshDeps& deps) {
  const logging::Logger& log = deps.logger;
  uint64_t expected = deps.side_index->Generation(alias);

  auto sample = provider.AcquireClientSession(ctx);
  if (!sample || !sample->session) {
    log.Warn("refresh get session failed", logging::String("server", alias),
             logging::Err(sample ? lifecycle::kErrServerUnavailable : sample.error()));
    return {};
  }
  auto admitted =
      deps.admit ? deps.admit(ctx, alias) : base::Result<admission::Admitted>({ctx, nullptr});
  if (!admitted) {
    log.Warn("refresh admission not granted", logging::String("server", alias),
             logging::Err(admitted.error()));
    return {{}, outcome::kNotListed};
  }

  mcp::ClientSession& session = *sample->session;
  const mcp::ServerCapabilities& caps = session.Initialize().capabilities;
  bool all = caps.raw.empty();
  DiscoveryResult listed;
  listed.alias = std::string(alias);
  struct step {
    bool wanted;
    mcp::ListKind kind;
    std::vector<mcp::JsonObject>* into;
    std::string_view failure;
    DiscoveryRecord passed;  // what stands when this list fails
  } steps[] = {
      {all || caps.tools, mcp::kListTools, &listed.tools, "refresh list tools failed", {}},
      {all || caps.prompts,
       mcp::kListPrompts,
       &listed.prompts,
       "refresh list prompts failed",
       {true, false, false, false}},
      {all || caps.resources,
       mcp::kListResources,
       &listed.resources,
       "refresh list resources failed",
       {true, true, false, false}},
      {all || caps.resources,
       mcp::kListResourceTemplates,
       &listed.resource_templates,
       "refresh list resource templates failed",
       {true, true, false, false}},
  };
  for (const step& s : steps) {
    if (!s.wanted) continue;
    auto items = ListPaged(admitted->ctx, session, s.kind);
    if (!items) {
      admission::Release(admitted->hold);
      log.Warn(s.failure, logging::String("server", alias), logging::Err(items.error()));
      return {s.passed, outcome::kNotListed};
    }
    *s.into = std::move(*items);
    if (s.into == &listed.tools) DropTooDeepTools(listed.tools, alias, log);
  }
  admission::Release(admitted->hold);

  if (base::Error err = deps.side_index->Commit(alias, expected, SurfaceRecord(alias, listed),
                                                {sample->generation, sample->description})) {
    log.Info("refresh commit discarded, re-arming", logging::String("server", alias),
             logging::Err(err));
    return {kAllListed, outcome::kStale};
  }
  emitRefreshMetrics(ctx, alias, listed, deps);
  return {kAllListed, outcome::kCommitted};
}

}  // namespace

DiscoveryRecord RefreshCapabilities(const base::Context& ctx, std::string_view alias,
                                    lifecycle::SessionProvider& provider,
                                    SurfaceEventChannel* events, const RefreshDeps& deps) {
  attempt a = refreshAttempt(ctx, alias, provider, deps);
  switch (a.result) {
    case outcome::kStale:
      deps.queue.Add({std::string(alias), true, AttemptKind::kRefreshing, false});
      break;
    case outcome::kNotListed:
      if (!deps.retry) deps.queue.Add({std::string(alias), true, AttemptKind::kRefreshing, true});
      break;
    case outcome::kCommitted:
      if (events) (void)events->TryOffer(CapabilitiesChangedEvent(std::string(alias)));
      break;
    case outcome::kSessionFailed:
      break;
  }
  return a.record;
}

}  // namespace qov::proxy
