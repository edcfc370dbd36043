// Surface events: what the client-facing surfaces must learn about downstream changes.
//
// Whoever changes a server's side-index entry (a committed refresh, a removal) or learns
// that a subscribed resource changed puts one event on the process's surface-event
// channel, never waiting: a full channel drops the event, because a sender (the refresh,
// a removal notifier) must not stall behind a slow surface. The broker is the channel's
// only reader and copies each event to one channel per surface, again without waiting,
// so a surface that falls behind misses events instead of holding up the other one.
//
//   SurfaceEventChannel events(kSurfaceEventChannelCapacity);   // made by the wiring
//   (void)events.TryOffer(CapabilitiesChangedEvent("github"));
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/protocol.h"
#include "supervisor/service.h"

namespace qov::proxy {

// 0 is no variant: an event that arrives with it, or any other value, is a programming
// error in its sender.
enum class SurfaceEventVariant : int {
  kCapabilitiesChanged = 1,  // the alias's side-index entry was committed anew or removed
  kResourceUpdated = 2,      // a resource of the alias changed: tell its subscribers
};

struct SurfaceEvent {
  SurfaceEventVariant variant = SurfaceEventVariant::kCapabilitiesChanged;
  std::string alias;
  // Resource updates: the downstream URI, without the alias prefix. Empty otherwise.
  std::string uri;
  // Carried for log and progress relays; the registrars neither set nor read them.
  std::optional<mcp::LogLevel> level;
  std::string logger;
  base::json::RawJson data;
  base::json::RawJson token;
  double progress_value = 0;
  std::optional<double> total;
};

inline SurfaceEvent CapabilitiesChangedEvent(std::string alias) {
  SurfaceEvent e;
  e.variant = SurfaceEventVariant::kCapabilitiesChanged;
  e.alias = std::move(alias);
  return e;
}
inline SurfaceEvent ResourceUpdatedEvent(std::string alias, std::string uri) {
  SurfaceEvent e;
  e.variant = SurfaceEventVariant::kResourceUpdated;
  e.alias = std::move(alias);
  e.uri = std::move(uri);
  return e;
}

using SurfaceEventChannel = base::Channel<SurfaceEvent>;

// The one channel every sender offers to, and each surface registrar's own channel.
inline constexpr size_t kSurfaceEventChannelCapacity = 64;
inline constexpr size_t kSurfaceEventSubscriberCapacity = 32;

// Copies each event of `source` to every subscriber, in list order, offering without
// waiting: a full subscriber misses the event, the others still get it.
class SurfaceEventBroker final : public supervisor::Service {
 public:
  // `source` is required; null subscribers are skipped.
  SurfaceEventBroker(std::shared_ptr<SurfaceEventChannel> source,
                     std::vector<std::shared_ptr<SurfaceEventChannel>> subscribers);

  std::string String() const override { return "SurfaceEventBroker"; }
  // Returns no error, when `ctx` ends or the source is closed and drained.
  base::Error Serve(const base::Context& ctx) override;

 private:
  std::shared_ptr<SurfaceEventChannel> source_;
  std::vector<std::shared_ptr<SurfaceEventChannel>> subscribers_;
};

}  // namespace qov::proxy
