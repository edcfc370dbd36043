// The back half of the import flow: completion, which publishes the current staged
// import under its plan, and cancellation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "base/rooted_dir.h"
#include "base/scope_exit.h"
#include "dashboard/artifact/archive.h"
#include "dashboard/import.h"
#include "dashboard/import_flow.h"
#include "dashboard/service.h"
#include "telemetry/uuid.h"

namespace qov::dashboard {

using base::Quote;

// Each of these four is the sentinel matched by a typed error made below, and that error's Message
// starts with the sentinel's text, so rewording one changes both.
const Error kErrReplaceTargetChanged =
    Error::New("the dashboard this import would replace has changed");
const Error kErrImportCrossDevice =
    Error::New("the import staging area and the dashboards directory are on different drives");
const Error kErrImportWriteFailed = Error::New("the imported dashboard could not be written");
const Error kErrImportWriteNotStarted = Error::New("the dashboard write could not be started");

std::string ReplaceTargetChangedError::Message() const {
  return fmt::format("{}: {}", kErrReplaceTargetChanged.Message(), Quote(dashboard));
}
std::string ImportPublishCrossDeviceError::Message() const {
  return fmt::format("{}: {} and {}", kErrImportCrossDevice.Message(), Quote(staging_root),
                     Quote(dashboard_dir));
}
std::string ImportWriteFailedError::Message() const {
  return fmt::format("{}: {}", kErrImportWriteFailed.Message(), Quote(dashboard));
}
std::string ImportWriteTimeoutError::Message() const {
  return fmt::format("{}: {}", kErrImportWriteNotStarted.Message(), Quote(import_id));
}
// The text comes from the staging area's own refusal, so a caller sees the same wording as for an
// import that was never staged.
std::string ImportPutBackLostError::Message() const {
  return fmt::format("{}: {}", importstage::kErrNotStaged.Message(), Quote(import_id));
}

namespace {

// Name of the uploaded archive inside the staged directory. Publishing renames that directory as a
// whole, so the archive has to be removed first or it would travel into the dashboard.
constexpr std::string_view kArtifactFile = ".artifact.zip";

bool isNotExist(const Error& err) { return base::Errno(err) == ENOENT; }

// The typed error carries the cause so that disposeCompleted can find it with base::As and log it,
// while the message names only the dashboard.
Error writeFailed(const std::string& dashboard, Error cause) {
  return Error::Typed(ImportWriteFailedError{dashboard, std::move(cause)}, kErrImportWriteFailed);
}

// An ImportWriteFailedError whose cause is "<step>: <err>".
Error importWriteFailure(const std::string& dashboard, std::string_view step, Error err) {
  return writeFailed(dashboard, base::Wrap(std::move(err), step));
}

// Used when the target directory is missing and also when its dashboard.json is missing: either
// way there is no dashboard left to replace.
Error replaceTargetGone(const std::string& target) {
  return Error::Typed(
      ReplaceTargetChangedError{
          target, fmt::format("The dashboard {} this import would replace is no longer in this "
                              "project, so nothing was written.",
                              Quote(target))},
      kErrReplaceTargetChanged);
}

// Used when the target's dashboard.json cannot be parsed, has no id, or has another id than the
// import was matched on.
Error replaceTargetReidentified(const std::string& target) {
  return Error::Typed(
      ReplaceTargetChangedError{
          target, fmt::format("The dashboard {} this import would replace no longer carries the "
                              "identity it was matched on, so nothing was written.",
                              Quote(target))},
      kErrReplaceTargetChanged);
}

// Reads a file to its end in pieces of up to 8192 bytes, opening it relative to an already opened
// directory. With full reads, 20000 bytes arrive as 8192, 8192 and 3616, and the following
// zero-length read ends the loop.
Result<std::string> readThrough(const base::RootedDir& root, std::string_view rel) {
  Result<base::UniqueFd> fd = root.OpenRead(rel);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so retrying neither loses nor
      // repeats bytes.
      if (errno == EINTR) continue;
      return Fail(base::PathError("read", root.Path() + "/" + std::string(rel), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The errno values with which renaming a directory reports a taken destination: EEXIST or
// ENOTEMPTY for a directory with content, ENOTDIR for something that is not a directory.
bool occupied(const Error& err) {
  const int code = base::Errno(err);
  return code == EEXIST || code == ENOTDIR || code == ENOTEMPTY;
}

}  // namespace

// --- revalidation ------------------------------------------------------------------------

Result<std::optional<base::RootedDir>> importFlow::revalidateLocked(Service& svc,
                                                                    const importstage::Gate& gate,
                                                                    const importstage::Plan& plan) {
  // The name is checked before anything else because it is turned into a path just below and again
  // in publishLocked.
  if (Error err = validateSlug(plan.name)) return Fail(err);
  static const artifact::Manifest kNone;
  // An empty manifest stands in when the gate holds none. A non-empty result is the requirement
  // that still lacks a binding, and it is quoted in the refusal.
  std::string unbound =
      importstage::UnboundCustomRequirement(gate.manifest ? *gate.manifest : kNone, plan.bindings);
  if (!unbound.empty())
    return Fail(Error::WithCause(
        fmt::format("{}: {}", importstage::kErrCustomUnbound.Message(), Quote(unbound)),
        importstage::kErrCustomUnbound));

  // A plan without a target needs a free name. lstat does not follow links, so even a dangling
  // symlink counts as taken. ENOENT alone means free; another errno, such as EACCES, leaves the
  // question open and fails the import. The empty optional returned here is what tells
  // publishLocked that nothing is to be replaced.
  if (!plan.replace_target) {
    struct stat st;
    const std::string path = svc.DashboardDir(plan.name);
    if (::lstat(path.c_str(), &st) == 0)
      return Fail(Error::WithCause(
          fmt::format("{}: {}", kErrAlreadyExists.Message(), Quote(plan.name)), kErrAlreadyExists));
    if (errno != ENOENT)
      return Fail(importWriteFailure(plan.name,
                                     "checking whether the imported dashboard's name is free",
                                     base::PathError("lstat", path, errno)));
    return std::optional<base::RootedDir>();
  }

  const std::string& target = *plan.replace_target;
  // publishLocked derives both the directory it sets aside and the one it publishes to from
  // plan.name. A plan named "sales-2" with target "sales" would therefore act on the wrong
  // directory, and is refused here.
  if (plan.name != target)
    return Fail(
        Error::WithCause(fmt::format("{}: the import would publish as {} and delete {}",
                                     kErrValidation.Message(), Quote(plan.name), Quote(target)),
                         kErrValidation));
  // The dashboards directory is held open just long enough to open the target inside it. The
  // resulting pin outlives this method: removeSetAside later empties the replaced dashboard
  // through it, after the directory has been renamed.
  Result<base::RootedDir> dashboards = base::RootedDir::Open(svc.dashboardsDir());
  Result<base::RootedDir> pin =
      dashboards ? dashboards->OpenDir(target) : Result<base::RootedDir>(Fail(dashboards.error()));
  if (dashboards) (void)dashboards->Close();
  if (!pin) {
    // A failure to open the dashboards directory arrives here too, so ENOENT from either open is
    // reported as a vanished target. Other errors are write failures with the cause attached.
    if (isNotExist(pin.error())) return Fail(replaceTargetGone(target));
    return Fail(importWriteFailure(plan.name, "pinning the replace target", pin.error()));
  }
  Result<std::string> bytes = readThrough(*pin, kMetadataFile);
  if (!bytes) {
    (void)pin->Close();
    if (isNotExist(bytes.error())) return Fail(replaceTargetGone(target));
    return Fail(importWriteFailure(
        plan.name, "reading `dashboard.json` in the dashboard this import would replace",
        bytes.error()));
  }
  // The name alone does not prove that this is still the dashboard the import was matched on, so
  // the id on disk must equal the gate's. If the file now holds "b2" and the gate holds "a1", the
  // plan is refused before anything is written.
  Result<Metadata> md = parseMetadata(*bytes);
  if (!md || md->id.empty() || md->id != gate.id) {
    (void)pin->Close();
    return Fail(replaceTargetReidentified(target));
  }
  // Ownership of the open pin moves to the caller, which has to close it.
  return std::optional<base::RootedDir>(std::move(*pin));
}

// --- content ---------------------------------------------------------------------------

Error importFlow::writeContentLocked(Service& svc, const std::string& staged_dir,
                                     const importstage::Plan& plan) {
  const std::string& name = plan.name;
  {
    Result<base::RootedDir> root = base::RootedDir::Open(staged_dir);
    if (!root) return importWriteFailure(name, "opening the staged artifact", root.error());
    Result<base::UniqueFd> fd = root->OpenRead(kArtifactFile);
    if (!fd) {
      (void)root->Close();
      return importWriteFailure(name, "opening the staged artifact", fd.error());
    }
    // A zip keeps its central directory at the end of the file, so the reader needs the exact size
    // to find it.
    struct stat st;
    if (::fstat(fd->Get(), &st) != 0) {
      // The errno is captured before Close, which may overwrite it.
      Error err = base::FromErrno(errno);
      (void)root->Close();
      return importWriteFailure(name, "measuring the staged artifact", err);
    }
    artifact::FdRandomAccess file(fd->Get());
    Result<std::shared_ptr<artifact::Archive>> archive = artifact::OpenArchive(file, st.st_size);
    if (!archive) {
      (void)root->Close();
      return importWriteFailure(name, "reading the staged artifact", archive.error());
    }
    // Extraction goes into the same directory that holds the archive, so the later rename moves
    // finished content and copies nothing.
    if (Error err = (*archive)->Extract(staged_dir)) {
      (void)root->Close();
      return importWriteFailure(name, "extracting the staged artifact", err);
    }
    // The order matters: the archive reads through the descriptor and is dropped first, then the
    // descriptor is closed, and only then is the file removed.
    archive->reset();
    // Release takes the number away from the UniqueFd, so its destructor cannot close it a second
    // time, and the explicit close lets a failure be reported.
    int raw = fd->Release();
    if (::close(raw) != 0) {
      Error err = base::FromErrno(errno);
      (void)root->Close();
      return importWriteFailure(name, "closing the staged artifact", err);
    }
    Error removed = root->Remove(kArtifactFile);
    (void)root->Close();
    if (removed)
      return importWriteFailure(name, "removing the staged artifact before the publish", removed);
  }

  // The manifest is taken from the extracted files, not from the gate's copy, so the fields kept
  // below are those of the content being published.
  Result<std::string> bytes = readManifest(staged_dir);
  Result<Metadata> md = bytes ? parseMetadata(*bytes) : Result<Metadata>(Fail(bytes.error()));
  if (!md) return importWriteFailure(name, "reading the extracted manifest", md.error());
  md->name = name;
  // Without mint_id the dashboard keeps the id it carries in the artifact.
  if (plan.mint_id) md->id = telemetry::NewRandomUuid().String();
  // Each requirement is rebuilt with just its note and, where needed, its binding; its other
  // fields are dropped. "db" bound to "warehouse" gets binds_to "warehouse", while "db" bound to
  // "db", to an empty alias or to nothing leaves binds_to unset, since the local name already says
  // it.
  if (md->requirements) {
    Requirements rewritten;
    for (const auto& [local, req] : *md->requirements) {
      Requirement entry;
      entry.note = req.note;
      if (plan.bindings)
        if (auto it = plan.bindings->find(local);
            it != plan.bindings->end() && !it->second.empty() && it->second != local)
          entry.binds_to = it->second;
      rewritten[local] = std::move(entry);
    }
    md->requirements = std::move(rewritten);
  }
  // Migration comes after the edits above, so the name, id and bindings are written in the target
  // schema version as well.
  Metadata record = MigrateMetadataForward(*md, svc.opts_.import.schema_target);
  const std::string text = renderMetadata(record);

  const std::string path = base::JoinPath({staged_dir, kMetadataFile});
  // O_TRUNC drops the extracted text, which may be longer than the new one. O_NOFOLLOW makes the
  // open fail if the path ends in a symlink, so the write cannot land in another file. The mode
  // applies only when the file is created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return importWriteFailure(name, "storing the imported dashboard's manifest",
                              base::PathError("open", path, errno));
  base::UniqueFd owned(fd);
  size_t off = 0;
  // write may accept fewer bytes than offered. If 4096 of 5000 are taken, the next round starts at
  // offset 4096 with 904 left.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return importWriteFailure(name, "storing the imported dashboard's manifest",
                                base::PathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so a failing close counts as a
  // failed store.
  if (::close(owned.Release()) != 0)
    return importWriteFailure(name, "storing the imported dashboard's manifest",
                              base::PathError("close", path, errno));
  return {};
}

// --- publication --------------------------------------------------------------------------

void importFlow::removeSetAside(Service& svc, base::RootedDir& pin, const std::string& aside) {
  // dashboard.json goes first, so a removal that stops half-way leaves a directory that
  // no listing takes for a dashboard.
  Error err = pin.RemoveAll(kMetadataFile);
  // Each step runs only while no error has occurred, and the first error is the one kept. The pin
  // is closed in either case.
  if (!err) {
    Result<std::vector<base::RootedDir::DirEntry>> entries = pin.List("");
    if (!entries) err = entries.error();
    for (size_t i = 0; !err && entries && i < entries->size(); ++i)
      err = pin.RemoveAll((*entries)[i].name);
  }
  if (Error closed = pin.Close(); !err) err = closed;
  // ENOENT is accepted because the directory being gone is the goal.
  if (!err && ::rmdir(aside.c_str()) != 0 && errno != ENOENT)
    err = base::PathError("rmdir", aside, errno);
  // The imported dashboard is already in place, so a failed removal is logged and not returned.
  // What remains keeps its set-aside name, by which recoverSetAside can find it at a later start.
  if (err)
    svc.opts_.logger.Warn("failed to remove the replaced dashboard after the import took its place",
                          logging::Err(err), logging::String("dir", aside));
}

namespace {
constexpr std::string_view kSetAsideInfix = ".replaced-";
// setAsideOwner cuts exactly this many characters off the end. Import ids of another length would
// no longer be recognised, and their set-asides would stay behind.
constexpr size_t kImportIDLength = 32;
}  // namespace

// "sales" becomes ".sales.replaced-" followed by the import id. setAsideOwner is the inverse, so
// the two must change together.
std::string importFlow::setAsideName(std::string_view name, std::string_view import_id) {
  return fmt::format(".{}{}{}", name, kSetAsideInfix, import_id);
}

// Returns the dashboard name inside a set-aside name, or an empty string for any other entry. It
// works from the end, where the lengths are fixed. For "sales" the entry has 1 + 5 + 10 + 32 = 48
// characters: cutting the dot and the id leaves the 15 of "sales.replaced-", and cutting the infix
// leaves "sales".
std::string importFlow::setAsideOwner(std::string_view entry) {
  if (!entry.starts_with('.') || entry.size() < 1 + kSetAsideInfix.size() + kImportIDLength)
    return "";
  const std::string_view id = entry.substr(entry.size() - kImportIDLength);
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  std::string_view rest = entry.substr(1, entry.size() - 1 - kImportIDLength);
  if (!rest.ends_with(kSetAsideInfix)) return "";
  rest.remove_suffix(kSetAsideInfix.size());
  // The caller builds a path from the result, so a remainder that is not a valid dashboard name is
  // treated as a foreign entry.
  if (validateSlug(rest)) return "";
  return std::string(rest);
}

// A replace that stopped between its two renames (the process was killed) leaves the
// replaced dashboard under its set-aside name, which no listing shows and no operation
// takes. Run once at start, inside the dashboards section so that no live publish of
// another process is between its renames: a set-aside whose name is free again is put
// back, one whose name holds the import that replaced it is removed.
void importFlow::recoverSetAside(Service& svc, const base::Context& ctx) {
  const ServiceOptions& o = svc.opts_;
  // Without a dashboards directory nothing can be set aside, so the section is not entered at all.
  if (svc.dashboardsDirAbsent()) return;
  Error err = svc.withSection(ctx, [&]() -> Error {
    Result<std::vector<DirEntry>> entries = o.dir_reader(o.dashboards_dir);
    if (!entries) return base::Wrap(entries.error(), "reading dashboards directory");
    for (const DirEntry& e : *entries) {
      if (e.type != DirEntry::Type::kDir) continue;
      const std::string name = setAsideOwner(e.name);
      if (name.empty()) continue;
      const std::string aside = base::JoinPath({o.dashboards_dir, e.name});
      const std::string target = svc.DashboardDir(name);
      struct stat st;
      // errno is consulted only after a failed lstat. ENOENT then means the name is free, and any
      // other value leaves the entry untouched.
      const bool present = ::lstat(target.c_str(), &st) == 0;
      if (!present && errno != ENOENT) {
        // Neither put back nor removed while it is unknown whether the replacement is in.
        o.logger.Warn("failed to check on a dashboard an interrupted import had set aside",
                      logging::Err(base::PathError("lstat", target, errno)),
                      logging::String("dashboard", name), logging::String("dir", e.name));
        continue;
      }
      if (!present) {
        // If the rename fails, the directory stays under its set-aside name and a later start can
        // try again.
        if (Error back = o.rename_path(ctx, aside, target)) {
          o.logger.Warn("failed to put back a dashboard an interrupted import had set aside",
                        logging::Err(back), logging::String("dashboard", name),
                        logging::String("dir", e.name));
          continue;
        }
        o.logger.Warn("put back a dashboard an interrupted import had set aside",
                      logging::String("dashboard", name), logging::String("dir", e.name));
        // The rename is durable only once the directory itself is synced. The dashboard is already
        // back by then, so a failed sync is just logged.
        if (Error synced = o.fsync_dir(o.dashboards_dir))
          o.logger.Warn("failed to persist a put-back dashboard's directory entry",
                        logging::Err(synced), logging::String("dashboard", name));
        continue;
      }
      // Here the directory is opened under its set-aside name, whereas publishLocked passes a pin
      // that was opened before the rename.
      Result<base::RootedDir> pin = base::RootedDir::Open(aside);
      if (!pin) {
        o.logger.Warn("failed to remove a dashboard an interrupted import had replaced",
                      logging::Err(pin.error()), logging::String("dashboard", name),
                      logging::String("dir", e.name));
        continue;
      }
      o.logger.Warn("removing a dashboard an interrupted import had replaced",
                    logging::String("dashboard", name), logging::String("dir", e.name));
      removeSetAside(svc, *pin, aside);
    }
    // Trouble with a single entry is logged and skipped above, so the error seen below means that
    // the section could not be entered or the directory could not be read.
    return {};
  });
  if (err)
    o.logger.Warn("failed to look for dashboards an interrupted import had set aside",
                  logging::Err(err));
}

void RecoverInterruptedReplace(Service& svc, const base::Context& ctx) {
  importFlow::recoverSetAside(svc, ctx);
}

// Moves the prepared staged directory to its final name, with the dashboards section held and the
// content already written. An empty pin means one rename onto a free name; a set pin means setting
// the old dashboard aside, moving the new one in and then removing the old one.
Error importFlow::publishLocked(Service& svc, const base::Context& ctx,
                                const std::string& import_id, const std::string& staged_dir,
                                std::optional<base::RootedDir>& pin,
                                const importstage::Plan& plan) {
  const ServiceOptions& o = svc.opts_;
  const std::string& name = plan.name;
  // A first import may find no dashboards directory yet, and the rename needs its parent to exist.
  if (Error err = base::MkdirAll(o.dashboards_dir, 0750))
    return importWriteFailure(name, "creating the dashboards directory", err);
  const std::string target = svc.DashboardDir(name);
  auto crossDevice = [&] {
    const std::string root = base::DirName(staged_dir);
    return Error::Typed(
        ImportPublishCrossDeviceError{
            root, o.dashboards_dir,
            fmt::format("{} and {} are on different drives, so the imported dashboard could not "
                        "be moved into place. Put the project's cache directory on the same drive "
                        "as the project, then import the export file again.",
                        Quote(root), Quote(o.dashboards_dir))},
        kErrImportCrossDevice);
  };

  if (!pin) {
    if (Error err = o.rename_path(ctx, staged_dir, target)) {
      // rename cannot cross file systems and answers EXDEV, which gets its own error because the
      // message can tell the user what to move.
      if (base::Errno(err) == EXDEV) return crossDevice();
      // The name was free at revalidation, so an occupied destination means something took it
      // since, and the caller gets the same refusal as there. With a cancelled context the error
      // is reported as a write failure instead.
      if (occupied(err) && !ctx.Err())
        return Error::WithCause(fmt::format("{}: {}", kErrAlreadyExists.Message(), Quote(name)),
                                kErrAlreadyExists);
      return importWriteFailure(name, "publishing the imported dashboard", err);
    }
  } else {
    // The replaced dashboard is moved aside, never emptied in place: until the imported
    // one is in, a failure can put it back whole. From the first move on, the caller's
    // cancellation no longer applies.
    const base::Context steady = base::WithoutCancel(ctx);
    // The set-aside sits next to the target, so moving it there and back stays within one
    // directory. The import id keeps set-asides of different imports apart.
    const std::string aside = base::JoinPath({o.dashboards_dir, setAsideName(name, import_id)});
    // A failure at this point has moved nothing, so there is nothing to undo.
    if (Error err = o.rename_path(steady, target, aside))
      return importWriteFailure(name, "setting the replaced dashboard aside", err);
    if (Error err = o.rename_path(steady, staged_dir, target)) {
      // If the old dashboard cannot be put back either, both errors are kept and its location is
      // logged. It stays whole under the set-aside name, and recoverSetAside puts it back at a
      // start that finds the name free.
      if (Error back = o.rename_path(steady, aside, target)) {
        o.logger.Error("failed to put the replaced dashboard back after a refused publish",
                       logging::Err(back), logging::String("dashboard", name),
                       logging::String("dir", aside));
        return importWriteFailure(
            name, "publishing the imported dashboard",
            Error::WithCauses(fmt::format("{}; putting the replaced dashboard back from {}: {}",
                                          err.Message(), Quote(aside), back.Message()),
                              {err, back}));
      }
      // Checked after the put-back, so even a cross-device refusal leaves the old dashboard under
      // its own name.
      if (base::Errno(err) == EXDEV) return crossDevice();
      return importWriteFailure(name, "publishing the imported dashboard", err);
    }
    removeSetAside(svc, *pin, aside);
  }
  if (Error err = o.fsync_dir(o.dashboards_dir))
    return importWriteFailure(name, "persisting the published dashboard's directory entry", err);
  return {};
}

// The order keeps refusals cheap: revalidation only reads, the content is written inside the
// staged directory, and publishLocked is the first step to change the dashboards directory.
Error importFlow::completeLocked(Service& svc, const base::Context& ctx,
                                 importstage::StagedImport& imported,
                                 const importstage::Plan& plan) {
  Result<std::optional<base::RootedDir>> pin = revalidateLocked(svc, imported.Gate(), plan);
  if (!pin) return pin.error();
  // The pin has two layers: the Result tells whether the plan still holds, and the optional inside
  // is empty when nothing is replaced. The guard also covers the early returns below.
  base::ScopeExit close_pin([&] {
    if (*pin) (void)(*pin)->Close();
  });
  if (Error err = writeContentLocked(svc, imported.Dir(), plan)) return err;
  if (Error err = publishLocked(svc, ctx, imported.ID(), imported.Dir(), *pin, plan)) return err;
  // A replace keeps the name, so a thumbnail stored under it would still show the old dashboard.
  if (plan.replace_target) svc.removeThumbnail(plan.name);
  return {};
}

// --- disposal -------------------------------------------------------------------------------

Result<std::string> importFlow::disposeCompleted(
    Service& svc, const std::shared_ptr<importstage::StagedImport>& imp,
    const importstage::Plan& plan, const Error& result) {
  const logging::Logger& log = svc.opts_.logger;
  if (result) {
    // Only a write failure hides its cause from its own text, so that cause is logged here.
    // Refusals such as a changed target already say everything in their message.
    if (const auto* failed = base::As<ImportWriteFailedError>(result); failed && failed->cause)
      log.Warn("import completion failed inside the dashboard write section",
               logging::Err(failed->cause), logging::String("dashboard", failed->dashboard),
               logging::String("import", imp->ID()));
    // A failed cleanup is logged and does not displace the error that made the completion fail.
    if (Error err = imp->Discard())
      log.Warn("failed to remove the claimed import staging directory after a failed publish",
               logging::Err(err), logging::String("import", imp->ID()),
               logging::String("dir", imp->Dir()));
    return Fail(result);
  }
  // After a successful publish the staged directory has been renamed away, so the import is
  // released, not discarded.
  if (Error err = imp->Release())
    log.Warn("failed to release the claimed import staging sidecar after a successful publish",
             logging::Err(err), logging::String("import", imp->ID()),
             logging::String("dir", imp->Dir()));
  return plan.name;
}

// Handles a claimed import whose write section was never entered. If the area takes it back as
// current, the user can retry under the same id; otherwise the import is gone, and the error joins
// the section's failure with that of the disposal.
Error importFlow::putBackRefused(Service& svc,
                                 const std::shared_ptr<importstage::StagedImport>& imp,
                                 const Error& section_err) {
  importstage::PutBackResult back = svc.opts_.import.area->PutBack(imp);
  if (back.current)
    return Error::Typed(ImportWriteTimeoutError{imp->ID(), section_err}, kErrImportWriteNotStarted);
  if (back.disposal)
    svc.opts_.logger.Warn("disposing the staged import that lost its put-back",
                          logging::String("import_id", imp->ID()), logging::Err(back.disposal));
  return Error::Typed(ImportPutBackLostError{imp->ID(), base::Join({section_err, back.disposal})},
                      importstage::kErrNotStaged);
}

Result<std::string> Service::CompleteImport(const base::Context& ctx, const std::string& id) {
  if (!opts_.import.area) return Fail(importstage::kErrNotStaged);
  // Claiming takes the import out of the area, so each path from here has to settle it: an
  // exception discards it, disposeCompleted handles it once the section was entered, and
  // putBackRefused returns it otherwise.
  Result<importstage::Claimed> claimed = opts_.import.area->Claim(id);
  if (!claimed) return Fail(claimed.error());
  // An error alone does not tell whether the section was refused or its body failed. The flag
  // does, and it decides whether the staged files may have been altered or can still be put back.
  bool entered = false;
  Error result;
  try {
    result = withWriteSection(ctx, [&]() -> Error {
      entered = true;
      return importFlow::completeLocked(*this, ctx, *claimed->imported, claimed->plan);
    });
  } catch (...) {
    (void)claimed->imported->Discard();
    throw;
  }
  if (entered) return importFlow::disposeCompleted(*this, claimed->imported, claimed->plan, result);
  return Fail(importFlow::putBackRefused(*this, claimed->imported, result));
}

Error Service::Cancel(const std::string& id) {
  if (!opts_.import.area) return importstage::kErrNotStaged;
  Error err = opts_.import.area->Cancel(id);
  // The import is already cancelled and only its files are left over, so the caller gets success
  // and the leftover is logged.
  if (base::Is(err, importstage::kErrCancelledNotDisposed)) {
    opts_.logger.Warn("disposing the cancelled staged import", logging::Err(err));
    return {};
  }
  return err;
}

}  // namespace qov::dashboard
