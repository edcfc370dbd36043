// Validation of one dashboard: its build, and what dashboard.json says against what the
// source names (requirement drift).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/check.h"
#include "base/files.h"
#include "base/format.h"
#include "config/model.h"
#include "dashboard/copy/copy.h"
#include "dashboard/service.h"

namespace qov::dashboard {

namespace {

// The sentinel stays attached as the cause, so callers can still match it with `base::Is` while
// the message gains the quoted name: kErrNotFound with `zz` reads `dashboard not found: "zz"`.
Error named(const Error& sentinel, std::string_view name) {
  return Error::WithCause(sentinel.Message() + ": " + base::Quote(name), sentinel);
}

// ASCII only. A hyphen is not a word character, so `github` is found inside `pre-github-post` but
// not inside `github_token`.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A word boundary at `pos`: a word character on exactly one side (the ends of the text
// count as non-word).
bool boundaryAt(std::string_view text, size_t pos) {
  // `pos` may equal `text.size()`, where a match that closes the text ends; the range checks come
  // first so that neither index leaves the view.
  bool before = pos > 0 && isWordChar(text[pos - 1]);
  bool after = pos < text.size() && isWordChar(text[pos]);
  return before != after;
}

// Both ends of an occurrence must be boundaries. For `github` in `githubx github`, the hit at 0
// fails because its end lies between `b` and `x`; the search resumes at 1 and accepts the hit at
// 8, which ends with the text. An empty needle is refused because it would match at any boundary.
bool containsWord(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    if (boundaryAt(text, at) && boundaryAt(text, at + needle.size())) return true;
  return false;
}

bool hasError(const std::vector<render::Diagnostic>& diags) {
  return std::any_of(diags.begin(), diags.end(),
                     [](const render::Diagnostic& d) { return d.severity == "error"; });
}

render::Diagnostic warning(std::string message) {
  return render::Diagnostic{.severity = "warning", .message = std::move(message)};
}

}  // namespace

// Returns the needles present in at least one file, in the order of `needles` rather than of the
// source; a needle listed twice comes back twice. Without needles no file is opened, and one
// unreadable file fails the whole scan.
Result<std::vector<std::string>> scanForNeedles(const std::vector<std::string>& files,
                                                const std::vector<std::string>& needles) {
  std::vector<std::string> found;
  if (needles.empty()) return found;
  std::vector<bool> hit(needles.size(), false);
  for (const std::string& file : files) {
    Result<std::string> text = base::ReadWholeFile(file);
    if (!text)
      return Fail(base::Wrap(text.error(), "reading dashboard source for the requirements scan"));
    for (size_t i = 0; i < needles.size(); ++i)
      if (!hit[i] && containsWord(*text, needles[i])) hit[i] = true;
  }
  for (size_t i = 0; i < needles.size(); ++i)
    if (hit[i]) found.push_back(needles[i]);
  return found;
}

// Works on the raw bytes rather than on the parsed Metadata, because the fields it reports are
// ignored on read.
std::vector<render::Diagnostic> strayFieldDiagnostics(std::string_view bytes) {
  std::vector<render::Diagnostic> out;
  for (const std::string& path : strayEntryFields(bytes))
    out.push_back(warning(fmt::format(
        "{} is not a requirements entry field (only {} and {} are), so it is ignored on read and "
        "the next metadata write will drop it",
        path, "binds_to", "note")));
  return out;
}

std::vector<std::string> Service::driftAliasNeedles() const {
  std::vector<std::string> aliases = opts_.configured_aliases();
  std::erase_if(aliases, [](const std::string& a) { return config::IsReservedAlias(a); });
  // `std::unique` only collapses neighbours, so the sort must come first; it also fixes the order
  // of the warnings. The aliases slack, jira, jira, qov end as jira, slack.
  std::sort(aliases.begin(), aliases.end());
  aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
  return aliases;
}

Result<std::vector<std::string>> Service::candidateAliasesLocked(
    const std::vector<std::string>& files) {
  return scanForNeedles(files, driftAliasNeedles());
}

// Compares in both directions after a single scan. With github declared, jira and slack
// configured, and a source naming only the last two, it warns that jira and slack are undeclared,
// then that github is stale. Declarations count by their local name: `gh` bound to `github` is in
// use when the source says `gh`.
Result<std::vector<render::Diagnostic>> Service::driftDiagnosticsLocked(
    const Requirements& declaration, const std::vector<std::string>& files) {
  std::vector<std::string> declared;
  for (const auto& [local, req] : declaration) declared.push_back(local);  // already sorted
  std::vector<std::string> aliases = driftAliasNeedles();
  // A name that is both declared and configured must be searched for once, so the two lists are
  // merged through a set.
  std::set<std::string> needle_set(declared.begin(), declared.end());
  needle_set.insert(aliases.begin(), aliases.end());
  std::vector<std::string> needles(needle_set.begin(), needle_set.end());
  Result<std::vector<std::string>> found_list = scanForNeedles(files, needles);
  if (!found_list) return Fail(found_list.error());
  std::set<std::string> found(found_list->begin(), found_list->end());
  std::vector<render::Diagnostic> out;
  // A configured server that the source does not mention is no drift and stays silent.
  for (const std::string& alias : aliases)
    if (found.contains(alias) && !declaration.contains(alias))
      out.push_back(warning(fmt::format(
          "configured server {} is referenced in this dashboard's source but is not declared in "
          "`requirements`, so an export would not carry it: declare it with "
          "`ui_builder__update_dashboard`",
          base::Quote(alias))));
  for (const std::string& name : declared)
    if (!found.contains(name))
      out.push_back(warning(fmt::format(
          "declared requirement {} appears nowhere in this dashboard's source: a stale "
          "declaration or dynamic use. Confirm against the source before removing it \u2014 "
          "removing a dynamically used name ships a dashboard that breaks on the recipient",
          base::Quote(name))));
  return out;
}

// The underlying error, with its detail, goes to the log only; the caller gets the sentinel and
// the dashboard name.
Error Service::scanFailure(std::string_view name, const Error& err) {
  opts_.logger.Error("failed to read dashboard source for the requirements scan",
                     logging::String("dashboard", name), logging::Err(err));
  return named(kErrSourceScan, name);
}

Result<render::DashboardValidation> Service::buildLocked(const base::Context& ctx,
                                                         const std::string& dir,
                                                         const Metadata& md) {
  QOV_CHECK(opts_.validator != nullptr, "dashboard: the service was built without a validator");
  render::DashboardSource src{.dashboard_dir = dir,
                              .components_dir = opts_.components_dir,
                              .entry = md.EntryOrDefault(),
                              .bindings = {}};
  if (auto bindings = md.Bindings())
    for (const auto& [local, alias] : *bindings) src.bindings[local] = alias;
  // Problems in the dashboard's own code arrive as diagnostics inside a successful result. An
  // error here means that the validator could not do its work, and it fails the whole validation.
  Result<render::DashboardValidation> build = opts_.validator->ValidateDashboardPage(ctx, src);
  if (!build) return Fail(base::Wrap(build.error(), "validating dashboard build"));
  // The bundler names its inputs relative to the dashboard directory it built in.
  for (std::string& input : build->inputs)
    if (!input.starts_with('/')) input = base::JoinPath({dir, input});
  return build;
}

Result<std::vector<render::Diagnostic>> Service::Validate(const base::Context& ctx,
                                                          std::string_view name) {
  // The name becomes part of a path on the next line, so it is checked first.
  if (Error err = validateSlug(name)) return Fail(err);
  const std::string dir = DashboardDir(name);
  {
    // Looked up before the section is entered, so that asking for a missing dashboard returns
    // without creating the lock file.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && dirNotCreatedYet(dir, base::FromErrno(errno)))
      return Fail(named(kErrNotFound, name));
  }
  std::vector<render::Diagnostic> out;
  Error err = withSection(ctx, [&]() -> Error {
    // Checked again inside the section, since the directory may have disappeared after the first
    // look.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return named(kErrNotFound, name);
      return base::Wrap(base::PathError("stat", dir, errno), "checking dashboard directory");
    }
    Result<std::string> bytes = opts_.manifest_reader(dir);
    if (!bytes) {
      // A directory without dashboard.json counts as no dashboard at all.
      if (base::Errno(bytes.error()) == ENOENT) return named(kErrNotFound, name);
      return base::Wrap(bytes.error(), "reading dashboard metadata");
    }
    Result<Metadata> md = parseMetadata(*bytes);
    // A malformed file is a finding about the dashboard, not a failure of the call: it becomes the
    // sole diagnostic, and the empty error lets `out` reach the caller. Nothing is built.
    if (!md) {
      out.push_back(render::Diagnostic{.severity = "error", .message = md.error().Message()});
      return {};
    }
    Result<render::DashboardValidation> build = buildLocked(ctx, dir, *md);
    if (!build) return build.error();
    const bool failed = hasError(build->diagnostics);
    out = build->diagnostics;
    for (render::Diagnostic& d : strayFieldDiagnostics(*bytes)) out.push_back(std::move(d));
    auto declarationNotice = [&](std::string_view intro, bool undeclared) -> Error {
      // After a failed build the sources are not scanned, so the notice carries no list of
      // candidate servers.
      if (failed) {
        out.push_back(warning(
            copy::notice(intro, name, copy::kBuildFailedMiddle, copy::kCallWithRequirements)));
        return {};
      }
      Result<std::vector<std::string>> found = candidateAliasesLocked(build->inputs);
      if (!found) return scanFailure(name, found.error());
      out.push_back(warning(undeclared ? copy::UndeclaredNotice(name, *found)
                                       : copy::ValidateNotice(name, *found)));
      return {};
    };
    // Tested before the id, so a file without a schema version gets this one notice and no
    // missing-id warning.
    if (md->schema_version.empty()) return declarationNotice(copy::kValidateIntro, false);
    if (md->id.empty()) out.push_back(warning(copy::MissingIDWarning(name)));
    if (!md->requirements) return declarationNotice(copy::kUndeclaredIntro, true);
    // Comes after the id check, which therefore reports even when the build fails. Drift is
    // skipped: against an incomplete list of inputs, declared names would look stale.
    if (failed) return {};
    Result<std::vector<render::Diagnostic>> drift =
        driftDiagnosticsLocked(*md->requirements, build->inputs);
    if (!drift) return scanFailure(name, drift.error());
    for (render::Diagnostic& d : *drift) out.push_back(std::move(d));
    return {};
  });
  // On an error, diagnostics already collected in `out` are discarded.
  if (err) return Fail(err);
  return out;
}

}  // namespace qov::dashboard
