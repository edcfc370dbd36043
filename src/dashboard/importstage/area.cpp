/*
 * Gives each uploaded import a private directory guarded by a locked sidecar file, and holds at
 * most one promoted import in a slot until it is published or thrown away. An import goes from
 * Stage to Promote, is read and edited through Snapshot and WithPlan, then leaves by Claim, Cancel
 * or displacement; PutBack can return a claimed one. A process-wide registry orders the start-up
 * sweep before any staging under the same root. Methods change the slot under its mutex, then do
 * the file removal after letting it go.
 */
#include "dashboard/importstage/area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "base/check.h"
#include "base/files.h"
#include "base/format.h"
#include "base/random.h"
#include "base/scope_exit.h"
#include "config/gitignore.h"

namespace qov::dashboard::importstage {

using base::Error;
using base::Fail;
using base::Result;

// One answer for every id that is not in the slot, whether it was displaced, claimed, discarded or
// never existed.
const Error kErrNotStaged =
    Error::New("the import is no longer staged, so check the gallery or upload the artifact again");
const Error kErrDisplacedNotDisposed = Error::New("the displaced staged import was not disposed");
const Error kErrCancelledNotDisposed = Error::New("the cancelled staged import was not disposed");
const Error kErrStagingDirStillPresent = Error::New("staging directory still present at release");
const Error kErrSidecarLockNotAcquired = Error::New("import staging sidecar lock not acquired");
const Error kErrCustomUnbound =
    Error::New("a custom requirement must be bound before the dashboard is written");

namespace {

// "%w: %w": both errors stay attached.
Error wrapBoth(const Error& outer, const Error& inner) {
  return Error::WithCauses(fmt::format("{}: {}", outer.Message(), inner.Message()), {outer, inner});
}

// Writes each byte as two digits, high half first, so 0xa7 becomes "a7" and 16 bytes give 32
// characters. A failure of the random source ends in base::Fatal, so no id is built from unfilled
// bytes.
std::string mintID() {
  uint8_t bytes[16];
  if (Error err = base::RandomBytes(bytes))
    base::Fatal(fmt::format("mint import staging id: {}", err));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

// Recursive removal that never follows a symbolic link; a missing path is no error.
Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::PathError("remove", path, ec.value());
  return {};
}

// Unlinks a sidecar; only a failure other than "does not exist" is worth a warning.
void unlinkSidecar(const logging::Logger& logger, const std::string& sidecar,
                   std::string_view message, std::string_view key, std::string_view value) {
  if (::unlink(sidecar.c_str()) == 0 || errno == ENOENT) return;
  logger.Warn(message, logging::String(key, value),
              logging::Err(base::PathError("remove", sidecar, errno)));
}

Error releaseSidecar(base::FileLock& lock) {
  return base::Wrap(lock.Release(), "releasing import staging sidecar");
}

// --- the sweep registry: one per process, shared by every area ---

struct RootPhase {
  // Moves from 0 to 1 in beginSweep and from 1 to 2 in endSweep; nothing sets it back, which is
  // what limits a root to one sweep per process.
  int phase = 0;  // 0 not swept, 1 sweeping, 2 swept
  // Set by the first staging attempt under the root and not cleared afterwards, even if that
  // attempt later fails.
  bool owned = false;
};

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}

// Callers must hold registryMu(). The map is allocated and deliberately not destroyed, so it stays
// usable while other static objects are torn down at exit.
std::map<std::string, RootPhase>& registry() {
  static auto* roots = new std::map<std::string, RootPhase>();
  return *roots;
}

constexpr std::string_view kOwnershipRule =
    "; the sweep is construction's single act (Pattern 59 §Startup ownership belongs in the "
    "constructor)";

// Claims the root for sweeping, or ends the program if it is being swept, was swept, or has
// already been staged under. The message is built under the lock, but base::Fatal runs after the
// lock is gone.
void beginSweep(const std::string& key) {
  std::string refusal;
  {
    std::lock_guard lock(registryMu());
    RootPhase& root = registry()[key];
    if (root.phase == 1) {
      refusal = "importstage: " + key + " is already being swept by this process" +
                std::string(kOwnershipRule);
    } else if (root.phase == 2) {
      refusal =
          "importstage: " + key + " was swept twice by this process" + std::string(kOwnershipRule);
    } else if (root.owned) {
      refusal = "importstage: " + key +
                " was swept after this process entered its staging path; the sweep is safe "
                "only before this process opens any sidecar under the root (Pattern 59 "
                "§Anti-patterns)";
    } else {
      root.phase = 1;
    }
  }
  // Only the program's own call order reaches this; no input does.
  if (!refusal.empty()) base::Fatal(refusal);
}

void endSweep(const std::string& key) {
  std::lock_guard lock(registryMu());
  registry()[key].phase = 2;
}

// Staging is refused just while a sweep is running. In phase 0 it is allowed, but the mark left
// here makes a later sweep of that root fatal; in phase 2 it has no further effect.
Error markOwned(const std::string& key) {
  std::lock_guard lock(registryMu());
  RootPhase& root = registry()[key];
  if (root.phase == 1) {
    return Error::New("importstage: an import was staged under " + key +
                      " while this process was sweeping it; the sweep must complete before "
                      "this process opens any sidecar under the root (Pattern 59 "
                      "§Anti-patterns)");
  }
  root.owned = true;
  return {};
}

// Areas whose roots resolve to the same absolute path share one registry entry. If no absolute
// path can be had, the cleaned path serves as the key instead.
std::string rootKey(const std::string& root) {
  Result<std::string> abs = base::AbsPath(root);
  return abs ? *abs : base::CleanPath(root);
}

}  // namespace

