// The dashboard metadata file, dashboard.json: the record, the shape check every reader
// runs before decoding, the atomic writer's byte form and the schema step import uses.
//
// The file is a dashboard's version-controlled identity (its lineage `id` and, from
// schema "1" on, the servers its source calls). Every reader and writer of the file in
// the program goes through these functions, so a malformed file is always reported the
// same way: an error wrapping kErrInvalidDashboardJson.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qov::dashboard {

using base::Error;
using base::Fail;
using base::Result;

// Every shape or decoding failure of dashboard.json wraps this.
extern const Error kErrInvalidDashboardJson;  // "invalid dashboard.json"

// The schema version a new or upgraded dashboard is written with.
inline constexpr std::string_view kCurrentSchemaVersion = "1";
// The runtime version the writer fills in when a record has none.
inline constexpr std::string_view kDefaultRuntimeVersion = "1";
// The root component a record with no entry starts from.
inline constexpr std::string_view kDefaultEntry = "App.jsx";
inline constexpr std::string_view kMetadataFile = "dashboard.json";

// One declared requirement. Unset and set-but-empty are different states and both
// survive a read and a write.
struct Requirement {
  std::optional<std::string> binds_to{};  // the configured alias; unset = the local name
  std::optional<std::string> note{};
  bool operator==(const Requirement&) const = default;
};

// Local server name -> requirement, written in ascending byte order.
using Requirements = std::map<std::string, Requirement, std::less<>>;

// The record of dashboard.json, fields in the order they are written.
struct Metadata {
  std::string name{};
  std::string id{};              // omitted when empty
  std::string schema_version{};  // omitted when empty: a pre-manifest dashboard
  std::string title{};
  std::string description{};
  std::string type{};
  std::vector<std::string> tags{};  // omitted when empty
  std::string entry{};              // omitted when empty (= App.jsx)
  std::string runtime_version{};
  // Absent (no declaration) and empty (needs no server, written `{}`) differ.
  std::optional<Requirements> requirements{};

  bool operator==(const Metadata&) const = default;

  // Local name -> bound alias for every requirement whose binds_to is set (also when
  // empty); nullopt when there is none.
  std::optional<std::map<std::string, std::string, std::less<>>> Bindings() const;
  // The entry file, App.jsx when the record names none.
  std::string EntryOrDefault() const;
};

// readManifest then parseMetadata. A read error is returned unchanged, so a missing
// file is still recognisable (base::Errno(err) == ENOENT).
Result<Metadata> LoadMetadata(const std::string& dashboard_dir);

// The raw bytes of <dashboard_dir>/dashboard.json.
Result<std::string> readManifest(const std::string& dashboard_dir);
// validateManifest, then decoding.
Result<Metadata> parseMetadata(std::string_view bytes);
// The first shape error, or none. Unknown keys pass.
Error validateManifest(std::string_view bytes);
// The requirement-entry fields other than binds_to and note, as dotted paths
// ("requirements.gh.alias"), requirement keys and then field names in byte order.
std::vector<std::string> strayEntryFields(std::string_view bytes);
// The exact bytes the writer puts in the file (runtime_version is written as given).
std::string renderMetadata(const Metadata& md);

// A deep copy carried through the schema migrations up to `target` and stamped with it.
Metadata MigrateMetadataForward(const Metadata& md, std::string_view target);

}  // namespace qov::dashboard
