// The export flow of the dashboard store: evaluation, derivation or validation, and the
// walk inside the dashboards section; packing and publishing after it.
#include "dashboard/export.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/check.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "config/gitignore.h"
#include "dashboard/artifact/archive.h"
#include "dashboard/artifact/derive.h"
#include "dashboard/artifact/derive_credentials.h"
#include "dashboard/artifact/gates.h"
#include "dashboard/artifact/pack.h"
#include "dashboard/service.h"

namespace qov::dashboard {

namespace json = base::json;

const Error kErrManifestInvalid =
    Error::New("the list of servers this dashboard needs is not valid");

namespace {

// Both conditions of an invalid finalized manifest, so callers can classify it as either.
// Built per refusal: the sentinels live in other translation units.
Error manifestInvalidCauses() {
  return Error::WithCauses(kErrManifestInvalid.Message(), {kErrManifestInvalid, kErrValidation});
}

Error named(const Error& sentinel, std::string_view name) {
  return Error::WithCause(sentinel.Message() + ": " + base::Quote(name), sentinel);
}

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

void appendString(std::string& out, std::string_view text) {
  json::AppendString(out, text, json::Escapes::kHtml);
}

// Re-renders compact JSON with two spaces a level; object keys keep the order they have
// (the manifest's encoder writes them in byte order).
void appendIndented(std::string& out, std::string_view raw, int level) {
  switch (json::KindOf(raw)) {
    case json::Kind::kObject: {
      bool any = false;
      json::ForEachMember(raw, [&](std::string_view key, std::string_view value) {
        out += any ? ",\n" : "{\n";
        any = true;
        indent(out, level + 1);
        appendString(out, key);
        out += ": ";
        appendIndented(out, value, level + 1);
        return true;
      });
      if (!any) {
        out += "{}";
        return;
      }
      out += "\n";
      indent(out, level);
      out += "}";
      return;
    }
    case json::Kind::kArray: {
      bool any = false;
      json::ForEachElement(raw, [&](std::string_view value) {
        out += any ? ",\n" : "[\n";
        any = true;
        indent(out, level + 1);
        appendIndented(out, value, level + 1);
        return true;
      });
      if (!any) {
        out += "[]";
        return;
      }
      out += "\n";
      indent(out, level);
      out += "]";
      return;
    }
    case json::Kind::kString:
      appendString(out, json::AsString(raw).value_or(""));
      return;
    default:
      out += json::Trim(raw);
  }
}

std::string credentialMessage(std::string_view local_name,
                              const artifact::WithheldCredential& credential) {
  const std::string remedy =
      credential.placeholder.empty()
          ? std::string("leave it out")
          : fmt::format("put the placeholder {} in its place", credential.placeholder);
  return fmt::format(
      "requirement {} carries a literal credential in {}, and an export file is handed to "
      "others: {}, and whoever imports the dashboard supplies their own. Derive the manifest "
      "again to get it with every credential withheld.",
      base::Quote(local_name), credential.where, remedy);
}

void addCredentialFindings(std::vector<artifact::Diagnostic>& out, const std::string& local_name,
                           const std::string& field,
                           const std::vector<artifact::WithheldCredential>& withheld) {
  for (const artifact::WithheldCredential& credential : withheld)
    out.push_back({local_name, field, credentialMessage(local_name, credential)});
}

// What the evaluation hands to the planning step.
struct exportTarget {
  std::string name;
  std::string dashboard_dir;
  std::string components_dir;
  Metadata metadata;
  artifact::Declaration declaration;
};

artifact::Declaration exportDeclaration(std::string_view name, const Metadata& md) {
  artifact::Declaration d;
  d.name = std::string(name);
  d.id = md.id;
  d.schema_version = md.schema_version;
  d.requirements_present = md.requirements.has_value();
  if (md.requirements)
    for (const auto& [local, req] : *md.requirements)
      d.requirements[local] = {req.binds_to.value_or(""), req.note.value_or("")};
  return d;
}

}  // namespace

std::string ManifestInvalidError::Message() const {
  return fmt::format("{}: {}: {} violation(s)", kErrManifestInvalid.Message(), dashboard,
                     diagnostics.size());
}

std::vector<std::string> ManifestInvalidError::Messages() const {
  std::vector<std::string> out;
  for (const artifact::Diagnostic& d : diagnostics) out.push_back(d.message);
  return out;
}

std::string RenderManifestIndented(const artifact::Manifest& manifest, int level) {
  std::string out;
  appendIndented(out, artifact::EncodeManifest(manifest), level);
  return out;
}

Result<std::string> artifactDocument(const Metadata& md,
                                     const std::optional<artifact::Manifest>& manifest) {
  Metadata rest = md;
  rest.requirements.reset();
  std::string out = renderMetadata(rest);
  // The store's form ends the object with "\n}\n"; requirements go last, always written.
  if (!out.ends_with("\n}\n"))
    return Fail(base::Errorf("rendering the list of servers this dashboard needs: {}",
                             "unexpected metadata form"));
  out.resize(out.size() - 3);
  out += ",\n";
  indent(out, 1);
  appendString(out, "requirements");
  out += ": ";
  out += RenderManifestIndented(manifest.value_or(artifact::Manifest{}), 1);
  out += "\n}\n";
  return out;
}

std::vector<artifact::Diagnostic> CredentialDiagnostics(const artifact::Manifest& manifest) {
  std::vector<artifact::Diagnostic> out;
  for (const auto& [local, req] : manifest) {
    const std::string path = "requirements." + local;
    if (req.config) {
      // The url and the arguments apart, so that each finding names its field.
      artifact::Config url_only;
      url_only.url = req.config->url;
      addCredentialFindings(out, local, path + ".config.url",
                            artifact::WithholdCredentials(url_only).withheld);
      artifact::Config args_only;
      args_only.args = req.config->args;
      addCredentialFindings(out, local, path + ".config.args",
                            artifact::WithholdCredentials(args_only).withheld);
    }
    if (!req.registry.empty())
      addCredentialFindings(
          out, local, path + ".registry",
          artifact::WithholdUrlCredentials(req.registry, "its registry's url").withheld);
  }
  return out;
}

// --- the flow ------------------------------------------------------------------

struct Service::exportPlan {
  artifact::Manifest manifest;
  std::vector<artifact::Advisory> advisories;
  std::vector<artifact::Entry> entries;
  artifact::PoolShare pool;
  artifact::SourceRoots roots;
};

std::string Service::exportsDir() const {
  return base::JoinPath({opts_.project_dir, ".qov", "exports"});
}

Error Service::runExport(const base::Context& ctx, std::string_view name,
                         exportDisposition disposition,
                         const std::optional<artifact::Manifest>& manifest,
                         const std::function<Error(exportPlan&)>& finish) {
  if (Error err = config::ReconcileGitignore(ctx, opts_.project_dir))
    return base::Wrap(err, "reconciling gitignore");
  if (Error err = validateSlug(name)) return err;
  const std::string dir = DashboardDir(name);
  {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && dirNotCreatedYet(dir, base::FromErrno(errno)))
      return named(kErrNotFound, name);
  }
  const bool finalizes = disposition != exportDisposition::kDerive;
  exportPlan plan;
  Error err = withSection(ctx, [&]() -> Error {
    // Evaluate: the record, the pre-manifest stop and the two gates.
    Result<std::string> bytes = opts_.manifest_reader(dir);
    if (!bytes) {
      if (base::Errno(bytes.error()) == ENOENT) return named(kErrNotFound, name);
      return base::Wrap(bytes.error(), "reading dashboard metadata");
    }
    Result<Metadata> md = parseMetadata(*bytes);
    if (!md) return md.error();
    if (md->schema_version.empty())
      return Error::Typed(
          Pre026StopError{.name = std::string(name), .candidates = {}, .build_failed = false},
          kErrPredatesManifest);
    exportTarget target{std::string(name), dir, opts_.components_dir, std::move(*md), {}};
    target.declaration = exportDeclaration(name, target.metadata);
    if (Error e = artifact::GateID(target.declaration)) return e;
    if (Error e = artifact::GateDeclaration(target.declaration)) return e;

    // Plan: validate the finalized manifest, or derive one.
    std::string document;
    if (finalizes) {
      Result<std::string> doc = artifactDocument(target.metadata, manifest);
      if (!doc) return doc.error();
      document = std::move(*doc);
      std::vector<artifact::Diagnostic> findings = artifact::Validate(document);
      // The checker judges the form; a credential typed into the manifest by hand would
      // pass it and leave the project in a file meant for others.
      const artifact::Manifest finalized = manifest.value_or(artifact::Manifest{});
      for (artifact::Diagnostic& d : CredentialDiagnostics(finalized))
        findings.push_back(std::move(d));
      if (!findings.empty())
        return Error::Typed(ManifestInvalidError{target.name, std::move(findings)},
                            manifestInvalidCauses());
      plan.manifest = finalized;
    } else {
      QOV_CHECK(opts_.deriver != nullptr,
                "dashboard: export derivation requires a deriver; NewService was given nil");
      Result<artifact::Derivation> derived = opts_.deriver->Derive(ctx, target.declaration);
      if (!derived) return derived.error();
      plan.manifest = std::move(derived->manifest);
      plan.advisories = std::move(derived->advisories);
    }

    Result<artifact::WalkResult> walk = artifact::Walk(target.dashboard_dir, target.components_dir);
    if (!walk) return walk.error();
    if (!finalizes) {
      // Shown, not enforced: a later write refuses what is over a cap.
      for (artifact::Advisory& a : walk->advisories) plan.advisories.push_back(std::move(a));
      plan.pool = walk->pool;
      plan.roots = std::move(walk->roots);
      return {};
    }
    if (Error e = artifact::RefuseWalkCaps(*walk)) {
      (void)walk->roots.Close();
      return e;
    }
    // What the import would refuse of the names (a control character, a name too deep
    // or too long, two spellings of one name) is refused here, before anything is written.
    std::vector<std::string> names;
    names.reserve(walk->entries.size());
    for (const artifact::Entry& entry : walk->entries) names.push_back(entry.archive_path);
    if (Error e = artifact::AdmitNames(names)) {
      (void)walk->roots.Close();
      return e;
    }
    plan.entries = artifact::SubstituteManifest(walk->entries, std::move(document));
    plan.pool = walk->pool;
    plan.roots = std::move(walk->roots);
    return {};
  });
  if (!err) err = finish(plan);
  if (Error close_err = plan.roots.Close())
    opts_.logger.Warn("closing pinned export directories failed",
                      logging::String("dashboard", name), logging::Err(close_err));
  return err;
}

