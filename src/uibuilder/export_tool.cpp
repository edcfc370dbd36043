#include "uibuilder/export_tool.h"

#include <algorithm>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/json.h"
#include "dashboard/artifact/derive.h"
#include "dashboard/artifact/gates.h"
#include "dashboard/artifact/pack.h"
#include "dashboard/copy/copy.h"
#include "dashboard/update.h"
#include "mcp/protocol.h"
#include "uibuilder/args.h"
#include "uibuilder/tools.h"

namespace qov::uibuilder {

namespace artifact = dashboard::artifact;
namespace json = base::json;

namespace {

constexpr std::string_view kReviewInstruction =
    "Show the user, in your reply to them, where each server comes from, the version range it "
    "needs, and any note \u2014 each entry's fields, not a verdict like \"looks right\"";

constexpr std::string_view kDescription =
    "Export a dashboard to a self-contained .zip artifact another project can import. Call with "
    "only a name first: QOV derives the requirements manifest, and that derived object is the "
    "exact `requirements` to send back \u2014 one you write yourself gets the version range "
    "wrong. That call writes nothing.\n\n"
    "Show the user, in your reply to them, where each server comes from, the version range it "
    "needs, and any note \u2014 each entry's fields, not a verdict like \"looks right\". Then "
    "call again with the finalized manifest in `requirements` to write the archive.\n\n"
    "Do not call with a hand-built `requirements` on the first call unless the user asked you "
    "to skip the review.\n\n"
    "The archive is written inside the project. Its path is returned, and nothing is uploaded "
    "anywhere.";

constexpr std::string_view kNameDescription = "Dashboard to export (directory name)";
constexpr std::string_view kRequirementsDescription =
    "The finalized requirements manifest in artifact form: the whole requirements object as it "
    "will appear in the artifact, derived fields included. Unlike the authoring tools' "
    "requirements (a key list), this is the object itself. Absent: derive and report, writing "
    "nothing. Present: validate it and write the archive.";

std::string str(std::string_view text) { return json::String(text); }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// `requirements` of the call: nullopt when absent or null; a problem text when it is not
// a manifest.
struct requirementsArg {
  std::optional<artifact::Manifest> manifest;
  std::string problem;
};

requirementsArg decodeRequirements(const mcp::ServerRequest& req) {
  std::optional<mcp::JsonObject> params = mcp::JsonObject::Parse(req.params);
  if (!params) return {};
  std::optional<std::string_view> args = params->Get("arguments");
  if (!args || json::KindOf(*args) != json::Kind::kObject) return {};
  std::optional<std::string_view> raw = json::Member(*args, "requirements");
  if (!raw || json::IsNull(*raw)) return {};
  if (json::KindOf(*raw) != json::Kind::kObject)
    return {std::nullopt, "requirements must be an object keyed by dashboard-local server name"};
  base::Result<artifact::Manifest> manifest = artifact::DecodeManifest(*raw);
  if (!manifest) return {std::nullopt, manifest.error().Message()};
  return {std::move(*manifest), ""};
}

std::vector<advisoryPlacement> placeAdvisories(const std::vector<artifact::Advisory>& advisories,
                                               std::vector<artifact::Advisory>& archive_level) {
  std::vector<advisoryPlacement> groups;
  for (const artifact::Advisory& a : advisories) {
    if (!artifact::PerEntry(a.code)) {
      archive_level.push_back(a);
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const advisoryPlacement& g) { return g.entry == a.entry; });
    if (it == groups.end()) it = groups.insert(groups.end(), advisoryPlacement{a.entry, {}});
    it->messages.push_back(a.message);
  }
  return groups;
}

json::RawJson advisoriesMeta(const std::vector<artifact::Advisory>& advisories) {
  json::Writer w;
  w.BeginArray();
  for (const artifact::Advisory& a : advisories) {
    w.BeginObject();
    w.Member("code", a.code).Member("severity", a.severity).Member("message", a.message);
    if (artifact::PerEntry(a.code)) w.Member("entry", a.entry);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

mcp::JsonObject formatDerivedResponse(std::string_view name, const artifact::Manifest& manifest,
                                      const std::vector<artifact::Advisory>& advisories) {
  std::string text = fmt::format(
      "Derived the list of servers dashboard {} needs. Nothing was written.\n"
      "{} \u2014 then call again with the finalized manifest in `requirements` to write the "
      "archive.\n\n"
      "requirements:\n{}\n\n{}",
      base::Quote(name), kReviewInstruction, dashboard::RenderManifestIndented(manifest),
      exportAdvisoryText(advisories));
  return toolResult(text, Meta{{"qov_dashboard_name", str(name)},
                               {"qov_advisories", advisoriesMeta(advisories)}});
}

mcp::JsonObject formatArtifactResponse(std::string_view name, std::string_view path,
                                       bool replaced) {
  std::string text = fmt::format("Exported dashboard {} to {}.", base::Quote(name), path);
  if (replaced) text += " An artifact already at that path was replaced.";
  return toolResult(text, Meta{{"qov_dashboard_name", str(name)},
                               {"qov_artifact_path", str(path)},
                               {"qov_replaced", replaced ? "true" : "false"}});
}

}  // namespace

std::string shadowRunLabel(int count) {
  if (count == 1)
    return fmt::format("- Local component that takes priority over a shared one ({}):", count);
  return fmt::format("- Local components that take priority over shared ones ({}):", count);
}

std::string archiveNoticeText(const std::vector<artifact::Advisory>& archive_level) {
  int shadowed = 0;
  for (const artifact::Advisory& a : archive_level)
    if (a.code == artifact::kAdvisoryComponentShadowed) ++shadowed;
  std::vector<std::string> lines;
  bool run_written = false;
  for (const artifact::Advisory& a : archive_level) {
    if (a.code != artifact::kAdvisoryComponentShadowed) {
      lines.push_back("- " + a.message);
      continue;
    }
    if (run_written) continue;
    // Every shadowing notice goes into one run, where the first of them stood.
    run_written = true;
    lines.push_back(shadowRunLabel(shadowed));
    for (const artifact::Advisory& s : archive_level)
      if (s.code == artifact::kAdvisoryComponentShadowed) lines.push_back("  - " + s.message);
  }
  return join(lines, "\n");
}

std::string exportAdvisoryText(const std::vector<artifact::Advisory>& advisories) {
  if (advisories.empty()) return "Nothing to report before you download.";
  std::vector<artifact::Advisory> archive_level;
  std::vector<advisoryPlacement> groups = placeAdvisories(advisories, archive_level);
  std::vector<std::string> paragraphs{"Before you download:"};
  for (const advisoryPlacement& g : groups) {
    std::string p = fmt::format("Server {}:", base::Quote(g.entry));
    for (const std::string& m : g.messages) p += "\n- " + m;
    paragraphs.push_back(std::move(p));
  }
  if (std::string notice = archiveNoticeText(archive_level); !notice.empty())
    paragraphs.push_back("Archive:\n" + notice);
  return join(paragraphs, "\n\n");
}

std::string registriesToRefresh(const std::vector<std::string>& registries) {
  if (registries.empty()) return "no registry in this project could answer for it";
  if (registries.size() == 1) return "the registry to refresh is " + registries[0];
  return "the registries to refresh are " + join(registries, ", ");
}

std::string catalogUnavailableText(const registry::CatalogUnavailableError& err) {
  return fmt::format(
      "dashboard requirement {}, bound to server alias {}, could not determine where this "
      "server comes from: its source {} is in no registry catalog this project has cached yet, "
      "and {}. Refresh the catalog and export again.",
      base::Quote(err.local_name), base::Quote(err.alias), base::Quote(err.source),
      registriesToRefresh(err.registries));
}

std::string manifestInvalidText(const dashboard::ManifestInvalidError& err) {
  std::string text = fmt::format(
      "The list of servers you supplied for dashboard {} is not what an export file must "
      "carry, so nothing was written:\n",
      base::Quote(err.dashboard));
  for (const std::string& m : err.Messages()) text += "- " + m + "\n";
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

std::string capExceededText(const artifact::CapExceededError& err) {
  std::string first;
  if (err.cap == artifact::kCapEntryCount)
    first =
        fmt::format("This dashboard's exported content holds {} files, over the limit of {} files.",
                    err.actual, err.limit);
  else if (err.cap == artifact::kCapArchiveBytes)
    first = fmt::format(
        "This dashboard's archive measured {} bytes, over the {}-byte limit on the archive's "
        "size.",
        err.actual, err.limit);
  else if (err.cap == artifact::kCapDecompressedBytes)
    first = fmt::format(
        "This dashboard's exported content measured {} bytes against the {}-byte limit on its "
        "unpacked size. The measured value is where the export stopped, not necessarily a "
        "total.",
        err.actual, err.limit);
  else
    first = fmt::format("This dashboard's export measured {} against a limit of {}.", err.actual,
                        err.limit);
  return fmt::format(
      "{} Shared components are the dominant contributor: {} files totalling {} bytes. Nothing "
      "was written.",
      first, err.pool_files, err.pool_bytes);
}

std::string exportRefusalText(const base::Error& err) {
  if (const auto* e = base::As<dashboard::Pre026StopError>(err))
    return dashboard::copy::BlockedMessage("exported", e->name);
  if (const auto* e = base::As<artifact::IDAbsentError>(err)) return e->diagnostic;
  if (const auto* e = base::As<artifact::RequirementsAbsentError>(err)) return e->diagnostic;
  if (const auto* e = base::As<artifact::ReservedAliasError>(err)) return e->message;
  if (const auto* e = base::As<artifact::AliasNotConfiguredError>(err)) return e->message;
  if (const auto* e = base::As<registry::CatalogUnavailableError>(err))
    return catalogUnavailableText(*e);
  if (const auto* e = base::As<dashboard::ManifestInvalidError>(err))
    return manifestInvalidText(*e);
  if (const auto* e = base::As<artifact::CapExceededError>(err)) return capExceededText(*e);
  return err.Message();
}

mcp::ToolEntry NewExportDashboardTool(std::shared_ptr<DashboardServicer> servicer) {
  auto handler = [servicer = std::move(servicer)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    detail::Arguments args(req);
    std::string name = args.Text("name");
    if (!args.Problem().empty()) return toolError("invalid parameters: " + args.Problem());
    requirementsArg requirements = decodeRequirements(req);
    if (!requirements.problem.empty())
      return toolError("invalid parameters: " + requirements.problem);
    if (name.empty()) return toolError("name is required");
    if (requirements.manifest) {
      base::Result<artifact::PublishResult> written =
          servicer->WriteArtifact(ctx, name, *requirements.manifest);
      if (!written) return toolError(exportRefusalText(written.error()));
      return formatArtifactResponse(name, written->path, written->replaced);
    }
    base::Result<dashboard::ExportDerivation> derived = servicer->DeriveManifest(ctx, name);
    if (!derived) return toolError(exportRefusalText(derived.error()));
    return formatDerivedResponse(name, derived->manifest, derived->advisories);
  };
  return {
      detail::ToolRecord(
          "ui_builder__export_dashboard", kDescription,
          detail::ObjectSchema(
              {{"name", detail::TextProperty(kNameDescription)},
               {"requirements", {{"type", "object"}, {"description", kRequirementsDescription}}}},
              {"name"})),
      std::move(handler)};
}

}  // namespace qov::uibuilder
