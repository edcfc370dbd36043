// The client's resource subscriptions, counted per downstream server and URI.
//
// The client may subscribe to one resource several times; the server should hear of it
// once. The tracker counts establishments per (alias, downstream URI): the first sends
// `resources/subscribe` downstream, later ones only sample the session, and only the
// withdrawal of the last sends `resources/unsubscribe`. When a server restarts, its new
// session knows no subscriptions; the replay (replay.h) puts every tracked URI back
// through `ReplaySubscription`, which never changes a count.
//
// A first establishment whose downstream subscribe failed is not counted: the client
// was told it failed, and the next subscribe of that URI tries the server again rather
// than reporting success over a subscription nobody holds downstream.
//
// All work on one pair, its downstream call included, runs inside the pair's section:
// an exclusive section entered in arrival order, given up when the caller's context
// ends. Different pairs run in parallel. The tracker's own mutex and the sections'
// registry mutex are held for map work only, never together and never across a
// downstream call, a notification or a section wait.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/semaphore.h"
#include "lifecycle/session.h"
#include "logging/logger.h"
#include "proxy/surface_events.h"

namespace qov::proxy {

// What Withdraw returns for a pair nobody established; compare by identity.
inline const base::Error kErrNoTrackedEstablishment =
    base::Error::New("no tracked establishment to withdraw");

struct SubscriptionEntry {
  int64_t count = 0;  // establishments the client holds; at least 1 while tracked
  // The session generation the last establishment or withdrawal settled on.
  uint64_t generation = 0;
};

// What a peer's downstream step gives: the session it settled on (empty when none was
// acquired) and its error; a sample may come with an error (a refused subscribe).
struct SampleOutcome {
  lifecycle::SessionSample sample;
  base::Error err;
};

// The downstream side of one establishment.
class EstablishmentPeer {
 public:
  virtual ~EstablishmentPeer() = default;
  // The alias's current session, changing nothing downstream.
  virtual SampleOutcome SampleSession(const base::Context& ctx) = 0;
  // The session, and `resources/subscribe` sent on it.
  virtual SampleOutcome Subscribe(const base::Context& ctx) = 0;
};

// The downstream side of one withdrawal.
class WithdrawalPeer {
 public:
  virtual ~WithdrawalPeer() = default;
  virtual SampleOutcome SampleSession(const base::Context& ctx) = 0;
  // The session, and `resources/unsubscribe` sent on it.
  virtual SampleOutcome Unsubscribe(const base::Context& ctx) = 0;
};

// What a replay's send decided about the entry. kEvict always comes with an error.
enum class ReplayVerdict { kKeep = 0, kEvict = 1 };
struct ReplayOutcome {
  ReplayVerdict verdict = ReplayVerdict::kKeep;
  base::Error err;
};
using ReplaySend = std::function<ReplayOutcome(const base::Context& ctx)>;

// Told that the client should learn a resource may have changed (a re-established or
// replayed subscription may have missed updates). Called inside the pair's section.
using ResourceUpdateNotifier = std::function<void(std::string_view alias, std::string_view uri)>;

// The wiring's notifier: a resource-updated surface event with the downstream URI,
// offered without waiting; a full channel drops it with a WARN on `logger`'s proxy
// component. A null channel tells nobody.
ResourceUpdateNotifier NewSurfaceEventNotifier(std::shared_ptr<SurfaceEventChannel> events,
                                               logging::Logger logger = logging::Logger());

class SubscriptionTracker {
 public:
  // An empty notifier tells nobody.
  explicit SubscriptionTracker(ResourceUpdateNotifier notify = {});
  SubscriptionTracker(const SubscriptionTracker&) = delete;
  SubscriptionTracker& operator=(const SubscriptionTracker&) = delete;

  // One more establishment of (alias, uri): `Subscribe` of the peer when none stands,
  // else `SampleSession`. Returns the peer's outcome; a failed first subscribe leaves
  // the pair as it was. An establishment that ends a gap (the pair was withdrawn
  // before) and succeeds notifies a resource update. A section wait cut short by `ctx`
  // returns "subscription section for <alias> <uri>: <ctx error>" and changes nothing.
  SampleOutcome Establish(const base::Context& ctx, std::string_view alias, std::string_view uri,
                          EstablishmentPeer& peer);
  // One establishment less: the last sends `Unsubscribe` through the peer, others only
  // sample. The count moves whatever the peer returned; its error is returned. An
  // untracked pair sends nothing and gets "<kErrNoTrackedEstablishment>: <alias> <uri>".
  base::Error Withdraw(const base::Context& ctx, std::string_view alias, std::string_view uri,
                       WithdrawalPeer& peer);
  // Re-establishes a tracked pair through `send` (nothing for an untracked one): a kept
  // success notifies a resource update, an eviction forgets the pair without a gap.
  // Returns the send's error.
  base::Error ReplaySubscription(const base::Context& ctx, std::string_view alias,
                                 std::string_view uri, const ReplaySend& send);

  // The alias's tracked URIs, ascending.
  std::vector<std::string> ActiveSubscriptions(std::string_view alias) const;
  std::optional<SubscriptionEntry> Entry(std::string_view alias, std::string_view uri) const;
  size_t TrackedURIs(std::string_view alias) const;
  // Sections entered or waited for now (a section lives only that long).
  size_t OpenSections() const;

 private:
  struct Key {
    std::string alias;
    std::string uri;
    auto operator<=>(const Key&) const = default;
  };
  struct Section {
    explicit Section(Key k) : key(std::move(k)) {}
    const Key key;
    base::Semaphore token{1};  // held by the caller inside; serves waiters in order
    int64_t holders = 0;       // guarded by sections_mu_
  };
  using SectionPtr = std::shared_ptr<Section>;

  base::Result<SectionPtr> enter(const base::Context& ctx, std::string_view alias,
                                 std::string_view uri);
  void leave(const SectionPtr& section);
  SectionPtr reference(std::string_view alias, std::string_view uri);
  void release(const SectionPtr& section);

  SubscriptionEntry entry(std::string_view alias, std::string_view uri) const;
  // Files `count` (0 or less forgets the pair and leaves a gap); true when a gap ended.
  bool record(std::string_view alias, std::string_view uri, int64_t count,
              const lifecycle::SessionSample& sample);
  void evict(std::string_view alias, std::string_view uri);
  void notify(std::string_view alias, std::string_view uri) const;

  const ResourceUpdateNotifier notify_;

  mutable std::mutex mu_;
  using URIMap = std::map<std::string, SubscriptionEntry, std::less<>>;
  std::map<std::string, URIMap, std::less<>> entries_;                           // guarded by mu_
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> gaps_;  // guarded by mu_

  mutable std::mutex sections_mu_;
  std::map<Key, SectionPtr> sections_;  // guarded by sections_mu_
};

}  // namespace qov::proxy
