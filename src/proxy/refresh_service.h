// The refresh service: drains the refresh queue whenever it is woken, and at least
// every 30 s, re-listing each requested server in turn.
//
// Until start-up discovery has finished it holds back requests for a server whose
// discovery attempt has not settled, so that a new session's request does not race
// the listing discovery is making of that very session; a request made redundant by
// discovery's own listing of the live session is dropped (the surfaces are still told
// once that the server's capabilities are in).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "proxy/deps.h"
#include "proxy/discovery_metrics.h"
#include "proxy/readiness.h"
#include "proxy/refresh_channel.h"
#include "proxy/shared_discovery.h"
#include "proxy/side_index.h"
#include "proxy/surface_events.h"
#include "supervisor/service.h"

namespace qov::proxy {

struct RefreshServiceParams {
  RefreshChannel ch;
  std::shared_ptr<SessionProviderQuerier> querier;  // null: nothing is re-listed
  std::shared_ptr<proxy::SideIndex> side_index;     // required
  DiscoveryMetrics metrics;
  ConfigSnapshotFunc config;                            // null: no server meta
  std::shared_ptr<SurfaceEventChannel> surface_events;  // may be null
  std::shared_ptr<const base::Signal> discovery_ready;  // null: no start-up phase
  admission::Admit admit;                               // the shared-hold admit; may be empty
  std::shared_ptr<ReadinessTracker> readiness;          // may be null
  logging::Logger logger = logging::Default();
  // The longest wait between passes, and the bound of one refresh (tests shorten them).
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  std::chrono::nanoseconds refresh_bound = std::chrono::seconds(30);
};

class RefreshService final : public supervisor::Service {
 public:
  // Fails loudly without a side index or a queue.
  explicit RefreshService(RefreshServiceParams params);

  std::string String() const override { return "RefreshService"; }
  // Until `ctx` ends: then its error.
  base::Error Serve(const base::Context& ctx) override;

 private:
  struct startupPhase {
    std::map<std::string, RefreshRequest, std::less<>> held;
    std::set<std::string, std::less<>> released;
    bool ready_seen = false;
  };

  base::Error serveStartup(const base::Context& ctx);
  std::vector<RefreshRequest> classifySettled(startupPhase& phase);
  base::Error processRequests(const base::Context& ctx, const std::vector<RefreshRequest>& list);
  void processRefresh(const base::Context& ctx, const RefreshRequest& request);
  bool aliasPopulated(std::string_view alias) const;
  bool entryDescribesLiveSession(std::string_view alias) const;
  // Waits for the queue's wake signal, `period`, the end of `ctx` or `also` closing.
  void waitForWork(const base::Context& ctx, const base::Signal* also) const;

  RefreshServiceParams p_;
};

}  // namespace qov::proxy
