// The adapters between components: each implements a view a consumer declared, over
// the three objects the component graph shares (the configuration service, the side
// index and the health registry). They hold references only and keep no state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/project.h"
#include "config/secret_ref.h"
#include "httpserver/deps.h"
#include "lifecycle/health.h"
#include "lifecycle/reconciler.h"
#include "logging/logger.h"
#include "mgmt/deps.h"
#include "proxy/deps.h"
#include "proxy/discovery.h"
#include "proxy/side_index.h"

namespace qov::app {

// The merged configuration now; null before any configuration exists.
using CurrentConfigFunc = std::function<std::shared_ptr<const config::Config>()>;
// Tells the surfaces that an alias's capabilities changed, without waiting; an event
// that does not fit is dropped.
using CapabilitiesChangedFunc = std::function<void(std::string_view alias)>;

class sideIndexToolLister final : public mgmt::ToolLister {
 public:
  explicit sideIndexToolLister(std::shared_ptr<const proxy::SideIndex> side_index)
      : side_index_(std::move(side_index)) {}
  // Unfiltered: the tool filter is not applied here.
  std::vector<mgmt::ToolInfo> EnabledToolsForAlias(std::string_view alias) const override;

 private:
  std::shared_ptr<const proxy::SideIndex> side_index_;
};

// For the reconciler: the alias leaves the side index and the surfaces are told.
class serverRemovalNotifier final : public lifecycle::ServerRemovalNotifier {
 public:
  serverRemovalNotifier(std::shared_ptr<proxy::SideIndex> side_index,
                        CapabilitiesChangedFunc changed)
      : side_index_(std::move(side_index)), changed_(std::move(changed)) {}
  void NotifyServerRemoved(std::string_view alias) override;

 private:
  std::shared_ptr<proxy::SideIndex> side_index_;
  CapabilitiesChangedFunc changed_;
};

// Whether an alias is disabled. Only an entry whose `enabled` is set and true runs (the
// reconciler's rule), so an entry without `enabled` reads as disabled too.
class configStateChecker final : public mgmt::ServerStateChecker {
 public:
  explicit configStateChecker(CurrentConfigFunc current) : current_(std::move(current)) {}
  mgmt::DisabledState IsDisabled(std::string_view alias) const override;

 private:
  CurrentConfigFunc current_;
};

// Whether an alias is still enabled after the layer files changed on disk: the three
// layers are read and merged again, not taken from the published snapshot.
using MergedDesiredChecker = std::function<base::Result<bool>(std::string_view alias)>;
MergedDesiredChecker NewMergedDesiredChecker(std::string global_path, std::string project_path,
                                             std::string local_path);

// For the web API's server removal: tears the alias down unless another layer still
// enables it.
class sideIndexRemovalNotifier final : public httpserver::ServerRemovalNotifier {
 public:
  sideIndexRemovalNotifier(std::shared_ptr<proxy::SideIndex> side_index,
                           CapabilitiesChangedFunc changed,
                           std::shared_ptr<lifecycle::SessionWriterRegistry> session_writers,
                           MergedDesiredChecker still_desired, logging::Logger logger)
      : side_index_(std::move(side_index)),
        changed_(std::move(changed)),
        session_writers_(std::move(session_writers)),
        still_desired_(std::move(still_desired)),
        logger_(std::move(logger)) {}
  void NotifyServerRemoved(std::string_view alias) override;

 private:
  std::shared_ptr<proxy::SideIndex> side_index_;
  CapabilitiesChangedFunc changed_;
  std::shared_ptr<lifecycle::SessionWriterRegistry> session_writers_;
  MergedDesiredChecker still_desired_;
  logging::Logger logger_;
};

// Sets the project configuration file's times to now, so the configuration service
// reloads (and resolves every secret again). Never creates the file.
class configToucher final : public httpserver::ConfigToucher {
 public:
  explicit configToucher(std::string project_path) : project_path_(std::move(project_path)) {}
  base::Error Touch() override;

 private:
  std::string project_path_;
};

class capabilityLister final : public httpserver::CapabilityLister {
 public:
  capabilityLister(std::shared_ptr<const proxy::SideIndex> side_index,
                   std::shared_ptr<const lifecycle::HealthRegistry> health,
                   CurrentConfigFunc current)
      : side_index_(std::move(side_index)),
        health_(std::move(health)),
        current_(std::move(current)) {}
  httpserver::CapabilityListing ListCapabilities(std::string_view alias) const override;

 private:
  std::shared_ptr<const proxy::SideIndex> side_index_;
  std::shared_ptr<const lifecycle::HealthRegistry> health_;
  CurrentConfigFunc current_;
};

class serverMetaLookup final : public proxy::ServerMetaLookup {
 public:
  explicit serverMetaLookup(CurrentConfigFunc current) : current_(std::move(current)) {}
  std::optional<proxy::ServerMeta> Lookup(std::string_view alias) const override;

 private:
  CurrentConfigFunc current_;
};

mgmt::EnabledChecker NewEnabledChecker(CurrentConfigFunc current);
mgmt::AliasChecker NewAliasChecker(CurrentConfigFunc current);
// Resolves each path in the scope that holds the alias's secrets (the project's for a
// project-layer server, the global scope for a global one), like loading does and where
// the secret routes store them. An alias the configuration does not hold yet (an entry
// just written, before the reload) is asked in `project`, the scope every entry the tools
// and routes write goes to.
mgmt::SecretChecker NewSecretChecker(std::shared_ptr<const config::SecretResolver> resolver,
                                     std::shared_ptr<const lifecycle::ScopeLookup> scopes,
                                     CurrentConfigFunc current = nullptr,
                                     config::Scope project = {});
// Hides a tool its server's `tools` table hides; everything else is visible. Reads the
// configuration at every call.
proxy::FilterFunc NewToolFilter(CurrentConfigFunc current);
mgmt::UIBuilderStateFunc NewUIBuilderState(CurrentConfigFunc current);

}  // namespace qov::app
