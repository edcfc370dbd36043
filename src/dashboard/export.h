// Exporting a dashboard: the records of the two-step conversation of Service's
// DeriveManifest (a derived manifest with its advisories, nothing written) and
// WriteArtifact / ArtifactBytes (the finalized manifest sent back, validated, packed with
// the shared components, then published under .qov/exports or returned as bytes).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dashboard/artifact/advisory.h"
#include "dashboard/artifact/manifest.h"
#include "dashboard/metadata.h"

namespace qov::dashboard {

// "the list of servers this dashboard needs is not valid"
extern const Error kErrManifestInvalid;

// What DeriveManifest shows before anything is written.
struct ExportDerivation {
  artifact::Manifest manifest;
  // The derivation's advisories, then the walk's (shadowed components, exceeded caps).
  std::vector<artifact::Advisory> advisories;
};

// A finalized manifest that an export file must not carry. Text "<condition>: <name>: N
// violation(s)"; classifies as kErrManifestInvalid and as kErrValidation.
struct ManifestInvalidError {
  std::string dashboard;
  std::vector<artifact::Diagnostic> diagnostics;  // every finding, in the checker's order

  std::string Message() const;
  std::vector<std::string> Messages() const;
};

// The artifact's dashboard.json: the metadata as the store writes it, with its
// requirements replaced by the manifest (absent: an empty one), always written last.
Result<std::string> artifactDocument(const Metadata& md,
                                     const std::optional<artifact::Manifest>& manifest);

// The manifest as indented JSON (two spaces a level, keys in byte order, <, > and &
// escaped), its lines after the first indented by `level` more levels.
std::string RenderManifestIndented(const artifact::Manifest& manifest, int level = 0);

// Literal credentials in the url, arguments or registry url of a finalized manifest: one
// finding per credential, naming where it is and what to put there, never the value.
// Derivation withholds them; these are ones written into the manifest by hand.
std::vector<artifact::Diagnostic> CredentialDiagnostics(const artifact::Manifest& manifest);

}  // namespace qov::dashboard
