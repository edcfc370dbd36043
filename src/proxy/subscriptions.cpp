/*
 * Each operation enters the pair's section, reads the count, makes the downstream call, files the
 * result and leaves. The count is read and written under separate locks of `mu_`, so it is the
 * section, not that mutex, that keeps two operations on one pair from working with the same old
 * count. Every return after a successful `enter` therefore has to go through `leave`. Withdrawn
 * pairs are remembered as gaps, so that a later establishment can tell the client it may have
 * missed updates.
 */
#include "proxy/subscriptions.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/check.h"

namespace qov::proxy {

// A null channel gives an empty function, which `notify` tests for before calling.
ResourceUpdateNotifier NewSurfaceEventNotifier(std::shared_ptr<SurfaceEventChannel> events,
                                               logging::Logger logger) {
  if (!events) return {};
  return [events = std::move(events), log = logger.Component("proxy")](std::string_view alias,
                                                                       std::string_view uri) {
    // Offering without waiting matters because this runs inside the pair's section, where a wait
    // would hold up later work on the pair.
    if (events->TryOffer(ResourceUpdatedEvent(std::string(alias), std::string(uri)))) return;
    log.Warn("surface event channel full; a resource-updated notification was dropped",
             logging::String("server", alias), logging::String("uri", uri));
  };
}

SubscriptionTracker::SubscriptionTracker(ResourceUpdateNotifier notify)
    : notify_(std::move(notify)) {}

// --- sections ---

SubscriptionTracker::SectionPtr SubscriptionTracker::reference(std::string_view alias,
                                                               std::string_view uri) {
  Key key{std::string(alias), std::string(uri)};
  std::lock_guard lock(sections_mu_);
  SectionPtr& slot = sections_[key];
  if (!slot) slot = std::make_shared<Section>(std::move(key));
  // Counts waiters as well as the caller inside, so a section cannot be dropped while someone
  // waits on it. With A inside and B waiting it is 2; A leaving makes it 1 and the section stays;
  // B leaving makes it 0 and it is erased.
  ++slot->holders;
  return slot;
}

void SubscriptionTracker::release(const SectionPtr& section) {
  std::lock_guard lock(sections_mu_);
  if (--section->holders > 0) return;
  if (section->holders < 0)
    base::Fatal(
        fmt::format("proxy: subscription section {} {} released more times than it was "
                    "referenced",
                    section->key.alias, section->key.uri));
  auto it = sections_.find(section->key);
  // A different section under this key would mean two callers could be inside the same pair at
  // once, so the process stops.
  if (it == sections_.end() || it->second != section)
    base::Fatal(
        fmt::format("proxy: subscription section {} {} is not the section filed under its "
                    "own key",
                    section->key.alias, section->key.uri));
  sections_.erase(it);
}

base::Result<SubscriptionTracker::SectionPtr> SubscriptionTracker::enter(const base::Context& ctx,
                                                                         std::string_view alias,
                                                                         std::string_view uri) {
  SectionPtr section = reference(alias, uri);
  // A free section is entered without consulting `ctx`, so even an ended context gets in when
  // nobody holds it.
  if (section->token.TryAcquire(1)) return section;
  if (base::Error err = section->token.Acquire(ctx, 1)) {
    // Gives back the reference taken above; otherwise the section would stay in the map for good.
    release(section);
    return base::Fail(base::Wrapf(err, "subscription section for {} {}", alias, uri));
  }
  return section;
}

void SubscriptionTracker::leave(const SectionPtr& section) {
  // The token goes back while the section is still referenced, so a newcomer finds this same
  // section and not a second one for the pair.
  section->token.Release(1);
  release(section);
}

size_t SubscriptionTracker::OpenSections() const {
  std::lock_guard lock(sections_mu_);
  return sections_.size();
}

// --- entries ---

SubscriptionEntry SubscriptionTracker::entry(std::string_view alias, std::string_view uri) const {
  // An untracked pair yields a count of 0, which is what the operations branch on.
  std::lock_guard lock(mu_);
  auto a = entries_.find(alias);
  if (a == entries_.end()) return {};
  auto u = a->second.find(uri);
  return u == a->second.end() ? SubscriptionEntry{} : u->second;
}

bool SubscriptionTracker::record(std::string_view alias, std::string_view uri, int64_t count,
                                 const lifecycle::SessionSample& sample) {
  std::lock_guard lock(mu_);
  auto a = entries_.find(alias);
  if (count <= 0) {
    if (a == entries_.end()) return false;
    auto u = a->second.find(uri);
    if (u == a->second.end()) return false;
    // Filed only when an entry really existed, so forgetting an unknown pair leaves no gap.
    gaps_[std::string(alias)].insert(std::string(uri));
    a->second.erase(u);
    if (a->second.empty()) entries_.erase(a);
    return false;
  }
  if (a == entries_.end()) a = entries_.emplace(std::string(alias), URIMap{}).first;
  bool took_gap = false;
  auto u = a->second.find(uri);
  // Only a new entry can end a gap, and the gap is erased as it is found. Subscribe, withdraw,
  // subscribe returns true on the last step; a further subscribe returns false.
  if (u == a->second.end()) {
    if (auto g = gaps_.find(alias); g != gaps_.end()) {
      if (auto gu = g->second.find(uri); gu != g->second.end()) {
        g->second.erase(gu);
        if (g->second.empty()) gaps_.erase(g);
        took_gap = true;
      }
    }
    u = a->second.emplace(std::string(uri), SubscriptionEntry{}).first;
  }
  u->second.count = count;
  // Without a session there is nothing to settle on, so the earlier generation stays.
  if (sample.session) u->second.generation = sample.generation;
  return took_gap;
}

// With no gap filed, the next establishment sends a fresh subscribe but notifies nobody.
void SubscriptionTracker::evict(std::string_view alias, std::string_view uri) {
  std::lock_guard lock(mu_);
  auto a = entries_.find(alias);
  if (a == entries_.end()) return;
  a->second.erase(std::string(uri));
  if (a->second.empty()) entries_.erase(a);
}

void SubscriptionTracker::notify(std::string_view alias, std::string_view uri) const {
  if (notify_) notify_(alias, uri);
}

// --- operations ---

SampleOutcome SubscriptionTracker::Establish(const base::Context& ctx, std::string_view alias,
                                             std::string_view uri, EstablishmentPeer& peer) {
  auto section = enter(ctx, alias, uri);
  if (!section) return {{}, section.error()};
  // Stays valid through the downstream call, because other establishments and withdrawals of this
  // pair wait for the section.
  int64_t n = entry(alias, uri).count;
  SampleOutcome out = n == 0 ? peer.Subscribe(ctx) : peer.SampleSession(ctx);
  // A first subscribe the server never took is no subscription; the client was told
  // so, and its next subscribe must reach the server again.
  if (n > 0 || !out.err) {
    // With one establishment standing, a failed sample still makes the count 2, and the error is
    // returned beside it.
    bool took_gap = record(alias, uri, n + 1, out.sample);
    if (took_gap && !out.err) notify(alias, uri);
  }
  leave(*section);
  return out;
}

base::Error SubscriptionTracker::Withdraw(const base::Context& ctx, std::string_view alias,
                                          std::string_view uri, WithdrawalPeer& peer) {
  auto section = enter(ctx, alias, uri);
  if (!section) return section.error();
  int64_t n = entry(alias, uri).count;
  base::Error err;
  if (n <= 0) {
    err = base::Error::WithCause(
        fmt::format("{}: {} {}", kErrNoTrackedEstablishment.Message(), alias, uri),
        kErrNoTrackedEstablishment);
  } else {
    // From a count of 3, two withdrawals only sample and the third sends the unsubscribe. The
    // count is filed before the error is looked at.
    SampleOutcome out = n == 1 ? peer.Unsubscribe(ctx) : peer.SampleSession(ctx);
    (void)record(alias, uri, n - 1, out.sample);
    err = std::move(out.err);
  }
  leave(*section);
  return err;
}

base::Error SubscriptionTracker::ReplaySubscription(const base::Context& ctx,
                                                    std::string_view alias, std::string_view uri,
                                                    const ReplaySend& send) {
  auto section = enter(ctx, alias, uri);
  if (!section) return section.error();
  // The client may have withdrawn the pair while this call waited for the section; sending now
  // would restore a subscription nobody holds.
  if (entry(alias, uri).count <= 0) {
    leave(*section);
    return {};
  }
  ReplayOutcome out = send(ctx);
  // A kept entry with an error takes neither branch: it stays tracked and nobody is notified.
  if (out.verdict == ReplayVerdict::kEvict) {
    // Forgetting the pair with no error would report success to the caller for a subscription that
    // is gone.
    if (!out.err)
      base::Fatal(fmt::format("proxy: replay asked to evict {} {} on a nil error", alias, uri));
    evict(alias, uri);
  } else if (!out.err) {
    notify(alias, uri);
  }
  leave(*section);
  return out.err;
}

std::vector<std::string> SubscriptionTracker::ActiveSubscriptions(std::string_view alias) const {
  std::vector<std::string> out;
  {
    // The list is a snapshot; a pair in it can be withdrawn as soon as the lock is dropped, which
    // is why the replay checks the count again.
    std::lock_guard lock(mu_);
    auto a = entries_.find(alias);
    if (a != entries_.end())
      for (const auto& [uri, e] : a->second) out.push_back(uri);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<SubscriptionEntry> SubscriptionTracker::Entry(std::string_view alias,
                                                            std::string_view uri) const {
  std::lock_guard lock(mu_);
  auto a = entries_.find(alias);
  if (a == entries_.end()) return std::nullopt;
  auto u = a->second.find(uri);
  if (u == a->second.end()) return std::nullopt;
  return u->second;
}

size_t SubscriptionTracker::TrackedURIs(std::string_view alias) const {
  std::lock_guard lock(mu_);
  auto a = entries_.find(alias);
  return a == entries_.end() ? 0 : a->second.size();
}

}  // namespace qov::proxy
