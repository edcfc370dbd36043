// The two small tables the reconciler works through: the queue of restart requests that
// any component may file, and the map between aliases and the service tokens of the
// server services the reconciler has added to the `servers` supervisor.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "lifecycle/session.h"
#include "supervisor/supervisor.h"

namespace qov::lifecycle {

// Restart requests, coalesced per alias until the reconciler drains them. Filing never
// waits (session providers file with their own mutex held); only the reconciler takes
// requests out and carries them out, with back-off.
class Restarter final : public RestartRequester {
 public:
  Restarter() = default;
  Restarter(const Restarter&) = delete;
  Restarter& operator=(const Restarter&) = delete;

  // Files a request; a second request for a pending alias changes nothing. Wakes the
  // reconciler through Signal, which holds at most one token for any number of requests.
  void RestartServer(std::string_view alias) override;
  // The wake-up channel (capacity 1, no data). A token may outlive the requests it
  // announced (a pass drained them first): the wake then finds nothing, harmlessly.
  base::Channel<char>& Signal() { return signal_; }
  // The pending aliases (empty when none), leaving none pending.
  std::set<std::string> DrainPending();
  size_t PendingCount() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> pending_;  // guarded by mu_
  base::Channel<char> signal_{1};
};

// Alias ↔ service token of every server service the reconciler added and has not
// removed. The reconciler alone writes it.
class ServiceRegistry {
 public:
  // Replaces an earlier token of the alias (and forgets that token's reverse entry).
  void Set(std::string_view alias, supervisor::ServiceToken token);
  bool Get(std::string_view alias, supervisor::ServiceToken* token) const;
  // An unknown alias is ignored.
  void Delete(std::string_view alias);
  // In no particular order.
  std::vector<std::string> Aliases() const;
  bool TokenToAlias(supervisor::ServiceToken token, std::string* alias) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, supervisor::ServiceToken, std::less<>> forward_;  // guarded by mu_
  std::map<uint64_t, std::string> reverse_;  // guarded by mu_; the inverse of forward_
};

}  // namespace qov::lifecycle
