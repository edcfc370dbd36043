// The dashboard store: the one object that owns a project's dashboards under
// .qov/dashboards and every file operation on them.
//
// Every operation, reads included, runs inside one section: a weight-1 semaphore orders
// the callers of this process, then an advisory lock on .qov/dashboards.lock orders the
// processes that serve the same project (tried every 50 ms for a bounded time). The
// semaphore is always taken first and released last. Operations that change files
// first bring the project's .qov/.gitignore up to date, outside the section.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/semaphore.h"
#include "dashboard/import.h"
#include "dashboard/export.h"
#include "dashboard/component.h"
#include "dashboard/export.h"
#include "dashboard/metadata.h"
#include "dashboard/update.h"
#include "logging/logger.h"
#include "render/renderer.h"

namespace qov::dashboard::artifact {
class ByteSource;
}

namespace qov::dashboard {

namespace artifact {
class Deriver;
struct PublishResult;
}  // namespace artifact
class Components;

// Sentinels of the store; callers classify by identity (base::Is).
extern const Error kErrNotFound;            // "dashboard not found"
extern const Error kErrAlreadyExists;       // "dashboard already exists"
extern const Error kErrValidation;          // "validation error"
extern const Error kErrUnreadableMetadata;  // "dashboard.json could not be read"
extern const Error kErrPredatesManifest;    // "dashboard predates the requirements manifest"
extern const Error
    kErrSourceScan;  // "dashboard source could not be read for the requirements scan"
extern const Error kErrFileLockNotAcquired;  // "dashboard: dashboards file lock not acquired"

// How long a section waits for the lock file when nothing else bounds it.
inline constexpr std::chrono::milliseconds kFileLockWait{15000};
inline constexpr std::chrono::milliseconds kFileLockRetry{50};

// The aliases of every configured server, sorted.
using ConfiguredAliasesFunc = std::function<std::vector<std::string>()>;

// One entry of a directory listing; links are not followed.
struct DirEntry {
  enum class Type { kFile, kDir, kSymlink, kOther };
  std::string name;
  Type type = Type::kOther;
};
using DirReader = std::function<Result<std::vector<DirEntry>>(const std::string& dir)>;
using RenamePathFunc =
    std::function<Error(const base::Context&, const std::string& from, const std::string& to)>;
using FsyncDirFunc = std::function<Error(const std::string& dir)>;
using ManifestReader = std::function<Result<std::string>(const std::string& dashboard_dir)>;

// The platform's listing, sorted by name.
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);

// The build check the store runs a dashboard through (the renderer in the program).
class PageValidator {
 public:
  virtual ~PageValidator() = default;
  virtual Result<render::DashboardValidation> ValidateDashboardPage(
      const base::Context& ctx, const render::DashboardSource& src) = 0;
};

// The renderer as a PageValidator.
class RendererPageValidator final : public PageValidator {
 public:
  explicit RendererPageValidator(std::shared_ptr<render::Renderer> renderer)
      : renderer_(std::move(renderer)) {}
  Result<render::DashboardValidation> ValidateDashboardPage(
      const base::Context& ctx, const render::DashboardSource& src) override;

 private:
  std::shared_ptr<render::Renderer> renderer_;
};

struct ServiceOptions {
  std::string project_dir{};                   // the working directory; .qov lives in it
  std::string dashboards_dir{};                // <project>/.qov/dashboards
  std::string components_dir{};                // <project>/.qov/ui-components
  std::string thumbnails_dir{};                // <project>/.qov/cache/thumbnails; empty = none
  ConfiguredAliasesFunc configured_aliases{};  // absent: no aliases
  // Needed by Validate and by the pre-manifest stop of UpdateDashboard.
  std::shared_ptr<PageValidator> validator{};
  logging::Logger logger{};
  // Bounds the wait for the lock file of each section.
  std::chrono::milliseconds file_lock_wait = kFileLockWait;
  // The file-system steps, replaceable as a whole (defaults: the platform's).
  DirReader dir_reader{};
  RenamePathFunc rename_path{};
  FsyncDirFunc fsync_dir{};
  ManifestReader manifest_reader{};
  // The import flow's collaborators; absent ones make every upload refused.
  ImportDeps import{};
  // Derives the manifest an export shows first; needed by DeriveManifest.
  std::shared_ptr<const artifact::Deriver> deriver{};
};

// One row of List: the record, or why it could not be read.
struct Listing {
  std::string name;  // the directory name, whatever the file says
  std::optional<Metadata> metadata;
  Error load_err;
};

