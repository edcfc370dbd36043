// A catalog entry: one resolved version of one catalog server, with how it is launched
// and configured. Entry lookups read the catalog's published snapshot only; they never
// fetch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/model.h"
#include "registry/selection.h"
#include "registry/settings_schema.h"

namespace qov::registry {

// The running program is older than the publisher's minimum ("min-version incompatible").
// Every MinVersionError matches it.
extern const base::Error kErrMinVersionIncompatible;

struct CatalogEntry {
  std::string source;  // the source asked for (the chosen record's name)
  std::string version;
  std::string title;
  std::string description;
  std::string registry_url;        // the registry that answered
  std::string package_type;        // the selected package's registryType; empty for a remote
  std::string package_identifier;  // empty for a remote
  ExecutionMeta execution;
  std::vector<SettingsField> settings_schema;
  std::string status;                 // the registry's status of this version; "active" by default
  std::vector<std::string> markers;   // marker file names the publisher declares
  std::string min_version;            // the publisher's minimum program version, or empty
  std::vector<std::string> warnings;  // of version resolution (a deprecated version, ...)
  std::vector<config::SecretSlot> all_secret_slots;  // of every package and remote
};

// One version a registry holds of a source.
struct VersionInfo {
  std::string version;
  bool is_latest = false;
  std::string status;  // "active" when the registry gives none

  bool operator==(const VersionInfo&) const = default;
};

// The payload of the error an entry that needs a newer program gives; the error
// matches kErrMinVersionIncompatible.
struct MinVersionError {
  std::string required;
  std::string running;
  std::string source;
  // "<source> requires QOV <required> (running <running>): min-version incompatible"
  std::string Message() const;
};
base::Error NewMinVersionError(std::string required, std::string running, std::string source);

// The view of the catalog that resolves entries. An empty constraint asks for the
// latest version; an empty registry URL lets any registry answer.
class CatalogGetter {
 public:
  virtual ~CatalogGetter() = default;
  virtual base::Result<CatalogEntry> GetEntry(const base::Context& ctx, std::string_view source,
                                              std::string_view version,
                                              std::string_view registry_url) const = 0;
};

}  // namespace qov::registry
