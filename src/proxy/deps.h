// The views of other components that routing needs, each declared here by its consumer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admission/admission.h"
#include "lifecycle/health.h"
#include "lifecycle/session.h"

namespace qov::proxy {

// Health snapshots of aliases. HealthRegistry fits; see NewHealthQuerier.
class HealthQuerier {
 public:
  virtual ~HealthQuerier() = default;
  // nullopt for an alias without a health record.
  virtual std::optional<lifecycle::HealthSnapshot> Snapshot(std::string_view alias, int64_t offset,
                                                            int64_t limit) const = 0;
};
std::shared_ptr<HealthQuerier> NewHealthQuerier(std::shared_ptr<lifecycle::HealthRegistry> health);

// Finds an alias's session provider; null when the alias has none.
class SessionProviderQuerier {
 public:
  virtual ~SessionProviderQuerier() = default;
  virtual std::shared_ptr<lifecycle::SessionProvider> GetSessionProvider(
      std::string_view alias) const = 0;
};

// Where a server entry came from, for telemetry.
struct ServerMeta {
  std::string source;
  std::string enablement;  // "discovery" (catalog-sourced) or "manual"
};
class ServerMetaLookup {
 public:
  virtual ~ServerMetaLookup() = default;
  // nullopt for an unknown alias.
  virtual std::optional<ServerMeta> Lookup(std::string_view alias) const = 0;
};

// The admit function of a surface, or an empty function when there is no admission (its
// callers then admit every request without a hold).
using AdmitFor = std::function<admission::Admit(lifecycle::Surface)>;

}  // namespace qov::proxy