std::string Root(const std::string& working_dir) {
  return base::JoinPath({working_dir, ".qov", "cache", "imports"});
}

// With custom requirements "a" and "c", a non-custom "b" and bindings {a: "x"}, "a" passes, "b" is
// skipped and "c" is returned.
std::string UnboundCustomRequirement(
    const artifact::Manifest& manifest,
    const std::optional<std::map<std::string, std::string>>& bindings) {
  // The manifest is ordered by local name, byte by byte.
  for (const auto& [local_name, requirement] : manifest) {
    if (requirement.provenance != "custom") continue;
    // No bindings at all counts as nothing bound, so the first custom requirement is the answer.
    if (!bindings) return local_name;
    auto bound = bindings->find(local_name);
    if (bound == bindings->end() || bound->second.empty()) return local_name;
  }
  return "";
}

// --- Staged ---

Staged::Staged(std::string id, std::string dir, base::FileLock lock, logging::Logger logger)
    : id_(std::move(id)),
      dir_(std::move(dir)),
      logger_(std::move(logger)),
      lock_(std::move(lock)) {}

// Affects Reclaim alone: Discard and Release still dispose of a retained directory.
void Staged::Retain() {
  std::lock_guard lock(mu_);
  retained_ = true;
}

// Does nothing after promotion, so the intake can call it on its way out whether or not the import
// was promoted.
Error Staged::Reclaim() {
  std::lock_guard lock(mu_);
  if (retained_ || disposed_) return {};
  return disposeLocked();
}

Error Staged::Discard() {
  std::lock_guard lock(mu_);
  if (disposed_) return {};
  return disposeLocked();
}

// The caller must hold mu_.
Error Staged::disposeLocked() {
  // Set before the work, so a failed disposal is not tried again by this object; later calls
  // return no error.
  disposed_ = true;
  const std::string sidecar = dir_ + ".lock";
  // Removal comes before the unlock. While the lock is held, a sweep in another process fails to
  // lock the sidecar and leaves the directory alone.
  Error removed = removeAll(dir_);
  Error unlocked = releaseSidecar(lock_);
  if (!removed) {
    unlinkSidecar(logger_, sidecar, "unlinking an import staging sidecar after disposal", "sidecar",
                  sidecar);
    return unlocked;
  }
  // The sidecar stays, so that the sweep of a later start reclaims the directory.
  return base::Join({base::Wrap(removed, "removing import staging directory"), unlocked});
}