// A dashboard name: non-empty, [a-z0-9-] only. Errors wrap kErrValidation.
Error validateSlug(std::string_view name);
// A bare .jsx file name. Errors wrap kErrValidation.
Error validateEntry(std::string_view entry);

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Writes dashboard.json (a fresh id, schema "1", an empty declaration unless one is
  // given) and the skeleton entry file.
  Error Create(const base::Context& ctx, const Metadata& md);
  Error Delete(const base::Context& ctx, std::string_view name);
  Error Rename(const base::Context& ctx, std::string_view old_name, std::string_view new_name);
  // Every dashboard directory, sorted by name; nothing is created on disk.
  Result<std::vector<Listing>> List(const base::Context& ctx);
  // Copies the dashboard with a fresh id and " (copy)" after its title; returns the
  // names of the copy's top-level files. A symbolic link is copied as a link when it
  // points inside the dashboard and refused otherwise.
  Result<std::vector<std::string>> Duplicate(const base::Context& ctx, std::string_view name,
                                             std::string_view new_name);
  std::string DashboardDir(std::string_view name) const;

  // Display metadata only; allowed on a pre-manifest dashboard.
  Error UpdateMetadata(const base::Context& ctx, std::string_view name,
                       const MetadataUpdate& update);
  // Metadata, entry, declaration, notes and bindings; stops on a pre-manifest dashboard
  // (Pre026StopError) unless `requirements` is given, which upgrades it once.
  Result<UpdateResult> UpdateDashboard(const base::Context& ctx, std::string_view name,
                                       const DashboardUpdate& update);

  // The build's diagnostics followed by the store's own findings (stray entry fields,
  // missing id, absent declaration, requirement drift). A malformed dashboard.json is a
  // diagnostic, not an error.
  Result<std::vector<render::Diagnostic>> Validate(const base::Context& ctx, std::string_view name);

  // The component operations of components.h, run in this store's sections.
  Result<Component> CreateComponent(const base::Context& ctx, std::string_view name,
                                    std::string_view description,
                                    const std::vector<std::string>& props);
  Result<std::vector<Component>> ListComponents(const base::Context& ctx, std::string_view query,
                                                std::string_view dashboard);

  // Export, in two calls that share nothing. DeriveManifest derives the dashboard's
  // manifest through the configuration and the catalog and reports it with advisories,
  // writing nothing but the .gitignore upkeep. WriteArtifact and ArtifactBytes take the
  // finalized manifest back (absent: an empty one), validate it, and pack the dashboard
  // with the shared components: published as .qov/exports/<name>.zip, or returned.
  Result<ExportDerivation> DeriveManifest(const base::Context& ctx, std::string_view name);
  Result<artifact::PublishResult> WriteArtifact(const base::Context& ctx, std::string_view name,
                                                const std::optional<artifact::Manifest>& manifest);
  Result<std::string> ArtifactBytes(const base::Context& ctx, std::string_view name,
                                    const std::optional<artifact::Manifest>& manifest);

  // Writes dashboard.json atomically through a temporary file beside it.
  Error writeMetadata(const base::Context& ctx, const std::string& dashboard_dir,
                      const Metadata& md);

  // --- import (import.h) ---
  // Every operation taking an import id acts only on the project's current staged
  // import and answers importstage::kErrNotStaged for any other id.

  // Stages the uploaded artifact (read once, at most one byte past the archive cap),
  // gates it, seeds its plan and makes it the current import; returns its id.
  Result<std::string> IngestImport(const base::Context& ctx, artifact::ByteSource& in);
  // The import as staged, with the collision and the bindings recomputed now.
  Result<ImportReview> ReviewImport(const base::Context& ctx, const std::string& id);
  // Sets the plan's name, replace target and fresh-id flag; the bindings stay.
  Error SubmitImportCollision(const base::Context& ctx, const std::string& id,
                              const ImportCollisionDecision& decision);
  // Replaces the plan's bindings with the validated set; the collision part stays.
  Error SubmitImportBindings(const base::Context& ctx, const std::string& id,
                             const std::map<std::string, std::string>& bindings);
  // Both decisions at once, every requirement bound; on failure neither is stored.
  Error InstallImportPlan(const base::Context& ctx, const std::string& id, const ImportPlan& plan);
  // Publishes the import under its plan; returns the published dashboard's name.
  Result<std::string> CompleteImport(const base::Context& ctx, const std::string& id);
  // Drops the staged import (a claimed one is only marked).
  Error Cancel(const std::string& id);

  const std::string& dashboardsDir() const { return opts_.dashboards_dir; }
  const std::string& componentsDir() const { return opts_.components_dir; }

 private:
  friend struct importFlow;
  // The sections as the component operations take them.
  class componentSections;

  Error withSection(const base::Context& ctx, const std::function<Error()>& op);
  Error withWriteSection(const base::Context& ctx, const std::function<Error()>& op);
  bool dirNotCreatedYet(const std::string& dir, const Error& err) const;
  bool dashboardsDirAbsent() const;
  void removeThumbnail(std::string_view name);
  Error copyDir(const std::string& source_root, const std::string& source,
                const std::string& target);

  Result<render::DashboardValidation> buildLocked(const base::Context& ctx, const std::string& dir,
                                                  const Metadata& md);
  Result<std::vector<render::Diagnostic>> driftDiagnosticsLocked(
      const Requirements& declaration, const std::vector<std::string>& files);
  Result<std::vector<std::string>> candidateAliasesLocked(const std::vector<std::string>& files);
  std::vector<std::string> driftAliasNeedles() const;
  Error scanFailure(std::string_view name, const Error& err);
  struct exportPlan;
  enum class exportDisposition { kDerive, kPublish, kDownload };
  // Plans the export inside the dashboards section, then runs `finish` after leaving it
  // while the walked directories are still pinned; they are closed when it returns.
  Error runExport(const base::Context& ctx, std::string_view name, exportDisposition disposition,
                  const std::optional<artifact::Manifest>& manifest,
                  const std::function<Error(exportPlan&)>& finish);
  std::string exportsDir() const;

  Error pre026StopLocked(const base::Context& ctx, const std::string& dir, std::string_view name,
                         const Metadata& md);

  ServiceOptions opts_;
  std::string lock_path_;
  base::Semaphore mu_{1};
  std::unique_ptr<componentSections> component_sections_;
  std::unique_ptr<Components> components_;
};

// The store of one project; nothing is created on disk until the first write.
std::unique_ptr<Service> NewService(ServiceOptions options);

// The needles found in `files` (read whole, in order) as whole words: a word
// character (ASCII letter, digit, underscore) may not touch either end of a match.
// No needles: nothing is read.
Result<std::vector<std::string>> scanForNeedles(const std::vector<std::string>& files,
                                                const std::vector<std::string>& needles);
// One warning per unknown requirement-entry field of dashboard.json.
std::vector<render::Diagnostic> strayFieldDiagnostics(std::string_view bytes);

}  // namespace qov::dashboard
