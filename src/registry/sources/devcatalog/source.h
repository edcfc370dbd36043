// A local directory served as a registry: one `server.json` per subdirectory.
//
// Only <root>/<dir>/server.json files are read (the subdirectory's name does not
// matter); everything else is ignored and deeper directories are not entered. A
// symbolic link to a directory is not followed; one named server.json is read through.
// Each listing reads the directory afresh, so edits show at the next refresh. One bad or
// duplicated file fails the whole listing, after a WARN per file, so that a broken edit
// never silently drops servers. The registry's official metadata is synthesized: every
// record is "active", and the highest release of each name (else its highest
// prerelease) is flagged latest.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "registry/fetcher.h"

namespace qov::registry::sources::devcatalog {

extern const base::Error kErrDevcatalogValidationFailed;  // "devcatalog validation failed"
extern const base::Error kErrDevcatalogNilFilesystem;     // "devcatalog: filesystem is nil"
extern const base::Error kErrDevcatalogRootNotDirectory;  // "devcatalog: root is not a directory"

// One rejected file.
struct FileError {
  std::string rel;  // path relative to the root ("weather/server.json")
  std::string msg;  // why

  bool operator==(const FileError&) const = default;
};

// The payload of a failed listing; its error matches kErrDevcatalogValidationFailed.
struct ValidationError {
  std::vector<FileError> file_errors;  // in the order found
  // "devcatalog validation failed: a/server.json: ...; b/server.json: ..."
  std::string Message() const;
};

class Source final : public RegistryFetcher {
 public:
  // Options are ignored: every call reads the whole directory.
  base::Result<std::vector<ServerResponse>> ListServers(const base::Context& ctx,
                                                        const ListOptions& options) const override;

 private:
  friend base::Result<Source> NewSource(std::string root, std::string url);
  Source(std::string root, std::string url);

  std::string root_;
  std::string url_;  // for messages only
  logging::Logger logger_;
};

// `root` is the directory (an empty path is no directory at all:
// kErrDevcatalogNilFilesystem); `url` is the configured file:// URL. Errors:
// "devcatalog %q: %w" when the root cannot be looked up, "%w: %q" over
// kErrDevcatalogRootNotDirectory when it is not a directory.
base::Result<Source> NewSource(std::string root, std::string url);

}  // namespace qov::registry::sources::devcatalog
