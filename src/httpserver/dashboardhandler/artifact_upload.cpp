/*
 * Turns a multipart request into a byte stream over its one file part. Parsing only sets up the
 * reader; the parts are pulled by the reads, which find the file, copy it out in pieces, then scan
 * what follows before reporting the end. A failure along the way is stored and ends the stream for
 * good.
 */
#include "httpserver/dashboardhandler/artifact_upload.h"

#include <algorithm>
#include <cstring>

#include "dashboard/import.h"

namespace qov::httpserver::dashboardhandler {

using base::Error;

const Error kErrNotSingleFileUpload =
    Error::New("the export file upload is not a single-file multipart request");
const Error kErrNoExportFile = Error::New("the request carries no export file");
const Error kErrMoreThanOneExportFile = Error::New("the request carries more than one export file");

namespace {
// "%w: %w" of the two.
Error notSingleFile(const Error& why) {
  // Both errors go in as causes, so base::Is can match the general refusal as well as the specific
  // reason.
  return Error::WithCauses(kErrNotSingleFileUpload.Message() + ": " + why.Message(),
                           {kErrNotSingleFileUpload, why});
}
}  // namespace

base::Result<ArtifactUpload> ParseArtifactUpload(const Request& req) {
  auto reader = NewMultipartReader(req);
  // A failure here is returned without the ImportSourceError wrapper that refusals during reads
  // get.
  if (!reader) return base::Fail(notSingleFile(reader.error()));
  return ArtifactUpload(std::move(*reader));
}

Error ArtifactUpload::refuse(Error err) {
  refusal_ = dashboard::NewImportSourceError(std::move(err));
  return refusal_;
}

// Has three outcomes: an error for a malformed body, an empty optional at the end of the body, or
// the next part with a file name.
base::Result<std::optional<MultipartPart>> ArtifactUpload::nextFilePart() {
  while (true) {
    auto part = reader_.NextPart();
    if (!part) return base::Fail(notSingleFile(part.error()));
    if (!*part) return std::optional<MultipartPart>();
    // A plain form field is no file, however large.
    if (!(*part)->FileName().empty()) return part;
  }
}

base::Result<size_t> ArtifactUpload::Read(char* out, size_t n) {
  if (refusal_) return base::Fail(refusal_);
  if (!part_) {
    auto first = nextFilePart();
    if (!first) return base::Fail(refuse(first.error()));
    if (!*first) return base::Fail(refuse(notSingleFile(kErrNoExportFile)));
    part_ = std::move(*first);
  }
  std::string_view content = part_->content;
  if (offset_ < content.size()) {
    // With 10 bytes of content and n = 4, successive reads return 4, 4 and 2; the next one goes on
    // to the scan below. An empty file gets there on its first read.
    size_t k = std::min(n, content.size() - offset_);
    std::memcpy(out, content.data() + offset_, k);
    offset_ += k;
    return k;
  }
  // The end of the file: only now is the rest of the body searched for a second one.
  auto another = nextFilePart();
  if (!another) return base::Fail(refuse(another.error()));
  if (*another) return base::Fail(refuse(notSingleFile(kErrMoreThanOneExportFile)));
  return size_t{0};
}

bool artifactPartCountRefused(const Error& err) {
  return base::Is(err, kErrNoExportFile) || base::Is(err, kErrMoreThanOneExportFile);
}

}  // namespace qov::httpserver::dashboardhandler