Error Staged::Release() {
  std::lock_guard lock(mu_);
  if (disposed_) return {};
  disposed_ = true;
  const std::string sidecar = dir_ + ".lock";
  struct stat st;
  // lstat looks at the path itself, so even a dangling symbolic link counts as still present. The
  // result is 0 when something is there, ENOENT when it was moved away, and any other errno when
  // that could not be determined.
  const int looked = ::lstat(dir_.c_str(), &st) == 0 ? 0 : errno;
  if (looked == ENOENT) {
    Error unlocked = releaseSidecar(lock_);
    unlinkSidecar(logger_, sidecar, "unlinking an import staging sidecar after disposal", "sidecar",
                  sidecar);
    return unlocked;
  }
  // The publisher should have moved it away; in both cases below the sidecar stays.
  Error removed = removeAll(dir_);
  Error unlocked = releaseSidecar(lock_);
  // Set in both remaining cases, so Release reports an error even if the leftover directory is
  // then removed without trouble.
  Error first = looked == 0 ? Error::WithCause(
                                  fmt::format("{}: {}", kErrStagingDirStillPresent.Message(), dir_),
                                  kErrStagingDirStillPresent)
                            : base::Wrap(base::PathError("lstat", dir_, looked),
                                         "checking released import staging directory");
  return base::Join({first, base::Wrap(removed, "removing import staging directory"), unlocked});
}

// --- StagedImport ---

StagedImport::StagedImport(std::shared_ptr<Staged> staged, importstage::Gate gate, Area* area,
                           Plan plan)
    : staged_(std::move(staged)), gate_(std::move(gate)), area_(area), plan_(std::move(plan)) {}

Error StagedImport::Discard() {
  // Takes and releases the area's slot mutex before the staged directory's own mutex is taken. The
  // caller must therefore not hold the slot mutex, which is not recursive.
  area_->forgetClaim(this);
  return staged_->Discard();
}

Error StagedImport::Release() {
  area_->forgetClaim(this);
  return staged_->Release();
}

// --- Area ---

Area::Area(std::string root, std::string working_dir, Options options)
    : root_(std::move(root)),
      working_dir_(std::move(working_dir)),
      root_key_(rootKey(root_)),
      options_(std::move(options)),
      logger_(logging::Default()) {}

Error Area::ensureRoot(const base::Context& ctx) {
  if (Error err = config::ReconcileGitignore(ctx, working_dir_))
    return base::Wrap(err, "reconciling gitignore for import staging");
  if (Error err = base::MkdirAll(root_, 0700))
    return base::Wrap(err, "creating import staging root");
  return {};
}

// The order matters: the root is marked as in use before any sidecar is opened, and the sidecar is
// locked before the directory exists. A directory created first would be skipped by every sweep if
// the process died before making its sidecar.
Result<std::shared_ptr<Staged>> Area::Stage(const base::Context& ctx) {
  const std::string id = options_.mint_id ? options_.mint_id() : mintID();
  if (Error refused = markOwned(root_key_)) return Fail(refused);
  if (Error err = ensureRoot(ctx)) return Fail(err);

  // The time limit covers just the wait for the lock; ensureRoot above runs under the caller's own
  // context.
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, options_.lock_timeout);
  base::ScopeExit release_ctx([&cancel = cancel] { cancel(); });
  const std::string dir = base::JoinPath({root_, id});
  const std::string sidecar = dir + ".lock";
  Result<base::FileLock> lock = base::FileLock::Acquire(lock_ctx, sidecar, options_.lock_interval);
  if (!lock) {
    Error cause = lock.error();
    // The wait gave up without a reason of its own (neither the context nor a system call).
    if (!lock_ctx.Err() && base::Errno(cause) == 0) cause = kErrSidecarLockNotAcquired;
    return Fail(base::Wrap(cause, "locking import staging directory"));
  }
  if (Error err = base::MkdirAll(dir, 0700)) {
    (void)lock->Release();  // the creation failure is what the caller needs to hear
    unlinkSidecar(logger_, sidecar,
                  "unlinking an import staging sidecar after a failed directory creation",
                  "sidecar", sidecar);
    return Fail(base::Wrap(err, "creating import staging directory"));
  }
  // The lock moves into the Staged object, which holds it until disposal or release.
  return std::make_shared<Staged>(id, dir, std::move(*lock), logger_);
}

