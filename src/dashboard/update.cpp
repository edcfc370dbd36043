// The two updates of an existing dashboard's dashboard.json.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "dashboard/service.h"
#include "telemetry/uuid.h"

namespace qov::dashboard {

namespace {

// Puts the quoted name after the sentinel's text, as in: dashboard not found: "zz". The sentinel
// stays the cause, so base::Is still matches it.
Error named(const Error& sentinel, std::string_view name) {
  return Error::WithCause(sentinel.Message() + ": " + base::Quote(name), sentinel);
}

Error invalidEntry(std::string text) {
  return Error::WithCause(kErrValidation.Message() + ": " + text, kErrValidation);
}

// Tests presence, not content: an empty string or empty list that is present overwrites the stored
// value.
void applyMetadataFields(Metadata& md, const MetadataUpdate& u) {
  if (u.title) md.title = *u.title;
  if (u.description) md.description = *u.description;
  if (u.type) md.type = base::ToLowerAscii(*u.type);
  if (u.tags) md.tags = *u.tags;
}

// Applies the metadata fields and the entry; nothing is applied when the entry is bad.
Error applyMetadataLocked(Metadata& md, const DashboardUpdate& u) {
  // Checked before the first assignment, so a refused entry leaves md as it was.
  if (u.entry)
    if (Error err = validateEntry(*u.entry)) return err;
  applyMetadataFields(md, u);
  if (u.entry) md.entry = *u.entry;
  return {};
}

// Collects every undeclared key instead of stopping at the first, so the caller can correct them
// in one go. With no declaration at all, each given key is unknown. The current names are not
// sorted here; they come in the iteration order of Requirements.
template <class Map>
Error checkDeclaredKeys(std::string_view param, const std::optional<Requirements>& declaration,
                        const Map& given) {
  std::vector<std::string> unknown;
  for (const auto& [key, value] : given)
    if (!declaration || !declaration->contains(key)) unknown.push_back(key);
  if (unknown.empty()) return {};
  std::sort(unknown.begin(), unknown.end());
  std::vector<std::string> current;
  if (declaration)
    for (const auto& [key, req] : *declaration) current.push_back(key);
  UndeclaredKeysError refusal{
      .param = std::string(param), .unknown = std::move(unknown), .current = std::move(current)};
  return Error::Typed(std::move(refusal), kErrValidation);
}

// Runs both checks before either loop, so a bad binding cannot leave the notes half applied. Notes
// are checked first, so when both maps are wrong only the notes are reported.
Error applyEntryFieldsLocked(Metadata& md, const DashboardUpdate& u) {
  if (Error err = checkDeclaredKeys("notes", md.requirements, u.notes)) return err;
  if (Error err = checkDeclaredKeys("bindings", md.requirements, u.bindings)) return err;
  for (const auto& [local, text] : u.notes) {
    // The checks above proved that the declaration exists and holds this key, so the dereference
    // is valid and operator[] inserts nothing.
    Requirement& req = (*md.requirements)[local];
    if (text.empty())
      req.note.reset();
    else
      req.note = text;
  }
  for (const auto& [local, alias] : u.bindings) {
    Requirement& req = (*md.requirements)[local];
    // Binding a name to itself is the default, so it is not stored.
    if (alias.empty() || alias == local)
      req.binds_to.reset();
    else
      req.binds_to = alias;
  }
  return {};
}

// Changes only the manifest in memory; the upgrade takes effect when UpdateDashboard writes it. A
// present id is kept and reported, while a newly made one leaves preserved_id empty.
UpdateResult upgradeManifestLocked(Metadata& md) {
  UpdateResult result{.upgraded = true, .preserved_id = {}};
  md.schema_version = std::string(kCurrentSchemaVersion);
  if (!md.id.empty())
    result.preserved_id = md.id;
  else
    md.id = telemetry::NewRandomUuid().String();
  return result;
}

}  // namespace

Error validateEntry(std::string_view entry) {
  if (entry.empty()) return invalidEntry("entry must not be empty");
  if (entry.find('/') != std::string_view::npos || entry.find('\\') != std::string_view::npos ||
      base::BaseName(entry) != entry || entry == "." || entry == "..")
    return invalidEntry(fmt::format(
        "entry {} must be a filename in the dashboard directory, with no path separators",
        base::Quote(entry)));
  if (!entry.ends_with(".jsx"))
    return invalidEntry(fmt::format("entry {} must be a .jsx file", base::Quote(entry)));
  return {};
}

// Never looks at schema_version, so a pre-manifest dashboard can be retitled here without being
// upgraded.
Error Service::UpdateMetadata(const base::Context& ctx, std::string_view name,
                              const MetadataUpdate& update) {
  if (Error err = validateSlug(name)) return err;
  return withWriteSection(ctx, [&]() -> Error {
    const std::string dir = DashboardDir(name);
    struct stat st;
    // Tells a missing directory, which is "not found", from a directory without dashboard.json,
    // which fails in LoadMetadata as a read error.
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return named(kErrNotFound, name);
      return base::Wrap(base::PathError("lstat", dir, errno), "checking dashboard directory");
    }
    Result<Metadata> md = LoadMetadata(dir);
    if (!md) return base::Wrap(md.error(), "reading dashboard metadata");
    applyMetadataFields(*md, update);
    if (Error err = writeMetadata(ctx, dir, *md))
      return base::Wrap(err, "writing dashboard metadata");
    return {};
  });
}