Result<ExportDerivation> Service::DeriveManifest(const base::Context& ctx, std::string_view name) {
  ExportDerivation out;
  Error err = runExport(ctx, name, exportDisposition::kDerive, std::nullopt, [&](exportPlan& plan) {
    out.manifest = std::move(plan.manifest);
    out.advisories = std::move(plan.advisories);
    return Error{};
  });
  if (err) return Fail(err);
  return out;
}

Result<artifact::PublishResult> Service::WriteArtifact(
    const base::Context& ctx, std::string_view name,
    const std::optional<artifact::Manifest>& manifest) {
  artifact::PublishResult out;
  Error err = runExport(ctx, name, exportDisposition::kPublish, manifest, [&](exportPlan& plan) {
    Result<artifact::PublishResult> published = artifact::Publish(
        ctx, exportsDir(), std::string(name),
        [&](artifact::ByteSink& sink) {
          return artifact::Pack(sink, plan.entries, plan.pool, plan.roots);
        },
        plan.pool.bytes, plan.pool.files);
    if (!published) return published.error();
    out = std::move(*published);
    return Error{};
  });
  if (err) return Fail(err);
  return out;
}

Result<std::string> Service::ArtifactBytes(const base::Context& ctx, std::string_view name,
                                           const std::optional<artifact::Manifest>& manifest) {
  std::string out;
  Error err = runExport(ctx, name, exportDisposition::kDownload, manifest, [&](exportPlan& plan) {
    Result<std::string> bytes = artifact::PackBytes(plan.entries, plan.pool, plan.roots);
    if (!bytes) return bytes.error();
    out = std::move(*bytes);
    return Error{};
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace qov::dashboard
