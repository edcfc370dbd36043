// The dashboard store as the ui_builder__ tools reach it. The program hands the tools
// the one store built at start-up; tests may hand them any other implementation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dashboard/artifact/pack.h"
#include "dashboard/component.h"
#include "dashboard/metadata.h"
#include "dashboard/service.h"
#include "dashboard/update.h"
#include "render/renderer.h"

namespace qov::uibuilder {

// The store's operations the tools call, in the store's own words: every error's text
// is what the tools show.
class DashboardServicer {
 public:
  virtual ~DashboardServicer() = default;
  virtual base::Error Create(const base::Context& ctx, const dashboard::Metadata& md) = 0;
  virtual base::Result<dashboard::Component> CreateComponent(
      const base::Context& ctx, std::string_view name, std::string_view description,
      const std::vector<std::string>& props) = 0;
  virtual std::string DashboardDir(std::string_view name) const = 0;
  virtual base::Error Delete(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<dashboard::ExportDerivation> DeriveManifest(const base::Context& ctx,
                                                                   std::string_view name) = 0;
  virtual base::Result<std::vector<std::string>> Duplicate(const base::Context& ctx,
                                                           std::string_view name,
                                                           std::string_view new_name) = 0;
  virtual base::Result<std::vector<dashboard::Listing>> List(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<dashboard::Component>> ListComponents(
      const base::Context& ctx, std::string_view query, std::string_view dashboard) = 0;
  virtual base::Error Rename(const base::Context& ctx, std::string_view old_name,
                             std::string_view new_name) = 0;
  virtual base::Result<dashboard::UpdateResult> UpdateDashboard(
      const base::Context& ctx, std::string_view name,
      const dashboard::DashboardUpdate& update) = 0;
  virtual base::Error UpdateMetadata(const base::Context& ctx, std::string_view name,
                                     const dashboard::MetadataUpdate& update) = 0;
  virtual base::Result<std::vector<render::Diagnostic>> Validate(const base::Context& ctx,
                                                                 std::string_view name) = 0;
  virtual base::Result<dashboard::artifact::PublishResult> WriteArtifact(
      const base::Context& ctx, std::string_view name,
      const dashboard::artifact::Manifest& manifest) = 0;

  // The import flow (the import tool).
  virtual base::Result<std::string> IngestImport(const base::Context& ctx,
                                                 dashboard::artifact::ByteSource& in) = 0;
  virtual base::Result<dashboard::ImportReview> ReviewImport(const base::Context& ctx,
                                                             const std::string& id) = 0;
  virtual base::Error InstallImportPlan(const base::Context& ctx, const std::string& id,
                                        const dashboard::ImportPlan& plan) = 0;
  virtual base::Result<std::string> CompleteImport(const base::Context& ctx,
                                                   const std::string& id) = 0;
  virtual base::Error Cancel(const std::string& id) = 0;
};

// The store as a DashboardServicer; it shares ownership of the store.
std::shared_ptr<DashboardServicer> NewDashboardServicer(
    std::shared_ptr<dashboard::Service> service);

}  // namespace qov::uibuilder
