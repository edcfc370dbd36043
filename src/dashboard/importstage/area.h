// The import staging area: uploaded dashboard artifacts between upload and publication.
//
// Each upload gets a private directory <root>/<id> beside an empty sidecar file
// <root>/<id>.lock on which this process holds an exclusive advisory lock for as long as
// the directory is staged. Several qov processes of one project share the root; the lock
// is how one process tells a live staged directory from one left by a process that died,
// and at start the area removes every directory whose sidecar it can lock.
//
// In memory the area keeps one slot: the process's single current staged import with
// what the import gates learned (`Gate`) and the publish plan being edited (`Plan`). A
// newer upload displaces (and discards) the current one; the publisher takes it out
// with `Claim` and either releases it, discards it, or puts it back.
//
// What goes inside a staged directory is the intake's and the publisher's; they reach it
// through base::RootedDir, whose OpenRead never blocks on a FIFO or device put there.
//
// Locks: the slot mutex is never held during file work, nor together with a staged
// directory's own mutex.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "dashboard/artifact/manifest.h"
#include "logging/logger.h"

namespace qov::dashboard::importstage {

extern const base::Error kErrNotStaged;
extern const base::Error kErrDisplacedNotDisposed;
extern const base::Error kErrCancelledNotDisposed;
extern const base::Error kErrStagingDirStillPresent;
extern const base::Error kErrSidecarLockNotAcquired;
extern const base::Error kErrCustomUnbound;

// What the reviewer is shown of the artifact.
struct Review {
  std::string title;
  std::vector<std::string> files;
};

// What the import gates learned about the artifact; fixed once the import is current.
struct Gate {
  std::string id;                                      // the dashboard id the artifact declares
  std::string name;                                    // the dashboard name the artifact declares
  std::shared_ptr<const artifact::Manifest> manifest;  // local name -> requirement
  std::shared_ptr<const Review> review;
};

// The publish plan. Copies are deep: a plan handed out never aliases the import's own.
struct Plan {
  std::string name;                                            // empty until decided
  std::optional<std::string> replace_target;                   // the dashboard to replace
  bool mint_id = false;                                        // publish under a fresh dashboard id
  std::optional<std::map<std::string, std::string>> bindings;  // local name -> alias

  bool operator==(const Plan&) const = default;
};

// An edit of a plan in place; assigns fields and cannot fail.
using PlanMutator = std::function<void(Plan&)>;

// The staging root of a project: <working dir>/.qov/cache/imports.
std::string Root(const std::string& working_dir);

// The local name of the first (in byte order) custom requirement that `bindings` leaves
// unbound or binds to the empty text; "" when every custom requirement is bound.
std::string UnboundCustomRequirement(
    const artifact::Manifest& manifest,
    const std::optional<std::map<std::string, std::string>>& bindings);

class Area;

// One staged directory, from staging until it is disposed of or released.
class Staged {
 public:
  const std::string& ID() const { return id_; }
  const std::string& Dir() const { return dir_; }
  // Marks the directory as kept past the intake (done by promotion).
  void Retain();
  // Disposes of the directory unless it was retained or already disposed of.
  base::Error Reclaim();
  // Removes the directory and lets the sidecar go; once only.
  base::Error Discard();
  // After the publisher moved the directory away: lets the sidecar go; once only.
  base::Error Release();

  Staged(std::string id, std::string dir, base::FileLock lock, logging::Logger logger);

 private:
  base::Error disposeLocked();

  const std::string id_;
  const std::string dir_;
  const logging::Logger logger_;
  std::mutex mu_;
  base::FileLock lock_;  // guarded by mu_
  bool retained_ = false;
  bool disposed_ = false;
};

// A promoted import: its staged directory with the gate record and the plan.
class StagedImport {
 public:
  const std::string& ID() const { return staged_->ID(); }
  const std::string& Dir() const { return staged_->Dir(); }
  importstage::Gate Gate() const { return gate_; }
  // Both forget a claim on this import first.
  base::Error Discard();
  base::Error Release();

  StagedImport(std::shared_ptr<Staged> staged, importstage::Gate gate, Area* area, Plan plan);

 private:
  friend class Area;
  const std::shared_ptr<Staged> staged_;
  const importstage::Gate gate_;
  Area* const area_;
  Plan plan_;  // guarded by the area's slot mutex
};

struct PlanSnapshot {
  Gate gate;
  Plan plan;
};

struct Claimed {
  std::shared_ptr<StagedImport> imported;
  Plan plan;
};

struct PutBackResult {
  bool current = false;  // the import is the current one again
  base::Error disposal;  // when it was not taken back and its disposal failed
};

// How the sidecar lock is waited for and ids are made; tests shorten and fix them.
struct AreaOptions {
  std::chrono::milliseconds lock_interval{50};
  std::chrono::milliseconds lock_timeout{5000};
  // Makes import ids; the default reads 16 random bytes as 32 lowercase hex digits.
  std::function<std::string()> mint_id;
};

class Area {
 public:
  using Options = AreaOptions;

  // Touches no file; the logger is the process default.
  Area(std::string root, std::string working_dir, Options options = {});
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  const std::string& RootPath() const { return root_; }
  void SetLogger(logging::Logger logger) { logger_ = std::move(logger); }

  // A new staged directory, locked and empty.
  base::Result<std::shared_ptr<Staged>> Stage(const base::Context& ctx);
  // Makes the import current; the previous current import is discarded. The new import
  // is current afterwards even when that disposal fails.
  base::Error Promote(std::shared_ptr<Staged> staged, Gate gate, const Plan& plan);
  base::Result<PlanSnapshot> Snapshot(const std::string& id) const;
  // `mutate` runs under the slot mutex on the import's own plan; it must not call the area.
  base::Error WithPlan(const std::string& id, const PlanMutator& mutate);
  base::Result<Claimed> Claim(const std::string& id);
  PutBackResult PutBack(const std::shared_ptr<StagedImport>& imported);
  base::Error Cancel(const std::string& id);
  // Discards the current import (at shutdown); claimed imports are their publisher's.
  base::Error DiscardStaged();
  // Removes the staged directories of dead processes; once per root and process,
  // before anything is staged under it.
  void Sweep(const logging::Logger& logger);

 private:
  friend class StagedImport;
  struct ClaimedImport {
    std::shared_ptr<StagedImport> imported;
    bool cancelled = false;
  };

  base::Error ensureRoot(const base::Context& ctx);
  void reclaimIfDead(const logging::Logger& logger, const std::string& name);
  void forgetClaim(const StagedImport* imported);

  const std::string root_;
  const std::string working_dir_;
  const std::string root_key_;
  const Options options_;
  logging::Logger logger_;

  mutable std::mutex slot_mu_;
  std::shared_ptr<StagedImport> current_;        // guarded by slot_mu_
  std::map<std::string, ClaimedImport> claims_;  // guarded by slot_mu_
};

struct ProvidedArea {
  std::unique_ptr<Area> area;
  std::function<void()> cleanup;  // discards the current import; run once at shutdown
};

// Builds the area with the component logger "import-staging" and sweeps its root.
ProvidedArea ProvideArea(const base::Context& ctx, std::string root, std::string working_dir,
                         const logging::Logger& logger, AreaOptions options = {});

}  // namespace qov::dashboard::importstage
