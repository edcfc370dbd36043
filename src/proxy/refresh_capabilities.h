// Re-listing one downstream server and replacing its side-index entry.
//
// All lists run under one shared admission hold, and the commit is optimistic against
// the write counter read before the server was contacted. What follows is decided
// here: a surface event after a commit, a fresh request after a stale commit, one retry
// after a failed listing, nothing when no session could be had.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "admission/admission.h"
#include "base/context.h"
#include "lifecycle/session.h"
#include "logging/logger.h"
#include "proxy/deps.h"
#include "proxy/discovery_metrics.h"
#include "proxy/readiness.h"
#include "proxy/refresh_channel.h"
#include "proxy/side_index.h"
#include "proxy/surface_events.h"

namespace qov::proxy {

struct RefreshDeps {
  std::shared_ptr<SideIndex> side_index;                // required
  std::map<std::string, ServerMeta, std::less<>> meta;  // of every configured alias
  DiscoveryMetrics metrics;
  RefreshChannel queue;
  admission::Admit admit;  // empty: lists run without a hold
  bool retry = false;      // the request being served is itself a retry
  logging::Logger logger = logging::Default();
};

// One refresh of `alias`; `ctx` carries the caller's bound (session, hold and lists
// together). `events` may be null.
DiscoveryRecord RefreshCapabilities(const base::Context& ctx, std::string_view alias,
                                    lifecycle::SessionProvider& provider,
                                    SurfaceEventChannel* events, const RefreshDeps& deps);

}  // namespace qov::proxy