Error Area::Promote(std::shared_ptr<Staged> staged, Gate gate, const Plan& plan) {
  // Comes before the import is visible in the slot, so a later Reclaim by the intake cannot remove
  // a directory that is now current.
  staged->Retain();
  auto imported = std::make_shared<StagedImport>(std::move(staged), std::move(gate), this, plan);
  std::shared_ptr<StagedImport> displaced;
  {
    std::lock_guard lock(slot_mu_);
    // The old import is swapped out under the mutex and discarded after it is released, because
    // Discard locks the same mutex again through forgetClaim.
    displaced = std::exchange(current_, std::move(imported));
  }
  if (!displaced) return {};
  if (Error err = displaced->Discard()) return wrapBoth(kErrDisplacedNotDisposed, err);
  return {};
}

// Returns copies, so later edits do not show in a snapshot. The gate copy still shares the
// manifest and review, which are const.
Result<PlanSnapshot> Area::Snapshot(const std::string& id) const {
  std::lock_guard lock(slot_mu_);
  if (!current_ || current_->ID() != id) return Fail(kErrNotStaged);
  return PlanSnapshot{current_->gate_, current_->plan_};
}

Error Area::WithPlan(const std::string& id, const PlanMutator& mutate) {
  std::lock_guard lock(slot_mu_);
  // A claimed import has left the slot, so its plan can no longer be edited here.
  if (!current_ || current_->ID() != id) return kErrNotStaged;
  mutate(current_->plan_);
  return {};
}

// Empties the slot but records the claim, so a newer upload can become current without discarding
// the import being published, and Cancel can still find it.
Result<Claimed> Area::Claim(const std::string& id) {
  std::lock_guard lock(slot_mu_);
  if (!current_ || current_->ID() != id) return Fail(kErrNotStaged);
  std::shared_ptr<StagedImport> imported = std::move(current_);
  current_.reset();
  claims_[id] = ClaimedImport{imported, false};
  // Copied while the mutex is held and before the pointer is moved into the result; the publisher
  // works on this copy.
  Plan plan = imported->plan_;
  return Claimed{std::move(imported), std::move(plan)};
}

// Takes the import back only if the slot is empty and no cancel arrived during the claim. If A is
// claimed and B is promoted meanwhile, PutBack(A) leaves B current and discards A.
PutBackResult Area::PutBack(const std::shared_ptr<StagedImport>& imported) {
  bool taken_back = false;
  {
    std::lock_guard lock(slot_mu_);
    bool cancelled = false;
    auto claim = claims_.find(imported->ID());
    // The pointer is compared as well as the id, so a claim held by a different import with the
    // same id is left in place.
    if (claim != claims_.end() && claim->second.imported == imported) {
      cancelled = claim->second.cancelled;
      claims_.erase(claim);
    }
    if (!current_ && !cancelled) {
      current_ = imported;
      taken_back = true;
    }
  }
  if (taken_back) return {true, {}};
  // Goes straight to the staged directory, since the claim was already erased above.
  return {false, imported->staged_->Discard()};
}

Error Area::Cancel(const std::string& id) {
  std::shared_ptr<StagedImport> taken;
  {
    std::lock_guard lock(slot_mu_);
    if (current_ && current_->ID() == id) {
      taken = std::move(current_);
      current_.reset();
    } else if (auto claim = claims_.find(id); claim != claims_.end()) {
      // Takes effect if the publication fails to start and the import comes back.
      claim->second.cancelled = true;
    }
  }
  // A claimed import gives this answer too, although its cancellation has been recorded.
  if (!taken) return kErrNotStaged;
  if (Error err = taken->Discard()) return wrapBoth(kErrCancelledNotDisposed, err);
  return {};
}

