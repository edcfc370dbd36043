// Start-up discovery: fills the side index once, after the reconciler's first pass.
//
// The service waits until every enabled server has its server service (the reconciler
// is ready), lists all of them at most `limit` at once, stores each server's
// capabilities under their surface names, moves every server's readiness through the
// tracker and records the discovery gauges; then it closes discovery-ready, which the
// surfaces' start-up, the initialize answer and the refresh service wait on. Whatever
// goes wrong with one server is left to the refresh service: a stale result, or a
// failure while a newer result was committed, queues a refresh of that alias.
//
// It discovers once per run and then idles until its context ends, so a supervisor never
// restarts it for having finished; a run after a crash discovers everything again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "config/model.h"
#include "logging/logger.h"
#include "proxy/deps.h"
#include "proxy/discovery.h"
#include "proxy/discovery_metrics.h"
#include "proxy/readiness.h"
#include "proxy/refresh_channel.h"
#include "proxy/side_index.h"
#include "supervisor/service.h"

namespace qov::proxy {

// The merged configuration snapshot now; null (no configuration) reads as no servers.
using ConfigSnapshotFunc = std::function<std::shared_ptr<const config::Config>()>;

struct SharedDiscoveryDeps {
  std::shared_ptr<SessionProviderQuerier> querier;  // required
  ConfigSnapshotFunc config;                        // required
  std::shared_ptr<SideIndex> side_index;            // required
  // Closed after the reconciler's first pass. Required.
  std::shared_ptr<const base::Signal> reconciler_ready;
  // The discovery-ready signal to close; a fresh one when null.
  std::shared_ptr<base::Signal> discovery_ready;
  int limit = kDiscoveryConcurrencyLimit;
  DiscoveryMetrics metrics;                     // none: every store logs the skip
  std::shared_ptr<ReadinessTracker> readiness;  // null: no readiness is written
  RefreshChannel refresh;
  admission::Admit admit;  // the shared-hold admit; empty takes no holds
  logging::Logger logger = logging::Default();
};

class SharedDiscoveryService final : public supervisor::Service {
 public:
  // Fails loudly when a required dependency is missing.
  explicit SharedDiscoveryService(SharedDiscoveryDeps deps);

  std::string String() const override { return "SharedDiscoveryService"; }
  // Returns only when `ctx` ends: its error when that happened before the reconciler was
  // ready, else no error. Discovery-ready is closed on both ways.
  base::Error Serve(const base::Context& ctx) override;

  // Closed once, when the discovery has finished or the service gave up waiting for the
  // reconciler; stays closed.
  std::shared_ptr<const base::Signal> DiscoveryReady() const { return discovery_ready_; }
  // Closes discovery-ready; later calls do nothing.
  void CloseDiscoveryReady() const { discovery_ready_->Close(); }

 private:
  struct Snapshot {
    std::vector<ServerEntry> entries;
    std::map<std::string, ServerMeta, std::less<>> meta;  // every configured alias
  };
  // Enabled servers (`enabled` set and true) that have a session provider, and the meta
  // of every server, from one configuration snapshot.
  Snapshot buildServerEntries() const;

  SharedDiscoveryDeps deps_;
  std::shared_ptr<base::Signal> discovery_ready_;
};

}  // namespace qov::proxy