// Makes all changes on a loaded copy and writes once at the end, so any refusal before the write
// leaves the file untouched.
Result<UpdateResult> Service::UpdateDashboard(const base::Context& ctx, std::string_view name,
                                              const DashboardUpdate& update) {
  if (Error err = validateSlug(name)) return Fail(err);
  UpdateResult result;
  Error err = withWriteSection(ctx, [&]() -> Error {
    const std::string dir = DashboardDir(name);
    Result<Metadata> md = LoadMetadata(dir);
    if (!md) {
      // There is no lstat here, so a missing directory and a missing dashboard.json both give "not
      // found". Malformed JSON is returned as it is; other failures are logged in detail and
      // reported by the sentinel.
      if (base::Errno(md.error()) == ENOENT) return named(kErrNotFound, name);
      if (base::Is(md.error(), kErrInvalidDashboardJson)) return md.error();
      opts_.logger.Error("failed to read dashboard metadata", logging::String("dashboard", name),
                         logging::Err(md.error()));
      return named(kErrUnreadableMetadata, name);
    }
    UpdateResult r;
    // An empty schema_version marks a pre-manifest dashboard. Only a requirements list, even an
    // empty one, lets the update go on; otherwise it stops before the entry or any other field is
    // examined.
    if (md->schema_version.empty()) {
      if (!update.requirements) return pre026StopLocked(ctx, dir, name, *md);
      r = upgradeManifestLocked(*md);
    }
    if (Error e = applyMetadataLocked(*md, update)) return e;
    if (update.requirements) {
      // Rebuilds the set from the list. With gh (bound to github) and slack stored, the list jira,
      // gh, jira gives gh with its binding and note, plus one blank jira; slack is dropped with
      // its data.
      Requirements next;
      for (const std::string& local : *update.requirements) {
        auto it = md->requirements ? md->requirements->find(local) : Requirements::iterator{};
        // Without a declaration, it is a default iterator that must not be compared, so the
        // presence test comes first.
        next[local] =
            md->requirements && it != md->requirements->end() ? it->second : Requirement{};
      }
      md->requirements = std::move(next);
    }
    // Comes after the replacement, so notes and bindings may name what this same call declares,
    // and are refused for names it drops.
    if (Error e = applyEntryFieldsLocked(*md, update)) return e;
    if (Error e = writeMetadata(ctx, dir, *md)) return base::Wrap(e, "writing dashboard metadata");
    // Handed out only after the write succeeded, so an upgrade is never reported that did not
    // reach the disk.
    result = r;
    return {};
  });
  if (err) return Fail(err);
  return result;
}

// Returns an error on every path and changes nothing. The build supplies the list of source files,
// which are then searched for configured aliases to offer as candidates.
Error Service::pre026StopLocked(const base::Context& ctx, const std::string& dir,
                                std::string_view name, const Metadata& md) {
  Result<render::DashboardValidation> build = buildLocked(ctx, dir, md);
  if (!build) return build.error();
  Pre026StopError stop{.name = std::string(name), .candidates = {}, .build_failed = false};
  // A build that returned a result can still carry error diagnostics; those count as failed and
  // skip the scan.
  bool failed = std::any_of(build->diagnostics.begin(), build->diagnostics.end(),
                            [](const render::Diagnostic& d) { return d.severity == "error"; });
  if (failed) {
    stop.build_failed = true;
  } else {
    Result<std::vector<std::string>> found = candidateAliasesLocked(build->inputs);
    if (!found) return scanFailure(name, found.error());
    stop.candidates = std::move(*found);
  }
  return Error::Typed(std::move(stop), kErrPredatesManifest);
}

}  // namespace qov::dashboard