Error Area::DiscardStaged() {
  std::shared_ptr<StagedImport> taken;
  {
    std::lock_guard lock(slot_mu_);
    taken = std::move(current_);
    current_.reset();
  }
  if (!taken) return {};
  return taken->Discard();
}

void Area::forgetClaim(const StagedImport* imported) {
  std::lock_guard lock(slot_mu_);
  auto claim = claims_.find(imported->ID());
  if (claim != claims_.end() && claim->second.imported.get() == imported) claims_.erase(claim);
}

void Area::Sweep(const logging::Logger& logger) {
  beginSweep(root_key_);
  // Runs on every return below, so a missing or unreadable root also counts as swept.
  base::ScopeExit end([this] { endSweep(root_key_); });

  DIR* dir = ::opendir(root_.c_str());
  if (!dir) {
    // A missing root means there is nothing to reclaim, so it passes without a warning.
    if (errno != ENOENT)
      logger.Warn("scanning import staging root", logging::String("root", root_),
                  logging::Err(base::PathError("open", root_, errno)));
    return;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared again after each examined entry because fstatat may have set it.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Only real directories: a symbolic link is never followed into.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      names.emplace_back(name);
    errno = 0;
  }
  // Saved at once, since closedir may overwrite errno.
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) {
    logger.Warn("scanning import staging root", logging::String("root", root_),
                logging::Err(base::PathError("readdirent", root_, read_errno)));
    return;
  }
  std::sort(names.begin(), names.end());
  // Removal starts once the listing is complete and closed, so the root is not changed while it is
  // being read. A failed listing reclaims nothing.
  for (const std::string& name : names) reclaimIfDead(logger, name);
}

void Area::reclaimIfDead(const logging::Logger& logger, const std::string& name) {
  const std::string dir = base::JoinPath({root_, name});
  const std::string sidecar = dir + ".lock";
  // A missing or unopenable sidecar, or one a live process holds: not ours to touch.
  Result<base::FileLock> lock = base::FileLock::TryLockExisting(sidecar);
  if (!lock) return;
  // Done while holding the lock, so two processes sweeping the same root do not both remove this
  // directory.
  Error removed = removeAll(dir);
  if (removed)
    logger.Warn("reclaiming orphaned import staging directory", logging::String("dir", name),
                logging::Err(removed));
  if (Error unlocked = lock->Release())
    logger.Warn("releasing an import staging sidecar after a reclaim", logging::String("dir", name),
                logging::Err(unlocked));
  if (removed) return;  // the sidecar stays for a later sweep
  unlinkSidecar(logger, sidecar, "unlinking an import staging sidecar after a reclaim", "dir",
                name);
}

ProvidedArea ProvideArea(const base::Context& ctx, std::string root, std::string working_dir,
                         const logging::Logger& logger, AreaOptions options) {
  (void)ctx;  // the sweep touches only local files and never waits
  ProvidedArea provided;
  provided.area =
      std::make_unique<Area>(std::move(root), std::move(working_dir), std::move(options));
  logging::Logger component = logger.Component("import-staging");
  provided.area->SetLogger(component);
  // Runs before the area is handed out, so no caller can stage through it ahead of the sweep.
  provided.area->Sweep(component);
  // The cleanup keeps a plain pointer, so it must run before the area is destroyed. Moving the
  // ProvidedArea is fine, because the area itself stays at the same heap address.
  Area* area = provided.area.get();
  provided.cleanup = [area, component] {
    if (Error err = area->DiscardStaged())
      component.Warn("discarding the staged import at shutdown", logging::Err(err));
  };
  return provided;
}

}  // namespace qov::dashboard::importstage
