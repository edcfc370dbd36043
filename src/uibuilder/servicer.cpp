/*
 * Adapts a shared dashboard store to the abstract interface the tools call. Each override hands
 * its arguments unchanged to the store's method of the same name and returns what comes back, so
 * checks, error texts and results are the store's own. Callers get the adapter from the factory at
 * the end and hold it through an interface pointer. Its one piece of state is the shared pointer
 * to the store, and it adds no locking and enforces no order between calls.
 */
#include "uibuilder/servicer.h"

#include "dashboard/service.h"

namespace qov::uibuilder {

namespace {

// Has internal linkage, so other files can't name it. A new store operation needs a pure virtual
// in the interface and a forwarding override here and in each other implementation; a class that
// lacks one stays abstract and can't be constructed.
class serviceServicer final : public DashboardServicer {
 public:
  // `service` must not be null: the methods dereference it without a check.
  explicit serviceServicer(std::shared_ptr<dashboard::Service> service)
      : service_(std::move(service)) {}

  base::Error Create(const base::Context& ctx, const dashboard::Metadata& md) override {
    return service_->Create(ctx, md);
  }
  base::Result<dashboard::Component> CreateComponent(
      const base::Context& ctx, std::string_view name, std::string_view description,
      const std::vector<std::string>& props) override {
    return service_->CreateComponent(ctx, name, description, props);
  }
  std::string DashboardDir(std::string_view name) const override {
    // Has no error channel, unlike its neighbours; the directory comes back by value, so the
    // result doesn't depend on the adapter's lifetime.
    return service_->DashboardDir(name);
  }
  base::Error Delete(const base::Context& ctx, std::string_view name) override {
    return service_->Delete(ctx, name);
  }
  base::Result<dashboard::ExportDerivation> DeriveManifest(const base::Context& ctx,
                                                           std::string_view name) override {
    return service_->DeriveManifest(ctx, name);
  }
  base::Result<std::vector<std::string>> Duplicate(const base::Context& ctx, std::string_view name,
                                                   std::string_view new_name) override {
    return service_->Duplicate(ctx, name, new_name);
  }
  base::Result<std::vector<dashboard::Listing>> List(const base::Context& ctx) override {
    return service_->List(ctx);
  }
  base::Result<std::vector<dashboard::Component>> ListComponents(
      const base::Context& ctx, std::string_view query, std::string_view dashboard) override {
    return service_->ListComponents(ctx, query, dashboard);
  }
  base::Error Rename(const base::Context& ctx, std::string_view old_name,
                     std::string_view new_name) override {
    return service_->Rename(ctx, old_name, new_name);
  }
  base::Result<dashboard::UpdateResult> UpdateDashboard(
      const base::Context& ctx, std::string_view name,
      const dashboard::DashboardUpdate& update) override {
    return service_->UpdateDashboard(ctx, name, update);
  }
  base::Error UpdateMetadata(const base::Context& ctx, std::string_view name,
                             const dashboard::MetadataUpdate& update) override {
    return service_->UpdateMetadata(ctx, name, update);
  }
  base::Result<std::vector<render::Diagnostic>> Validate(const base::Context& ctx,
                                                         std::string_view name) override {
    return service_->Validate(ctx, name);
  }
  base::Result<dashboard::artifact::PublishResult> WriteArtifact(
      const base::Context& ctx, std::string_view name,
      const dashboard::artifact::Manifest& manifest) override {
    return service_->WriteArtifact(ctx, name, manifest);
  }
  base::Result<std::string> IngestImport(const base::Context& ctx,
                                         dashboard::artifact::ByteSource& in) override {
    // `in` is passed on by reference, not copied here. The caller keeps ownership and must keep it
    // alive throughout the call.
    return service_->IngestImport(ctx, in);
  }
  base::Result<dashboard::ImportReview> ReviewImport(const base::Context& ctx,
                                                     const std::string& id) override {
    return service_->ReviewImport(ctx, id);
  }
  base::Error InstallImportPlan(const base::Context& ctx, const std::string& id,
                                const dashboard::ImportPlan& plan) override {
    return service_->InstallImportPlan(ctx, id, plan);
  }
  base::Result<std::string> CompleteImport(const base::Context& ctx,
                                           const std::string& id) override {
    return service_->CompleteImport(ctx, id);
  }
  // The one import step that gets no context, just the id.
  base::Error Cancel(const std::string& id) override { return service_->Cancel(id); }

 private:
  // Shared ownership keeps the store alive while the adapter lives, even if its creator has
  // dropped its own pointer.
  std::shared_ptr<dashboard::Service> service_;
};

}  // namespace

std::shared_ptr<DashboardServicer> NewDashboardServicer(
    std::shared_ptr<dashboard::Service> service) {
  // Moving `service` passes on the reference this function was given instead of counting another.
  return std::make_shared<serviceServicer>(std::move(service));
}

}  // namespace qov::uibuilder
