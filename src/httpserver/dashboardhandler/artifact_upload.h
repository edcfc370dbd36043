// The export file of an import upload: the one file part of a multipart request, read
// as a byte stream by the import intake.
//
// An upload carries exactly one file. Plain form fields around it are skipped whatever
// their size; a second file anywhere in the body refuses the upload, and the end of the
// file is reported only after the rest of the body was scanned and found to hold none,
// so the intake never stages half of an ambiguous upload.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "dashboard/artifact/zip.h"
#include "httpserver/http.h"
#include "httpserver/multipart.h"

namespace qov::httpserver::dashboardhandler {

// "the export file upload is not a single-file multipart request"
extern const base::Error kErrNotSingleFileUpload;
// "the request carries no export file"
extern const base::Error kErrNoExportFile;
// "the request carries more than one export file"
extern const base::Error kErrMoreThanOneExportFile;

class ArtifactUpload final : public dashboard::artifact::ByteSource {
 public:
  // Every refusal a read returns is wrapped in a dashboard::ImportSourceError, so that the
  // intake hands it back unchanged.
  base::Result<size_t> Read(char* out, size_t n) override;

 private:
  friend base::Result<ArtifactUpload> ParseArtifactUpload(const Request& req);
  explicit ArtifactUpload(MultipartReader reader) : reader_(std::move(reader)) {}
  base::Result<std::optional<MultipartPart>> nextFilePart();
  base::Error refuse(base::Error err);

  MultipartReader reader_;
  std::optional<MultipartPart> part_;  // absent until the first read
  size_t offset_ = 0;                  // into part_'s content
  base::Error refusal_;                // once set, every read returns it
};

// The upload of a request whose Content-Type is multipart form data or multipart mixed
// with a boundary; otherwise "%w: %w" with kErrNotSingleFileUpload and why.
base::Result<ArtifactUpload> ParseArtifactUpload(const Request& req);

// Whether `err` is, or wraps, kErrNoExportFile or kErrMoreThanOneExportFile.
bool artifactPartCountRefused(const base::Error& err);

}  // namespace qov::httpserver::dashboardhandler
